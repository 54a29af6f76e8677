/*
 * Puts an optional TLS session on top of a Socket: while ssl_ is set, read and write go through
 * OpenSSL, otherwise straight to the socket. A handshake creates the session; a shutdown, a new
 * handshake or the stream's end frees it. OpenSSL calls that cannot finish are judged by
 * processLastIOErrSSL, which either names the readiness to wait for or records in sessionState_
 * that the session is over. From then on preTLSIO refuses further TLS work, until a completed
 * shutdown clears the state.
 */
#include "quarnLib/net/Stream.h"

#include "quarnLib/error/fatality.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/TLSContext.h"
#include "quarnLib/net/openssl.h"
#include "quarnLib/string/toMessage.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace quarn::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const log::Selector netStream{log::Topic::NetStream};
// Longest single wait of a TLS read, and also the whole drain time of a forced shutdown.
constexpr time::Duration readSlice = std::chrono::seconds(2);
// Limits each wait for sending our close_notify in a forced shutdown; a graceful one uses the read
// timeout.
constexpr time::Duration forcedShutdownWait = std::chrono::milliseconds(400);

void checkRole(bool ok, const char* failure) noexcept {
    if (!ok) error::fatality(failure, std::source_location::current());
}

/// The time left until `deadline`, at least 1 ms.
time::Duration leftUntil(Clock::time_point deadline) noexcept {
    // Never zero or below, because Socket::waitHandle fails such a timeout without polling.
    return std::max<std::chrono::nanoseconds>(deadline - Clock::now(), 1ms);
}

} // namespace

Stream::Stream(Socket socket, bool client) noexcept : socket_(std::move(socket)), client_(client) {}

// Taking ssl_ out of the source leaves one owner to free it. The session knows the descriptor by
// number, not the Socket object, so it goes on working after the move.
Stream::Stream(Stream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)),
      sessionState_(std::exchange(other.sessionState_, std::nullopt)), client_(other.client_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // The old connection is ended before its members are overwritten. That is a forced close,
        // which may wait for the peer for a short while when a TLS session is open.
        close(false);
        freeSession();
        socket_ = std::move(other.socket_);
        ssl_ = std::exchange(other.ssl_, nullptr);
        sessionState_ = std::exchange(other.sessionState_, std::nullopt);
        client_ = other.client_;
    }
    return *this;
}

Stream::~Stream() {
    close(false);
    // close returns early when the socket is not valid, so a session that is still held has to be
    // freed here.
    freeSession();
}

// Clearing the pointer also switches read and write back to the plain socket. SSL_free accepts
// null, so calling this without a session is fine.
void Stream::freeSession() noexcept {
    SSL_free(ssl_);
    ssl_ = nullptr;
}

ErrorOr<Stream> Stream::connect(string::StrView host, std::uint16_t port, const Timeouts& timeouts) noexcept {
    QUARN_LOG(netStream, "Connecting to", host, port);
    auto socket = Socket::connect(host, port, timeouts);
    if (!socket.hasValue()) {
        QUARN_LOG(netStream, "Failed to connect", socket.error());
        return std::move(socket).error();
    }
    QUARN_LOG(netStream, "Connected to", host, port);
    // The stream starts without TLS; clientHandshakeTLS adds it when wanted.
    return Stream(std::move(*socket), true);
}

Error Stream::preTLSIO(std::source_location location) noexcept {
    if (sessionState_)
        return makeError(error::Code::NetTLS,
                         toMessage("TLS session previously encountered an error", string::enumName(*sessionState_)),
                         std::nullopt, location);
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // make a call that merely has to wait look like a failure.
    ERR_clear_error();
    return Error(location);
}

