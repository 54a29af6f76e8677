/*
 * Manages the reference count of one SSL_CTX across copies, moves and destruction. Copying goes
 * through incrementSharedRef, moving hands the pointer over and nulls the source, and a handle
 * without a context skips the increment.
 */
#include "quarnLib/net/TLSContext.h"

#include "quarnLib/error/fatality.h"

#include <openssl/ssl.h>

#include <utility>

namespace quarn::net {

void TLSContext::incrementSharedRef() const noexcept {
    if (ctx_ != nullptr && SSL_CTX_up_ref(ctx_) != 1)
        error::fatality("Incrementing shared reference to SSL_CTX* failed", std::source_location::current());
}

TLSContext::TLSContext(const TLSContext& other) noexcept : ctx_(other.ctx_) { incrementSharedRef(); }

TLSContext& TLSContext::operator=(const TLSContext& other) noexcept {
    if (this != &other) {
        other.incrementSharedRef();
        SSL_CTX_free(ctx_);
        ctx_ = other.ctx_;
    }
    return *this;
}

TLSContext::TLSContext(TLSContext&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

TLSContext& TLSContext::operator=(TLSContext&& other) noexcept {
    // Without this check a self-move would drop the reference and then store the same pointer
    // back.
    if (this != &other) {
        SSL_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

} // namespace quarn::net
