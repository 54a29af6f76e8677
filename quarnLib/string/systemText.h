#pragma once
// The text of a system error value inside an error code's text form
// (toString(std::error_code)). The platform layer installs its own form
// ("0002-No such file or directory", whatever the locale) when it is linked;
// without it the standard library's message is used.

#include <string>

namespace quarn::string {

/// The text of an errno value.
using SystemText = std::string (*)(int err);

/// Installs `text` (null restores the standard library's message) and returns
/// the one it replaces. Meant for the start of the process.
SystemText setSystemText(SystemText text) noexcept;

namespace internal {
/// The text of `err` through the installed form.
std::string systemText(int err);
} // namespace internal

} // namespace quarn::string