// Must directly follow the failed OpenSSL call on the same thread, as it relies on errno and the
// error queue. A returned state means "wait for this, then repeat the call"; an error means the
// session cannot go on.
ErrorOr<WantedState> Stream::processLastIOErrSSL(int result, std::source_location location) noexcept {
    // Saved first, because the OpenSSL calls below may change errno.
    const int sysErr = errno;
    const unsigned long peek = ERR_peek_last_error();
    const int e = SSL_get_error(ssl_, result);
    SSLSessionState state = SSLSessionState::Other;
    switch (e) {
    case SSL_ERROR_NONE: error::fatality("Failed to evaluate: code != 0", std::source_location::current());
    case SSL_ERROR_WANT_READ: return WantedState::Readable;
    case SSL_ERROR_WANT_WRITE: return WantedState::Writeable;
    case SSL_ERROR_SSL:
        // An end of the TCP stream without a close_notify is kept apart from other protocol
        // errors, since shutdown words it differently.
        state = ERR_GET_REASON(peek) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? SSLSessionState::PeerClosedTCP
                                                                          : SSLSessionState::Fatal;
        break;
    // The peer sent its close_notify: a clean end, after which our own may still be sent.
    case SSL_ERROR_ZERO_RETURN: state = SSLSessionState::PeerClosed; break;
    case SSL_ERROR_SYSCALL: state = SSLSessionState::Fatal; break;
    default: state = SSLSessionState::Other; break;
    }
    // The two WANT cases have returned already, so a mere wait never marks the session.
    sessionState_ = state;
    // Both ways of closing give EndOfFile, the code Socket::read uses, so callers detect the end
    // alike with and without TLS.
    if (state == SSLSessionState::PeerClosed || state == SSLSessionState::PeerClosedTCP)
        return makeError(error::Code::EndOfFile,
                         toMessage("Peer already closed the session", string::enumName(state)), netStream, location);
    if (peek != 0) return Error(internal::openSSLCode(peek), "TLS failure", netStream, location);
    if (e == SSL_ERROR_SYSCALL)
        return makeError(error::Code::NetTLS, toMessage("TLS failure (syscall)", sysErr), netStream, location);
    return makeError(error::Code::NetTLS,
                     toMessage("TLS failure (no specific error in openSSL queue)", string::enumName(state), e),
                     netStream, location);
}

Error Stream::clientHandshakeTLS(const TLSContext& context) noexcept {
    checkRole(client(), "Failed to evaluate: client()");
    return handshake(context, true);
}

Error Stream::serverHandshakeTLS(const TLSContext& context) noexcept {
    checkRole(server(), "Failed to evaluate: server()");
    return handshake(context, false);
}

Error Stream::handshake(const TLSContext& context, bool asClient) noexcept {
    QUARN_LOG(netStream, asClient ? "Client TLS handshake attempt" : "Server TLS handshake attempt");
    const auto failed = [&](Error e) {
        if (asClient)
            QUARN_LOG(std::pair(log::Level::Warn, log::Topic::NetStream), "Client TLS negotiation failure", e,
                      remoteAddress());
        else
            QUARN_LOG(std::pair(log::Level::Warn, log::Topic::NetStream), "Server TLS negotiation failure", e);
        return e;
    };
    // A client gets this error without the Warn line that the other failures below write.
    if (auto e = preTLSIO(); e) return asClient ? e : failed(std::move(e));

    // A session left from before (a handshake without a shutdown) is dropped.
    freeSession();
    ssl_ = SSL_new(context.get());
    if (ssl_ == nullptr) return failed(Error(internal::lastOpenSSLError(), "SSL_new() failed"));
    // OpenSSL does not take ownership of the descriptor: SSL_free leaves it open and the Socket
    // still closes it.
    if (SSL_set_fd(ssl_, socket_.handle()) != 1) {
        // The error is taken from the queue before freeSession makes further OpenSSL calls.
        Error e(internal::lastOpenSSLError(), "SSL_set_fd() failed");
        freeSession();
        return failed(std::move(e));
    }
    // Each pass resumes the same handshake: when SSL_connect wants to read, the loop waits until
    // the socket is readable and calls it again. The queue is cleared every time, as preTLSIO ran
    // only once.
    for (;;) {
        ERR_clear_error();
        const int ret = asClient ? SSL_connect(ssl_) : SSL_accept(ssl_);
        if (ret == 1) break;
        auto wanted = processLastIOErrSSL(ret);
        if (!wanted.hasValue()) {
            freeSession();
            return failed(std::move(wanted).error());
        }
        // 0 means the handshake was ended by the protocol, which no wait can resume; together with
        // a wanted state it is a contradiction.
        if (ret == 0) error::fatality("Failed to evaluate: ret != 0", std::source_location::current());
        // The read timeout applies to each wait, in both directions, not to the whole handshake. A
        // failed wait leaves sessionState_ empty, so a later handshake is not refused by preTLSIO.
        if (auto e = socket_.wait(socket_.timeouts().read, *wanted); e) {
            freeSession();
            return failed(std::move(e));
        }
    }
    if (asClient) QUARN_LOG(netStream, "Client TLS handshake success", remoteAddress());
    else QUARN_LOG(netStream, "Server TLS handshake success");
    return Error();
}

