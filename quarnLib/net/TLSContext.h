#pragma once
// quarn::net::TLSContext: a counted handle to one OpenSSL SSL_CTX.
//
// Every TLS session is opened from a context. Contexts are made by the factory
// of net/tls.h (CA trust, server certificate) and by PSKContext (pre-shared key)
// and are immutable once made. A copy shares the same SSL_CTX and holds one more
// OpenSSL reference to it; the last handle (or the last session made from it)
// frees it. Handles may be copied and dropped on several threads at once.

struct ssl_ctx_st;

namespace quarn::net {

class TLSContext {
public:
    /// Holds no context.
    TLSContext() noexcept = default;
    /// Takes over one reference to `ctx` (which may be null).
    explicit TLSContext(ssl_ctx_st* ctx) noexcept : ctx_(ctx) {}

    /// Shares the context: one more reference (a refused reference is fatal:
    /// "Incrementing shared reference to SSL_CTX* failed").
    TLSContext(const TLSContext& other) noexcept;
    TLSContext& operator=(const TLSContext& other) noexcept;
    /// The source holds no context afterwards.
    TLSContext(TLSContext&& other) noexcept;
    TLSContext& operator=(TLSContext&& other) noexcept;
    /// Drops this handle's reference.
    ~TLSContext();

    /// The context, or null.
    ssl_ctx_st* get() const noexcept { return ctx_; }
    explicit operator bool() const noexcept { return ctx_ != nullptr; }

    /// Takes one more reference to the held context (what a copy does).
    void incrementSharedRef() const noexcept;

private:
    ssl_ctx_st* ctx_ = nullptr;
};

} // namespace quarn::net
