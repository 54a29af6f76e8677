/*
 * Holds the connection settings of the process and turns them into TLS contexts. The pre-shared
 * key is derived from the stored token, so setup must come before setupPSK, and a later token
 * change needs setupPSK again. Connections then read both contexts through the getters.
 */
#include "quarnLib/conn/Options.h"

#include "quarnLib/conn/derivePSK.h"
#include "quarnLib/crypto/legacy/Des.h"
#include "quarnLib/crypto/legacy/SecretText.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/log/types.h"
#include "quarnLib/net/tls.h"

#include <mutex>
#include <utility>

namespace quarn::conn {

void DefaultOptions::setup(string::Str token, string::Str host, std::uint16_t port, const string::Str& caPem,
                           std::uint64_t attempts, time::Duration retryDelay) {
    token_ = std::move(token);
    host_ = std::move(host);
    port_ = port;
    // Cleared first because a throw from trustCert skips the assignment, which would leave the
    // previous CA context beside the new host.
    ctxTLS_.reset();
    ctxTLS_ = net::tls::trustCert(caPem);
    attempts_ = attempts;
    retryDelay_ = retryDelay;
    if (host_.empty())
        throw makeError(error::Code::InvalidState, "Connection configured with empty host", log::Level::Error);
}

void DefaultOptions::setupPSK(string::StrView secret, const crypto::legacy::Des& des) {
    // Held through the derivation, so readers wait and never see the gap between reset and
    // emplace.
    std::unique_lock lock(pskLock_);
    psk_.reset();
    const crypto::legacy::SecretText key(derivePSK(token_, secret, des));
    psk_.emplace(key.reveal(), false, pskTls13Ciphersuites, pskTls12CipherList);
}

void DefaultOptions::setupPSK(const crypto::legacy::CloudKeys& keys) {
    // Takes no lock itself: the called overload locks pskLock_, which is not recursive.
    setupPSK(keys.pskSecret.reveal(), keys.des);
}

const net::TLSContext& DefaultOptions::TLSContext() const {
    if (!ctxTLS_) error::fatality("Failed to evaluate ctxTLS_ Tls context not setup", std::source_location::current());
    return *ctxTLS_;
}

ErrorOr<net::TLSContext> DefaultOptions::TLSPSKContext() const {
    std::shared_lock lock(pskLock_);
    if (psk_) return psk_->tlsContext();
    return makeError(error::Code::NotInitialized, "TLS PSK context was not setup", log::Level::Error);
}

DefaultOptions& defaultOptions() noexcept {
    static DefaultOptions options;
    return options;
}

} // namespace quarn::conn