Error Stream::clientShutdownTLS(bool graceful) noexcept {
    checkRole(client(), "Failed to evaluate: client()");
    return shutdown(graceful, true);
}

Error Stream::serverShutdownTLS(bool graceful) noexcept {
    checkRole(server(), "Failed to evaluate: server()");
    return shutdown(graceful, false);
}

Error Stream::shutdown(bool graceful, bool asClient) noexcept {
    const time::Duration w = graceful ? socket_.timeouts().read : forcedShutdownWait;
    const auto logLimit = [&] {
        if (asClient) QUARN_LOG(netStream, graceful ? "Graceful client tls shutdown" : "Forced client tls shutdown", w);
        else QUARN_LOG(netStream, graceful ? "Graceful server tls shutdown" : "Forced server tls shutdown", w);
    };
    if (!asClient) logLimit();
    if (ssl_ == nullptr) return makeError(error::Code::NetTLSClose, "No TLS session to shutdown");
    if (asClient) logLimit();

    // Frees the session on every return below, errors included. Whatever the result, ssl_ is null
    // afterwards and a second shutdown reports that there is no session.
    struct FreeAtEnd {
        Stream& s;
        ~FreeAtEnd() { s.freeSession(); }
    } freeAtEnd{*this};

    // OpenSSL forbids SSL_shutdown after a fatal error. PeerClosed is let through, because our own
    // close_notify is still owed then.
    if (sessionState_ == SSLSessionState::Fatal)
        return makeError(error::Code::NetTLSClose, "TLS session already had a fatal error");
    if (sessionState_ == SSLSessionState::PeerClosedTCP)
        return makeError(error::Code::NetTLSClose, "TCP EOF received before clean shutdown");

    const auto done = [&] {
        QUARN_LOG(netStream, "TLS shutdown success");
        // Clearing the state is what lets a new handshake pass preTLSIO on this stream. The error
        // returns keep it.
        sessionState_.reset();
        return Error();
    };
    for (;;) {
        ERR_clear_error();
        const int r = SSL_shutdown(ssl_);
        if (r == 1) return done();
        // 1 means both close_notify messages have been exchanged, 0 that only ours was sent;
        // negative values are judged like any other TLS call.
        if (r == 0) break;
        auto wanted = processLastIOErrSSL(r);
        if (!wanted.hasValue()) return std::move(wanted).error();
        if (auto e = socket_.wait(w, *wanted); e) return e;
    }

    // Our close_notify is out; the peer's is still due.
    if (!asClient && !graceful) return Error();
    // A forced shutdown drains for at most one read slice in all, so that
    // destroying a stream stays short however the peer behaves.
    const auto drainEnd = Clock::now() + readSlice.chrono();
    std::array<unsigned char, 1024> drain{};
    const std::size_t size = asClient ? drain.size() : 64;
    // The peer may have sent data before it saw our close_notify. A client reads twice: 200 bytes
    // in the first read and the close_notify in the second still end in success. A server reads
    // once, so data there ends in the pending error.
    const int reads = asClient ? 2 : 1;
    const time::Duration t = asClient ? w : socket_.timeouts().read;
    Error pending;
    for (int i = 0; i < reads; ++i) {
        if (!graceful && i > 0 && Clock::now() >= drainEnd) break;
        // A wait lasts its whole slice even when the timeout is shorter. In a forced client
        // shutdown a silent peer therefore holds the first read for about 2 s, not 400 ms.
        const time::Duration slice = graceful ? readSlice : std::min(readSlice, leftUntil(drainEnd));
        auto n = readTLSSliced({drain.data(), size}, t, slice, std::source_location::current());
        if (!n.hasValue()) {
            // The read fails with EndOfFile here, yet the peer's close_notify is just what was
            // awaited.
            if (sessionState_ == SSLSessionState::PeerClosed) return done();
            return std::move(n).error();
        }
        pending = makeError(error::Code::NetTLSClose,
                            toMessage("peer data available (", *n, " bytes) after local TLS close_notify"),
                            log::Level::Warn);
    }
    return pending;
}

