#pragma once
// quarn::Error: the one error value of the system and its exception type.
//
// An Error carries a std::error_code (value 0 means "no error", whatever the
// category), a message, the source location where it was raised and, while the
// log topic StackTrace is switched on, a stack trace captured at construction.

#include "quarnLib/error/Code.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <system_error>

namespace quarn::error {
class StackTrace;
}

namespace quarn {

class [[nodiscard]] Error : public virtual std::exception {
public:
    /// No error: code 0, empty message, no trace.
    explicit Error(std::source_location location = std::source_location::current()) noexcept;
    Error(std::error_code code, std::source_location location = std::source_location::current());
    Error(std::error_code code, string::Str message,
          std::source_location location = std::source_location::current());
    Error(error::Code code, string::Str message,
          std::source_location location = std::source_location::current());
    /// The Error that fromStdException gives for `e` (no code override).
    Error(const std::exception& e, std::source_location location = std::source_location::current());
    /// Like makeError, for a code of any category: logged under the Error topic's rule,
    /// else under `logAs` when that selector passes.
    Error(std::error_code code, string::Str message, std::optional<log::Selector> logAs,
          std::source_location location = std::source_location::current()) noexcept;

    Error(const Error&) = default;
    Error(Error&&) noexcept = default;
    Error& operator=(const Error&) = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error() override = default;

    /// The text form, built on the first call and cached.
    const char* what() const noexcept override;

    /// The text form: "<category>:<name> <message> <location>[ <stack>]", or
    /// "NoError <message> <location>" when there is no error.
    string::Str __toString() const;

    explicit operator bool() const noexcept { return code_.value() != 0; }
    bool failed() const noexcept { return code_.value() != 0; }
    bool is(error::Code c) const noexcept { return error::is(code_, c); }
    /// Throws a copy of this Error when it holds an error; does nothing otherwise.
    void throwIfError() const;

    const std::error_code& code() const noexcept { return code_; }
    const string::Str& message() const noexcept { return message_; }
    const std::source_location& location() const noexcept { return location_; }
    const std::shared_ptr<error::StackTrace>& trace() const noexcept { return trace_; }

    /// An Error from a caught standard exception: a quarn::Error is copied as it is;
    /// any other exception gets the code of its type (or `code` when given) and its
    /// what() text as message, and is logged under the Error topic's rule.
    static Error fromStdException(const std::exception& e, std::optional<error::Code> code,
                                  std::source_location location) noexcept;
    /// The same for a held exception; one that is not a std::exception is fatal.
    static Error fromException(const std::exception_ptr& e, std::optional<error::Code> code,
                               std::source_location location) noexcept;

private:
    void captureStackTrace();
    void logCreated(const std::optional<log::Selector>& logAs) const noexcept;
    friend Error makeError(error::Code, string::Str, std::optional<log::Selector>,
                           std::source_location) noexcept;

    mutable string::Str whatCache_;
    string::Str message_;
    std::error_code code_;
    std::shared_ptr<error::StackTrace> trace_;
    std::source_location location_;
};

/// Raises an error and logs it at once when the Error topic's own flag is set,
/// else under `logAs` when that selector passes. At most one record per call, and
/// none inside an error::QuietErrors scope.
Error makeError(error::Code code, string::Str message, std::optional<log::Selector> logAs = std::nullopt,
                std::source_location location = std::source_location::current()) noexcept;

} // namespace quarn
