/*
 * Builds the client configuration from the settings and picks the CA bundle file.
 * clientConfiguration runs setup, which converts each setting to the narrower type of its field
 * and throws when the value doesn't fit; the caller gets that as the returned error, not as an
 * exception. No state is kept between calls.
 */
#include "quarnLib/net/aws/options.h"

#include "quarnLib/Quarn/Config.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/status.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/toMessage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>

namespace quarn::net::aws {

namespace {

constexpr string::StrView caBundleName = "curl-ca-bundle.crt";
constexpr string::StrView systemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// The folder of the running executable: the application's, else /proc/self/exe's.
string::Str executableFolder() {
    if (const auto* app = Quarn::LibApp::running()) return app->runDir().toGenericUtf8();
    // With the error_code overload a failed read gives an empty path, hence an empty folder, and
    // doesn't throw.
    std::error_code ec;
    return string::Str(std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().generic_string());
}

// A duration field's value in whole milliseconds, the fraction dropped (toward zero).
template <class DurationField>
std::int32_t millisecondsOf(const DurationField& field) {
    const time::Duration value = *field;
    // The division truncates before the range check: 1,999,999 gives 1 ms, and -999,999 gives 0
    // and is accepted, while -1,000,000 gives -1 and is refused.
    const std::int64_t ms = value.count() / 1'000'000;
    if (ms < 0 || ms > std::numeric_limits<std::int32_t>::max())
        throw makeError(error::Code::InvalidParam,
                        toMessage("The setting", field.path(), "is out of range (0 to 2147483647 ms):", value));
    return static_cast<std::int32_t>(ms);
}

void setup(http::ClientConfig& config) {
    config.tcpKeepAlive = true;
    config.caFile = caBundlePath();
    config.followRedirects = true;
    namespace keys = Quarn::config;
    config.maxConnections = *keys::httpMaxConnections;
    config.httpRequestTimeoutMs = millisecondsOf(keys::httpRequestTimeout);
    config.connectTimeoutMs = millisecondsOf(keys::httpConnectTimeout);
    const auto lowSpeed = (*keys::httpLowSpeedLimit).count();
    // Checked before the cast, which would otherwise wrap: 4294967296 would become 0, and
    // http::Client sets no low-speed limit for 0.
    if (lowSpeed > std::numeric_limits<std::uint32_t>::max())
        throw makeError(error::Code::InvalidParam, toMessage("The setting", keys::httpLowSpeedLimit.path(),
                                                             "is out of range (0 to 4294967295 bytes):", lowSpeed));
    config.lowSpeedLimit = static_cast<std::uint32_t>(lowSpeed);
    // Not the limit of the whole request, which is httpRequestTimeoutMs: http::Client uses this
    // one as the time a transfer may stay below lowSpeedLimit.
    config.requestTimeoutMs = millisecondsOf(keys::httpLowSpeedTimeout);
    if (log::isEnabled(log::Topic::HttpClient))
        log::write(log::Topic::HttpClient, string::Str("Curl client config"),
                   log::makeFields("lowSpeedLimit", config.lowSpeedLimit, "requestTimeoutMs", config.requestTimeoutMs,
                                   "maxConnections", config.maxConnections, "connectTimeoutMs",
                                   config.connectTimeoutMs, "httpRequestTimeoutMs", config.httpRequestTimeoutMs));
}

} // namespace

string::Str caBundlePath() {
    string::Str beside = executableFolder();
    // The empty check comes first because back() needs at least one character.
    if (beside.empty() || beside.back() != '/') beside += '/';
    beside += caBundleName;
    if (file::isRegularFile(file::Path(beside))) return beside;
    // Returned without a look at the disk; http::Client checks the file before an HTTPS request.
    return string::Str(systemCaBundle);
}

ErrorOr<http::ClientConfig> clientConfiguration() noexcept {
    return guarded([]() -> ErrorOr<http::ClientConfig> {
        http::ClientConfig config;
        setup(config);
        return config;
    });
}

} // namespace quarn::net::aws
