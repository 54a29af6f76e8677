#pragma once
// json::readsAsText<T>: whether the JSON value of T is read through its text
// rule (a string by its text, a boolean as "true" or "false", a number by its
// decimal text). A type joins by specialising it to true next to its text rule;
// this header lets it do so without the JSON library.

namespace quarn::json {

template <class T>
inline constexpr bool readsAsText = false;

} // namespace quarn::json
