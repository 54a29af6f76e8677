#pragma once
// Reading JSON documents.
//
// Every document is read with a bound on its nesting. The parser keeps its
// nesting on the heap and a document is released without recursion, but
// copying, comparing and writing a document recurse once per level: a text of
// a few hundred KB nesting arrays 100,000 deep would overflow the stack there.
// A document deeper than the bound is refused while it is parsed, before any
// array or object below the bound is built.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

#include <source_location>

namespace quarn::json {

/// The deepest nesting of arrays and objects that `parse` accepts: the top-level
/// array or object is level 1.
inline constexpr int maxNesting = 128;

/// The one JSON document that makes up `text` (nothing but blanks may surround
/// it; all of `text` is read, past a NUL byte too). Comments are a syntax error
/// unless `ignoreComments` is set. Text that does not parse, invalid UTF-8 and a
/// NUL byte anywhere included, gives a JsonParse error with the parser's text
/// (line and column) at `location`; a document that nests arrays or objects
/// deeper than maxNesting levels a JsonParse error "The JSON document nests arrays
/// or objects deeper than 128 levels". Non-negative integers parse as unsigned,
/// negative ones as signed, all others as floating point.
ErrorOr<nlohmann::json> parse(string::StrView text, bool ignoreComments = false,
                              std::source_location location = std::source_location::current()) noexcept;

/// What `parseQuiet` found.
enum class Parsed { Document, NotJson, TooDeep };

/// Parses all of `text` strictly (no comments, no NUL byte) into `out`, building
/// no array or object deeper than `levels` levels. Nothing of the parser's
/// messages is kept, since they quote the text around a fault (for a text that
/// may hold secrets). `out` holds the document only when the result is Document.
/// Throws only when memory runs out.
Parsed parseQuiet(string::StrView text, int levels, nlohmann::json& out);

} // namespace quarn::json
