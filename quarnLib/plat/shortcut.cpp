/*
 * Creates and reads shortcuts in two forms, chosen by the link's name: a ".desktop" name means a
 * desktop entry file, any other a symbolic link. For desktop entries, writing applies the Exec
 * quoting and then the string escapes, and reading undoes them in the opposite order, so the two
 * directions have to change together. createShortcut and shortcutTarget are the entry points; both
 * log a failure as a warning and also return it.
 */
#include "quarnLib/plat/shortcut.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/utils.h"

#include <utf8.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

namespace quarn::plat {

namespace {

namespace fs = std::filesystem;
using error::Code;

constexpr string::StrView desktopSuffix = ".desktop";
// One of these characters anywhere makes desktopExecArgument quote the whole program. "%" is not
// among them because it is doubled with or without quotes.
constexpr string::StrView reservedInExec = " \t\n\"'\\><~|&;$*?#()`";

bool isDesktopEntry(const file::Path& link) { return link.fsPath().native().ends_with(desktopSuffix); }

/// A value of type string: backslash, newline, tab and carriage return escaped,
/// and a leading blank, which readers would otherwise trim.
string::Str escapeString(string::StrView text) {
    string::Str out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (const char c = text[i]) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ': out += i == 0 ? "\\s" : " "; break;
        default: out += c;
        }
    }
    return out;
}

string::Str unescapeString(string::StrView text) {
    string::Str out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is kept as an ordinary character.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (const char c = text[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // An unknown pair keeps its backslash, so an escape that belongs to the Exec quoting, such
        // as \$, reaches desktopExecProgram intact.
        default: out += '\\'; out += c;
        }
    }
    return out;
}

Error writeDesktopEntry(const file::Path& link, string::StrView target) {
    string::Str content = "[Desktop Entry]\nType=Application\nName=";
    content += escapeString(link.fsPath().stem().native());
    content += "\nExec=";
    // Already escaped as a string value; passing it through escapeString as well would double its
    // backslashes again.
    content += internal::desktopExecArgument(target);
    content += "\n";
    return file::writeFileAtomic(link.fsPath(), content, 0644);
}

Error writeSymlink(const file::Path& link, string::StrView target) {
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep concurrent calls apart. The temporary link lies beside
    // the final one, so the rename stays within one file system and replaces an existing link in a
    // single step, which create_symlink cannot do.
    const fs::path temp = link.fsPath().native() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::error_code ec;
    fs::create_symlink(fs::path(std::string(target)), temp, ec);
    if (ec) return Error(error::systemCode(ec), toMessage("Failed to create", temp.native()));
    fs::rename(temp, link.fsPath(), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return Error(error::systemCode(ec), toMessage("Failed to rename", temp.native()));
    }
    return Error();
}

ErrorOr<string::Str> readDesktopEntry(const file::Path& link) {
    auto text = file::readAll(link.fsPath());
    if (!text.hasValue()) return text.error();
    const string::StrView content = text.value();
    bool inMainGroup = false;
    for (std::size_t pos = 0; pos < content.size();) {
        auto end = content.find('\n', pos);
        if (end == string::StrView::npos) end = content.size();
        const string::StrView line = string::trim(content.substr(pos, end - pos), " \t\r");
        // For a last line without a line break this moves past the end of the content, which ends
        // the loop.
        pos = end + 1;
        if (line.starts_with('[')) {
            // Other groups, such as desktop actions, can have Exec lines of their own, and those
            // must not be taken for the shortcut's target.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || !line.starts_with("Exec")) continue;
        const string::StrView rest = string::trim(line.substr(4), " \t");
        if (!rest.starts_with('=')) continue; // another key, such as Exec[..]
        // The string escapes come off first, because they were applied on top of the quoting. The
        // first Exec line decides, even if it turns out to be invalid.
        return internal::desktopExecProgram(unescapeString(string::trim(rest.substr(1), " \t")));
    }
    return makeError(Code::NotFound, toMessage("No Exec line in", link));
}

} // namespace

namespace internal {

// Works in two layers, quoting and then escaping. a$b is first quoted as "a\$b" and then written
// as "a\\$b"; a single backslash in a program ends up as four. 100% has no reserved character and
// becomes 100%% without quotes.
string::Str desktopExecArgument(string::StrView program) {
    string::Str quoted;
    if (program.empty() || program.find_first_of(reservedInExec) != string::StrView::npos) {
        quoted = "\"";
        for (const char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = program;
    }
    string::Str out;
    for (const char c : quoted) {
        if (c == '%') out += "%%";
        else if (c == '\\') out += "\\\\"; // the string escape, applied on top of the quoting
        else out += c;
    }
    return out;
}

ErrorOr<string::Str> desktopExecProgram(string::StrView exec) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        string::Str program;
        std::size_t i = 0;
        if (exec.starts_with('"')) {
            for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
                // Skips the backslash and takes the next character literally, so an escaped quote
                // does not end the program.
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                program += exec[i];
            }
            // Reaching the end means that no closing quote was found. Text after a closing quote,
            // such as further arguments, is ignored.
            if (i == exec.size()) return makeError(Code::InvalidParam, toMessage("Unterminated quote in", exec));
        } else {
            const auto end = exec.find_first_of(" \t");
            program = exec.substr(0, end);
        }
        if (program.empty()) return makeError(Code::InvalidParam, "Empty Exec line");
        // Undoes the doubling from desktopExecArgument: /opt/a%%b gives /opt/a%b.
        return string::replaceAll(program, "%%", "%");
    });
}

} // namespace internal

// The target is checked in the same way for both forms, before anything is written. It does not
// have to exist.
Error createShortcut(const file::Path& link, string::StrView target) noexcept {
    return guarded([&]() -> Error {
        Error result;
        if (!utf8::is_valid(target.begin(), target.end()))
            result = makeError(Code::InvalidParam, "Shortcut target is not valid UTF-8");
        else if (std::any_of(target.begin(), target.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            result = makeError(Code::InvalidParam, "Shortcut target holds a control character");
        else if (target.empty())
            result = makeError(Code::InvalidParam, "Shortcut target is empty");
        else
            result = isDesktopEntry(link) ? writeDesktopEntry(link, target) : writeSymlink(link, target);
        if (result.failed()) QUARN_LOG(log::Level::Warn, "Failed to create shortcut", link, target, result);
        return result;
    });
}

ErrorOr<string::Str> shortcutTarget(const file::Path& link) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        ErrorOr<string::Str> result = string::Str();
        if (isDesktopEntry(link)) {
            result = readDesktopEntry(link);
        } else {
            std::error_code ec;
            // Returns the text stored in the link without following it, so a dangling link still
            // yields its target and a relative target stays relative.
            auto target = fs::read_symlink(link.fsPath(), ec);
            if (ec) result = Error(error::systemCode(ec), toMessage("Failed to read link", link));
            else result = string::Str(target.native());
        }
        if (!result.hasValue()) QUARN_LOG(log::Level::Warn, "Failed to load shortcut", link, result.error());
        return result;
    });
}

} // namespace quarn::plat
