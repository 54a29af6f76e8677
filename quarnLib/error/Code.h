#pragma once
// The library's error codes and their category "quarn::err".

#include <string>
#include <system_error>

namespace quarn::error {

/// Numbered from 1; 0 is "no error" and not a code. The names are what the
/// category's message returns (a table in Code.cpp that the build checks against
/// lastCode: a code appended here moves lastCode and needs its name there).
enum class Code : int {
    Cancelled = 1, StdBadAlloc, StdBadCast, StdBadTypeId, StdLogic, StdDomain, StdInvalidArgument,
    StdLength, StdOutOfRange, StdRuntime, StdOverflow, StdUnderflow, StdRange, StdException, S3, SQS,
    HttpParse, HttpClient, ZozParam, InvalidParam, InvalidState, InvalidAccess, InvalidRequest,
    InvalidResponse, ConnectFailed, ReadLimitExceeded, ReadZeroBytes, Timeout, Rpc, RpcDenied,
    ImmutableField, NotFound, NotConnected, FromString, ToString, Json, FromJson, ToJson,
    JsonCompNotFound, JsonParse, JsonType, JsonInvalidIterator, JsonOutOfRange, AlreadyInitialized,
    NotInitialized, NotImplemented, TryFail, Started, ProcessWait, ShellExec, BackOffNeeded, Db,
    DbRollback, Cache, EndOfFile, IO, NetTimeout, NetAccept, NetConnect, NetTLS, NetTLSClose,
    NetWrite, NetRead, NetHangup, NetTLSHandshake, ConnProtocol, ConnNo, StopRequested,
    ThreadAlreadyStarted, ElevationRequired, ServiceControl, ServiceStart, ServiceStop, DcmtkLib, Com,
};

inline constexpr int firstCode = static_cast<int>(Code::Cancelled);
inline constexpr int lastCode = static_cast<int>(Code::Com);

class Category final : public std::error_category {
public:
    constexpr Category() noexcept = default;
    const char* name() const noexcept override;
    std::string message(int value) const override;
    bool equivalent(const std::error_code& code, int value) const noexcept override;
};

/// The one category instance.
const Category& category() noexcept;

/// The name of a code, empty outside firstCode..lastCode.
std::string_view codeName(int value) noexcept;

inline std::error_code makeCode(Code c) noexcept { return {static_cast<int>(c), category()}; }

/// True when `ec` is the library code `c`.
inline bool is(const std::error_code& ec, Code c) noexcept {
    return ec.category() == category() && ec.value() == static_cast<int>(c);
}

} // namespace quarn::error
