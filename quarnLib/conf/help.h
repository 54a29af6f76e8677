#pragma once
// The --help listing: one option per configuration field, with its hint and help
// text, in two columns as wide as the console allows.
//
//   <banner of the running application>
//   usage:
//     <executable>  options
//
//   where options are:
//     --log.level <log::Level (Info)>    [ZOZ] Adjust log output via level
//                                        [Debug/Info/Error/Warn/None]
//     ...
//
// Fields flagged Hidden are left out; the others come in key-path order. The
// left cell is "--" and the key path, then " <" hint ">" when the field has a
// hint (FieldBase::initialHint); the right cell is its help text
// (FieldBase::help). The left column is 2 wider than the longest left cell, but
// at most half the console width, and indented by 2; 4 blanks separate the
// columns; the right column takes the console width less 7 and the left
// column's width. Both cells wrap inside their columns.

#include "quarnLib/string/Str.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::conf {

/// Consoles narrower than this are laid out as if they had this width, so that
/// both columns keep room for text.
inline constexpr std::uint32_t minimumHelpWidth = 20;

/// The listing after the banner line, for a console `columns` wide, of the fields
/// whose key path begins with `filter` (bytes compared exactly; empty: every field).
/// Ends with a line end.
string::Str helpListing(string::StrView filter, std::uint32_t columns);

/// Prints the running application's banner, a line end, the listing for the
/// width of the terminal on standard output (80 columns when it is no terminal)
/// and a line end, then ends the process with status 0 through exit (static
/// objects are destroyed; nothing else is torn down).
[[noreturn]] void displayHelp(string::StrView filter);

namespace internal {

/// `text` in lines of at most `width` characters, each `indent` blanks in front
/// (counted in `width`). Lines break after blanks and after any of "])}>.,:;*+-=&/\",
/// or before any of "[({<|"; a word longer than the line is cut, with "-" at the
/// end of the cut part. Line ends in `text` are kept. An empty text gives no line.
std::vector<string::Str> wrapText(string::StrView text, std::size_t width, std::size_t indent);

} // namespace internal
} // namespace quarn::conf
