#include "quarnLib/error/guard.h"

#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/toMessage.h"

#include <exception>
#include <system_error>

namespace quarn {

namespace {
/// True for a code whose value is an errno (the system and generic categories);
/// the codes of other categories (iostream, future) mean nothing outside them.
bool holdsErrno(const std::error_code& code) noexcept {
    return code.category() == std::system_category() || code.category() == std::generic_category();
}
} // namespace

Error caughtError(std::optional<error::Code> code, std::source_location location) noexcept {
    try {
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::system_error& e) {
        if (code || !holdsErrno(e.code())) return Error::fromStdException(e, code, location);
        return Error(error::systemCode(e.code()), toMessage(e.what()), std::nullopt, location);
    } catch (const std::exception& e) {
        return Error::fromStdException(e, code, location);
    } catch (...) {
        return makeError(code.value_or(error::Code::StdException), "Unknown exception", std::nullopt, location);
    }
}

} // namespace quarn
