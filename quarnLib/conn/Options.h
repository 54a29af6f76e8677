#pragma once
// quarn::conn::Options: where and how a cloud connection connects, and
// quarn::conn::DefaultOptions, the process-wide set every connection of the
// service is built from.
//
//   auto& options = conn::defaultOptions();
//   options.setup(token, host, 443, readCAFile(dataFolder, runDir), 3, 1s);
//   options.setupPSK(keys.pskSecret.reveal(), keys.des);   // once, before the services start
//   conn::Connection c(options, timeouts);
//
// setup runs on the start-up thread before any connection is made; the plain
// getters read what it stored without locking. The pre-shared-key context is
// guarded by a reader/writer lock: setupPSK writes,
// TLSPSKContext reads and hands out a counted copy, so a connection keeps its
// context alive even if it is replaced meanwhile.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/net/PSKContext.h"
#include "quarnLib/net/TLSContext.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>
#include <optional>
#include <shared_mutex>

namespace quarn::crypto::legacy {
class Des;
struct CloudKeys;
} // namespace quarn::crypto::legacy

namespace quarn::conn {

/// The TLS 1.3 suites and the TLS 1.2 cipher list of the pre-shared-key session.
inline constexpr const char* pskTls13Ciphersuites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
inline constexpr const char* pskTls12CipherList =
    "DHE-PSK-AES128-GCM-SHA256:RSA-PSK-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256";

/// What a connection reads of its options. Not owned by connections, never
/// destroyed through this interface.
class Options {
public:
    /// The client context that trusts the cloud service's CA.
    virtual const net::TLSContext& TLSContext() const = 0;
    /// The device token.
    virtual const string::Str& token() const = 0;
    virtual const string::Str& host() const = 0;
    virtual std::uint16_t port() const = 0;
    /// 0 and 1 both mean one attempt.
    virtual std::uint64_t handshakeAttempts() const = 0;
    /// The pause after each failed attempt; 0 never waits.
    virtual time::Duration handshakeRetryDelay() const = 0;
    /// A counted copy of the pre-shared-key context, or the Error saying why
    /// there is none (NotInitialized "TLS PSK context was not setup"). Never throws.
    virtual ErrorOr<net::TLSContext> TLSPSKContext() const = 0;

protected:
    Options() = default;
    Options(const Options&) = default;
    Options& operator=(const Options&) = default;
    ~Options() = default;
};

class DefaultOptions final : public Options {
public:
    DefaultOptions() = default;
    DefaultOptions(const DefaultOptions&) = delete;
    DefaultOptions& operator=(const DefaultOptions&) = delete;
    ~DefaultOptions() = default;

    /// Stores token, host and port, builds the CA context from `caPem`
    /// (net::tls::trustCert: every certificate it holds is trusted), then
    /// stores attempts and delay. Throws: trustCert's Error (the token, host and
    /// port stay stored, no CA context is held); then, with everything stored,
    /// InvalidState "Connection configured with empty host" for an empty host.
    /// May run again; it leaves the pre-shared-key context as it was.
    void setup(string::Str token, string::Str host, std::uint16_t port, const string::Str& caPem,
               std::uint64_t attempts, time::Duration retryDelay);

    /// Derives the pre-shared key from the stored token and `secret` with DES key
    /// 1 of `des` (derivePSK) and replaces the pre-shared-key context with a
    /// client context for it. On failure the Error is thrown and no context is
    /// held. Neither the secret nor the key ever reaches a record or an error.
    void setupPSK(string::StrView secret, const crypto::legacy::Des& des);
    /// setupPSK with the secret and the DES keys of the cloud key file.
    void setupPSK(const crypto::legacy::CloudKeys& keys);

    /// Fatal ("Failed to evaluate ctxTLS_ Tls context not setup") before a
    /// successful setup.
    const net::TLSContext& TLSContext() const override;
    const string::Str& token() const override { return token_; }
    const string::Str& host() const override { return host_; }
    std::uint16_t port() const override { return port_; }
    std::uint64_t handshakeAttempts() const override { return attempts_; }
    time::Duration handshakeRetryDelay() const override { return retryDelay_; }
    ErrorOr<net::TLSContext> TLSPSKContext() const override;

private:
    string::Str host_;
    string::Str token_;
    std::uint16_t port_ = 0;
    std::uint64_t attempts_ = 0;
    time::Duration retryDelay_;
    std::optional<net::TLSContext> ctxTLS_;
    std::optional<net::PSKContext> psk_;
    mutable std::shared_mutex pskLock_;
};

/// The process-wide options, made on first use.
DefaultOptions& defaultOptions() noexcept;

} // namespace quarn::conn
