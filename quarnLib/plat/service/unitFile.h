#pragma once
// The systemd unit file of an installed service.
//
//   [Unit]
//   Description=<display name>
//   After=<dependencies>            (when there are any)
//   Requires=<dependencies>
//
//   [Service]
//   Type=notify
//   ExecStart="<executable>" "<argument>" ...
//   Restart=on-failure
//   UMask=0077                      (the files it creates are its own)
//
//   [Install]
//   WantedBy=multi-user.target
//
// A non-empty description goes first, as a comment line. Every word of ExecStart
// is quoted as systemd reads it: inside double quotes a backslash is written "\\",
// and "%" and "$" are doubled so that systemd expands neither specifiers nor
// variables.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <vector>

namespace quarn::plat {

struct UnitFileContent {
    string::Str displayName;
    string::Str description;
    file::Path executable;
    std::vector<string::Str> arguments;
    /// Names of units this one needs; a name without a unit suffix gets ".service".
    std::vector<string::Str> dependencies;
};

/// Whether `name` can name a unit: 1 to 240 bytes of ASCII letters, digits and
/// ":-_.@", not starting with ".".
bool isValidServiceName(string::StrView name) noexcept;

/// The quoted form of one ExecStart word. InvalidParam "Service command line
/// holds a quote or a control character" (with the word) when it holds a double or
/// single quote or a control character (which includes line breaks).
ErrorOr<string::Str> quoteUnitWord(string::StrView word) noexcept;

/// The ExecStart value: the executable and the arguments, each quoted.
/// InvalidParam for an executable that is not absolute, and quoteUnitWord's errors.
ErrorOr<string::Str> unitCommandLine(const file::Path& executable, const std::vector<string::Str>& arguments) noexcept;

/// The unit file text. InvalidParam for a control character in the display name
/// or the description, an invalid dependency name, and unitCommandLine's errors.
ErrorOr<string::Str> makeUnitFile(const UnitFileContent& content) noexcept;

} // namespace quarn::plat