ErrorOr<std::uint64_t> Stream::readTLS(memory::View<unsigned char> buffer, std::optional<time::Duration> timeout,
                                       std::source_location location) noexcept {
    return readTLSSliced(buffer, timeout.value_or(socket_.timeouts().read), readSlice, location);
}

ErrorOr<std::uint64_t> Stream::readTLSSliced(memory::View<unsigned char> buffer, time::Duration t,
                                             time::Duration slice, std::source_location location) noexcept {
    QUARN_LOG_AT(netStream, location, "TLS read", buffer.size(), "timeout", t);
    if (ssl_ == nullptr) return makeError(error::Code::NetTLS, "No TLS session", netStream, location);
    const auto start = Clock::now();
    // The first pass runs even with a timeout of zero, so data that is already there is still
    // delivered. Time is checked only between slices: 5 s with slices of 2 s gives up after about
    // 6 s.
    for (bool first = true; first || Clock::now() - start < t.chrono(); first = false) {
        if (auto e = preTLSIO(location); e) return e;
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl_, buffer.size() > 0 ? buffer.data() : nullptr, buffer.size(), &n);
        if (r == 1) {
            if (n == 0) break;
            QUARN_LOG(netStream, "TLS read completed", n);
            return std::uint64_t{n};
        }
        auto wanted = processLastIOErrSSL(r);
        if (!wanted.hasValue()) return std::move(wanted).error();
        if (auto e = socket_.wait(slice, *wanted); e) {
            // Only the slice ran out, so the loop condition decides. Other errors, such as
            // Cancelled, end the read.
            if (e.is(error::Code::NetTimeout)) continue;
            QUARN_LOG(netStream, "TLS read failed to wait", e);
            return e;
        }
    }
    return makeError(error::Code::NetTimeout, "Failed to read tls due to timeout", std::nullopt, location);
}

ErrorOr<std::uint64_t> Stream::writeTLS(memory::View<const unsigned char> bytes, std::optional<time::Duration> timeout,
                                        std::source_location location) noexcept {
    const time::Duration t = timeout.value_or(socket_.timeouts().write);
    if (ssl_ == nullptr) return makeError(error::Code::NetTLS, "No TLS session", netStream, location);
    const auto start = Clock::now();
    for (bool first = true; first || Clock::now() - start < t.chrono(); first = false) {
        if (auto e = preTLSIO(location); e) return e;
        std::size_t n = 0;
        // OpenSSL wants an unfinished write repeated with the same data, so every pass hands over
        // the full bytes.
        const int r = SSL_write_ex(ssl_, bytes.size() > 0 ? bytes.data() : nullptr, bytes.size(), &n);
        if (r == 1) {
            if (n == bytes.size()) return std::uint64_t{n};
            return makeError(error::Code::NetTimeout, "Failed to write tls due to timeout", std::nullopt, location);
        }
        auto wanted = processLastIOErrSSL(r);
        if (!wanted.hasValue()) return std::move(wanted).error();
        // Unlike in a read, one wait covers the whole timeout; once it runs out, the loop
        // condition normally ends the write.
        if (auto e = socket_.wait(t, *wanted); e) {
            if (e.is(error::Code::NetTimeout)) continue;
            QUARN_LOG(netStream, "TLS write failed to wait", e);
            return e;
        }
    }
    return makeError(error::Code::NetTimeout, "Failed to write tls due to timeout");
}

