/*
 * Turns the library's numeric codes into names and supplies the one category object that marks a
 * std::error_code as the library's own. The category's message goes through codeName, so a number
 * outside the code range gives an empty text.
 */
#include "quarnLib/error/Code.h"

#include <array>
#include <string_view>

namespace quarn::error {

namespace {
// Indexed by code minus firstCode, so the order must be that of the enum; the assertion below
// compares only the counts and does not notice two swapped names.
constexpr auto names = std::to_array<std::string_view>({
    "Cancelled", "StdBadAlloc", "StdBadCast", "StdBadTypeId", "StdLogic", "StdDomain",
    "StdInvalidArgument", "StdLength", "StdOutOfRange", "StdRuntime", "StdOverflow", "StdUnderflow",
    "StdRange", "StdException", "S3", "SQS", "HttpParse", "HttpClient", "ZozParam", "InvalidParam",
    "InvalidState", "InvalidAccess", "InvalidRequest", "InvalidResponse", "ConnectFailed",
    "ReadLimitExceeded", "ReadZeroBytes", "Timeout", "Rpc", "RpcDenied", "ImmutableField", "NotFound",
    "NotConnected", "FromString", "ToString", "Json", "FromJson", "ToJson", "JsonCompNotFound",
    "JsonParse", "JsonType", "JsonInvalidIterator", "JsonOutOfRange", "AlreadyInitialized",
    "NotInitialized", "NotImplemented", "TryFail", "Started", "ProcessWait", "ShellExec",
    "BackOffNeeded", "Db", "DbRollback", "Cache", "EndOfFile", "IO", "NetTimeout", "NetAccept",
    "NetConnect", "NetTLS", "NetTLSClose", "NetWrite", "NetRead", "NetHangup", "NetTLSHandshake",
    "ConnProtocol", "ConnNo", "StopRequested", "ThreadAlreadyStarted", "ElevationRequired",
    "ServiceControl", "ServiceStart", "ServiceStop", "DcmtkLib", "Com",
});
static_assert(names.size() == lastCode - firstCode + 1, "one name per code");
} // namespace

std::string_view codeName(int value) noexcept {
    // Code 1 reads names[0], "Cancelled"; 0 and negative values are turned away before the
    // difference becomes an index.
    if (value < firstCode || value > lastCode) return {};
    return names[static_cast<std::size_t>(value - firstCode)];
}

const char* Category::name() const noexcept { return "quarn::err"; }

std::string Category::message(int value) const { return std::string(codeName(value)); }

bool Category::equivalent(const std::error_code& code, int value) const noexcept {
    return code.category() == category() && code.value() == value;
}

const Category& category() noexcept {
    // Error categories compare by address, so library codes must all refer to this object;
    // constinit has it ready without run-time initialisation.
    static constinit const Category instance;
    return instance;
}

} // namespace quarn::error
