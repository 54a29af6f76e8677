/*
 * Turns a service description into the text of a systemd unit file, refusing input that could
 * break its line structure. makeUnitFile checks the free text and the dependencies, then has
 * unitCommandLine build ExecStart from words quoted one at a time by quoteUnitWord. Type=notify
 * ties the text to notifyServiceManager: the unit stays activating until the service reports
 * READY=1, and startService waits for that.
 */
#include "quarnLib/plat/service/unitFile.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/string/toMessage.h"

#include <algorithm>

namespace quarn::plat {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as a control character.
bool isControl(char c) noexcept { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool hasControl(string::StrView text) noexcept { return std::any_of(text.begin(), text.end(), isControl); }

} // namespace

bool isValidServiceName(string::StrView name) noexcept {
    // With ".service" appended the longest name has 240 + 8 = 248 bytes, within Linux's usual
    // 255-byte limit for a file name.
    if (name.empty() || name.size() > 240 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
               c == '_' || c == '.' || c == '@';
    });
}

ErrorOr<string::Str> quoteUnitWord(string::StrView word) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        // The quotes are added even when not needed, so a blank stays inside its word and an empty
        // argument survives as "".
        string::Str quoted("\"");
        for (const char c : word) {
            if (c == '"' || c == '\'' || isControl(c))
                return makeError(error::Code::InvalidParam,
                                 toMessage("Service command line holds a quote or a control character", word));
            // For example, the word 50%\$x is written as "50%%\\$$x".
            if (c == '\\') quoted += "\\\\";
            else if (c == '%') quoted += "%%";
            else if (c == '$') quoted += "$$";
            else quoted += c;
        }
        quoted += '"';
        return quoted;
    });
}

ErrorOr<string::Str> unitCommandLine(const file::Path& executable, const std::vector<string::Str>& arguments) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        if (!executable.fsPath().is_absolute())
            return makeError(error::Code::InvalidParam,
                             toMessage("Service executable is not an absolute path", executable));
        auto line = quoteUnitWord(executable.fsPath().native());
        if (!line.hasValue()) return line.error();
        string::Str result = line.value();
        for (const auto& argument : arguments) {
            auto word = quoteUnitWord(argument);
            if (!word.hasValue()) return word.error();
            result += ' ';
            result += word.value();
        }
        return result;
    });
}

ErrorOr<string::Str> makeUnitFile(const UnitFileContent& content) noexcept {
    return guarded([&]() -> ErrorOr<string::Str> {
        // A line break in either text would end its line, and the rest would be read as a
        // directive of its own.
        if (hasControl(content.displayName) || hasControl(content.description))
            return makeError(error::Code::InvalidParam,
                             "Service display name or description holds a control character");
        string::Str dependencies;
        for (const auto& name : content.dependencies) {
            if (!isValidServiceName(name))
                return makeError(error::Code::InvalidParam, toMessage("Invalid service dependency", name));
            dependencies += ' ';
            dependencies += name;
            // A dot anywhere counts as a suffix: "db" becomes "db.service", while "network.target"
            // and "my.db" stay as they are.
            if (name.find('.') == string::Str::npos) dependencies += ".service";
        }
        auto command = unitCommandLine(content.executable, content.arguments);
        if (!command.hasValue()) return command.error();

        string::Str text;
        if (!content.description.empty()) text += "# " + content.description + "\n";
        text += "[Unit]\nDescription=" + content.displayName + "\n";
        // Requires alone sets no order, so After is needed to have the dependencies started first.
        // substr(1) drops the blank that the loop puts before the first name.
        if (!dependencies.empty()) text += "After=" + dependencies.substr(1) + "\nRequires=" + dependencies.substr(1) + "\n";
        // The service's files (received patient data among them) are its own: no
        // other local user may read what it creates.
        text += "\n[Service]\nType=notify\nExecStart=" + command.value() + "\nRestart=on-failure\nUMask=0077\n";
        text += "\n[Install]\nWantedBy=multi-user.target\n";
        return text;
    });
}

} // namespace quarn::plat