ErrorOr<memory::View<unsigned char>> Stream::read(memory::View<unsigned char> buffer) noexcept {
    if (!socket_.valid()) return makeError(error::Code::NotConnected, "Attempt to read on un-connected socket");
    // Returned before any I/O, since Socket::read treats an empty buffer as an error.
    if (buffer.size() == 0) return buffer;
    QUARN_LOG(netStream, "Read attempt for up to", buffer.size());
    auto count = ssl_ != nullptr ? readTLS(buffer) : socket_.read(buffer);
    if (!count.hasValue()) {
        QUARN_LOG(netStream, "Read result", count.error());
        return std::move(count).error();
    }
    QUARN_LOG(netStream, "Read result", *count);
    return memory::View<unsigned char>(buffer.data(), std::min(*count, buffer.size()));
}

Error Stream::readFull(memory::View<unsigned char> buffer) noexcept {
    if (!socket_.valid()) return makeError(error::Code::NotConnected, "Attempt to read on un-connected socket");
    if (buffer.size() == 0) return Error();
    QUARN_LOG(netStream, "Read (full) attempt for", buffer.size());
    std::uint64_t total = 0;
    // A successful read brings at least one byte, so the loop always advances. Each read has its
    // own timeout, and if the peer closes midway the error does not say how much was already
    // stored.
    while (total < buffer.size()) {
        auto got = read({buffer.data() + total, buffer.size() - total});
        if (!got.hasValue()) return std::move(got).error();
        total += got->size();
    }
    QUARN_LOG(netStream, "Read (full)", total);
    return Error();
}

Error Stream::write(memory::View<const unsigned char> bytes, std::source_location location) noexcept {
    QUARN_LOG(netStream, "write", bytes.size(), "timeout", socket_.timeouts().write);
    if (!socket_.valid())
        return makeError(error::Code::NotConnected, "Attempt to write on un-connected socket",
                         std::pair(log::Level::Error, log::Topic::NetStream), location);
    // Unlike an empty read, an empty write is an error.
    if (bytes.size() == 0) return makeError(error::Code::InvalidParam, "Write of 0", log::Level::Warn, location);
    QUARN_LOG(netStream, "Write attempt for", bytes.size());
    std::uint64_t done = 0;
    // Both write paths return either the full count or an error, so in practice one pass is
    // enough.
    while (done < bytes.size()) {
        const memory::View<const unsigned char> rest(bytes.data() + done, bytes.size() - done);
        auto n = ssl_ != nullptr ? writeTLS(rest, std::nullopt, location) : socket_.write(rest);
        if (!n.hasValue()) {
            QUARN_LOG(netStream, "Write failed", n.error());
            return std::move(n).error();
        }
        QUARN_LOG(netStream, "Write success", *n);
        done += *n;
    }
    QUARN_LOG(netStream, "Write complete", bytes.size());
    return Error();
}

Error Stream::writeText(string::StrView text, std::source_location location) noexcept {
    return write(memory::View<const unsigned char>(text.data(), text.size()), location);
}

void Stream::close(bool graceful) noexcept {
    if (!socket_.valid()) return;
    if (graceful) QUARN_LOG(netStream, "Graceful close");
    // Comes before the socket is closed, because the close_notify needs the descriptor. Its result
    // is dropped, as the socket is closed either way.
    if (ssl_ != nullptr) (void)shutdown(graceful, client_);
    socket_.close(graceful);
    client_ = false;
}

string::Str Stream::remoteAddress() const { return socket_.remoteAddress(); }

} // namespace quarn::net
