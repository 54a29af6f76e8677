#include "quarnLib/file/Path.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"

#include <utf8.h>

#include <algorithm>
#include <iterator>
#include <source_location>

namespace quarn::file {

namespace {

namespace fs = std::filesystem;

/// The stored bytes up to the first NUL.
string::StrView upToNul(string::StrView text) { return text.substr(0, text.find('\0')); }

bool separatorsOnly(string::StrView element) {
    return std::all_of(element.begin(), element.end(), [](char c) { return c == '/'; });
}

/// Walks the counted elements of a path: the root (as "/") when `keepRoot` is set,
/// then every non-empty name. The standard iterator may hand out a reference that
/// lives only as long as its position, so an element is read before advancing.
class ElementWalk {
public:
    ElementWalk(const fs::path& p, bool keepRoot) : it_(p.begin()), end_(p.end()), keepRoot_(keepRoot) {}

    /// Moves to the next counted element, if needed; false at the end.
    bool atElement() {
        for (; it_ != end_; ++it_, first_ = false) {
            const string::StrView e = it_->native();
            if (!separatorsOnly(e)) return true;
            // Only the root directory is a non-empty run of separators; it comes first.
            if (first_ && keepRoot_ && !e.empty()) return true;
        }
        return false;
    }
    string::StrView current() const {
        const string::StrView e = it_->native();
        return separatorsOnly(e) ? string::StrView("/") : e;
    }
    void advance() {
        ++it_;
        first_ = false;
    }

private:
    fs::path::iterator it_;
    fs::path::iterator end_;
    bool keepRoot_;
    bool first_ = true;
};

string::StrView dropOneLeadingSlash(string::StrView text) {
    if (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

string::Str displayText(string::StrView bytes) {
    string::Str out;
    if (utf8::is_valid(bytes.begin(), bytes.end())) out.assign(bytes);
    else utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(out));
    return out;
}

} // namespace

Path::Path(const char* text) {
    if (text != nullptr) path_ = fs::path(string::StrView(text));
}

Path::Path(string::StrView text) : path_(text) {}

Path::Path(const std::string& text) : path_(text) {}

Path::Path(std::string&& text) noexcept : path_(std::move(text)) {}

Path::Path(std::filesystem::path path) noexcept : path_(std::move(path)) {}

Path& Path::operator/=(string::StrView component) {
    if (component.empty()) return *this;
    // The standard append adds one separator unless the path is empty or ends with
    // one, and lets an absolute component replace the path.
    path_ /= fs::path(dropOneLeadingSlash(component));
    return *this;
}

Path& Path::operator+=(string::StrView suffix) {
    if (suffix.empty()) return *this;
    path_ += dropOneLeadingSlash(suffix);
    return *this;
}

string::Str Path::toGenericUtf8() const { return displayText(upToNul(path_.native())); }

ErrorOr<string::Str> Path::toGenericUtf8Checked() const noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        const string::StrView text = upToNul(path_.native());
        if (!utf8::is_valid(text.begin(), text.end()))
            return makeError(error::Code::ToString, toMessage("Path is not valid UTF-8:", displayText(text)));
        return string::Str(text);
    });
}

Path Path::parent() const { return Path(path_.parent_path()); }

Path Path::filename() const { return Path(path_.filename()); }

std::vector<string::Str> Path::components(bool keepRoot) const {
    std::vector<string::Str> out;
    for (ElementWalk walk(path_, keepRoot); walk.atElement(); walk.advance()) out.emplace_back(walk.current());
    return out;
}

std::pair<Path, Path> Path::split(std::size_t count, bool keepRoot) const {
    const std::vector<string::Str> elements = components(keepRoot);
    // The root is not one of the `count` names.
    const std::size_t head = (keepRoot && path_.has_root_directory()) ? count + 1 : count;
    fs::path first;
    fs::path rest;
    for (std::size_t i = 0; i < elements.size(); ++i) (i < head ? first : rest) /= fs::path(elements[i].std());
    return {Path(std::move(first)), Path(std::move(rest))};
}

bool operator==(const Path& a, const Path& b) noexcept { return (a <=> b) == 0; }

std::weak_ordering operator<=>(const Path& a, const Path& b) noexcept {
    ElementWalk wa(a.path_, true);
    ElementWalk wb(b.path_, true);
    for (;; wa.advance(), wb.advance()) {
        const bool hasA = wa.atElement();
        const bool hasB = wb.atElement();
        if (!hasA && !hasB) return std::weak_ordering::equivalent;
        // A folder orders after everything inside it.
        if (!hasA) return std::weak_ordering::greater;
        if (!hasB) return std::weak_ordering::less;
        // string_view compares bytes as unsigned values; greater names come first.
        const int c = wa.current().compare(wb.current());
        if (c != 0) return c > 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
}

void Path::__fromString(string::StrView text, Path& out) {
    if (text.find('\0') != string::StrView::npos)
        throw makeError(error::Code::FromString, toMessage("Path text holds a NUL byte:", displayText(upToNul(text))));
    if (!utf8::is_valid(text.begin(), text.end()))
        throw makeError(error::Code::FromString, toMessage("Path text is not valid UTF-8:", displayText(text)));
    out = Path(text);
}

bool isWithin(const Path& path, const Path& base, bool orEqual) {
    ElementWalk p(path.fsPath(), true);
    ElementWalk b(base.fsPath(), true);
    for (; b.atElement(); p.advance(), b.advance())
        if (!p.atElement() || p.current() != b.current()) return false;
    if (!p.atElement()) return orEqual;
    for (; p.atElement(); p.advance())
        if (p.current() == "..") return false;
    return true;
}

} // namespace quarn::file
