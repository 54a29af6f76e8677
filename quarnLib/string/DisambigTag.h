#pragma once

namespace quarn {
/// Last argument of the free conversion hooks (__toString, __render, __fromString):
/// it brings namespace quarn into argument-dependent lookup, so the library's own
/// overloads for standard types are found next to the hooks of the value's type.
struct DisambigTag {};
} // namespace quarn
