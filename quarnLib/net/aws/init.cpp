/*
 * Pairs libcurl's global start with its global cleanup through one atomic flag, which is set only
 * after a successful start, so a stop after a failed start does nothing.
 */
#include "quarnLib/net/aws/init.h"

#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <curl/curl.h>

#include <atomic>
#include <stdexcept>

namespace quarn::net::aws {

namespace {
std::atomic<bool> awsLayerStarted{false};
} // namespace

void shutdown() noexcept {
    bool expected = true;
    if (awsLayerStarted.compare_exchange_strong(expected, false)) curl_global_cleanup();
}

bool started() noexcept { return awsLayerStarted.load(); }

Error init() noexcept {
    Error failed = guarded([] {
        // libcurl counts its global starts, so a restart without this stop would need two
        // cleanups.
        shutdown();
        if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(code));
        awsLayerStarted = true;
    });
    if (failed) QUARN_LOG(log::Level::Error, "Failed to initialize aws sdk", failed.message());
    return failed;
}

Scope<std::function<void()>> initScope() {
    // Built before init: should that fail, the scope's shutdown finds the flag clear.
    Scope<std::function<void()>> scope(std::function<void()>([] { shutdown(); }));
    if (Error failed = init()) throw failed;
    return scope;
}

} // namespace quarn::net::aws
