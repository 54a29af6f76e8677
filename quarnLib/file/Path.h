#pragma once
// quarn::file::Path: the one path type of the program.
//
// A path holds the bytes of a file-system path exactly as it was given: "/" is
// the only separator, and every other byte (a backslash included) is an ordinary
// file-name character. Nothing is rewritten when a path is built; names that are
// not valid UTF-8 (as a folder listing may return them) are stored as they are.
//
// Text forms:
//   toGenericUtf8()         the display text: the bytes up to the first NUL, each
//                           invalid UTF-8 sequence shown as U+FFFD; never fails.
//                           It is the path's text form (toString, messages, JSON).
//   toGenericUtf8Checked()  the exact text, or an Error when the bytes are not UTF-8.
//   fsPath()                the bytes for the operating system.
// The parse rule (fromString, configuration, JSON) takes a UTF-8 text as it is and
// refuses invalid UTF-8 and NUL bytes, so every accepted text prints back unchanged.
//
// Equality and order work on the elements of the path: the root "/" when the path
// is absolute, then its names; empty names (from doubled or trailing separators)
// do not count, so "a//b/" equals "a/b". "." and ".." are names like any other.
// The order is a strict total order: a folder orders after every path inside it,
// and elsewhere paths order by their first differing name, greater names first,
// bytes compared as unsigned values. Two paths are equivalent only when they are
// equal, so files of the same name in different folders stay distinct map keys.
//
// No operation touches the file system.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/json/readsAsText.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/format.h"

#include <compare>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quarn::file {

class Path {
public:
    /// The empty path.
    Path() = default;
    /// The path of these bytes, unchanged; a null pointer gives the empty path.
    Path(const char* text);
    Path(string::StrView text);
    Path(const std::string& text);
    Path(std::string&& text) noexcept;
    /// The path of a standard path value (for example a folder listing's entry).
    explicit Path(std::filesystem::path path) noexcept;

    /// Appends a component. An empty component changes nothing. One leading "/"
    /// of the component is dropped; the rest follows after one separator (none is
    /// added when the path is empty or already ends with "/"). A component that
    /// still begins with "/" is absolute and replaces the path.
    Path& operator/=(string::StrView component);
    /// Appends a suffix (such as ".tmp") to the last name, without a separator;
    /// one leading "/" of the suffix is dropped; an empty suffix changes nothing.
    Path& operator+=(string::StrView suffix);

    /// A copy of `left` with the text `component` appended by operator/=.
    template <class T>
        requires std::convertible_to<const T&, string::StrView>
    friend Path operator/(Path left, const T& component) {
        left /= string::StrView(component);
        return left;
    }
    /// A copy of `left` with the bytes of `right` appended by operator/=; an empty
    /// `right` gives the copy unchanged.
    friend Path operator/(Path left, const Path& right) {
        left /= string::StrView(right.fsPath().native());
        return left;
    }
    /// A copy of `left` with the text `suffix` appended by operator+=.
    template <class T>
        requires std::convertible_to<const T&, string::StrView>
    friend Path operator+(Path left, const T& suffix) {
        left += string::StrView(suffix);
        return left;
    }

    /// The display text (see the top of this file).
    string::Str toGenericUtf8() const;
    /// The exact text up to the first NUL; an Error (ToString) when the bytes
    /// are not valid UTF-8.
    ErrorOr<string::Str> toGenericUtf8Checked() const noexcept;
    /// The stored path, for the operating system's file functions.
    const std::filesystem::path& fsPath() const noexcept { return path_; }
    bool empty() const noexcept { return path_.empty(); }

    /// The path without its last name and the separators in front of it; the root
    /// remains ("/" stays "/"); a path of one relative name gives the empty path;
    /// a trailing separator counts as an empty last name ("/a/" gives "/a").
    Path parent() const;
    /// The last name as a path; empty when the path ends with a separator or is empty.
    Path filename() const;

    /// The names of the path in order, as stored bytes. Empty names are skipped;
    /// with `keepRoot` an absolute path starts with the element "/".
    std::vector<string::Str> components(bool keepRoot = false) const;
    /// The first `count` names (and the root with `keepRoot`) and the rest, both
    /// built with operator/= from empty paths: the rest is a relative path.
    std::pair<Path, Path> split(std::size_t count, bool keepRoot = false) const;

    /// Equal elements (see the top of this file).
    friend bool operator==(const Path& a, const Path& b) noexcept;
    friend std::weak_ordering operator<=>(const Path& a, const Path& b) noexcept;

    /// The text form: toGenericUtf8.
    string::Str __toString() const { return toGenericUtf8(); }
    /// The parse rule: the path of a UTF-8 text, unchanged; throws a FromString
    /// Error for invalid UTF-8 or a NUL byte and leaves `out` as it was.
    static void __fromString(string::StrView text, Path& out);

private:
    std::filesystem::path path_;
};

/// Whether `path` lies inside `base`: the elements of `base` (root included) begin
/// the elements of `path`, and none of the further elements is "..", which could
/// lead out again. The base itself counts only with `orEqual`. An empty base
/// contains every path that has an element.
bool isWithin(const Path& path, const Path& base, bool orEqual = false);

} // namespace quarn::file

namespace quarn::json {
template <>
inline constexpr bool readsAsText<file::Path> = true;
} // namespace quarn::json

template <>
struct fmt::formatter<quarn::file::Path> : quarn::string::internal::CheckedTextFormatter<quarn::file::Path> {};
