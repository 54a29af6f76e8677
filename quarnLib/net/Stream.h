#pragma once
// quarn::net::Stream: a connected socket plus an optional TLS session over it.
//
//   auto stream = net::Stream::connect(host, port, timeouts);
//   if (!stream.hasValue()) return std::move(stream).error();
//   if (auto e = stream->write(string::StrView("!COMMAND\n")); e) return e;
//   if (auto e = stream->clientHandshakeTLS(context); e) return e;
//   auto got = stream->read(buffer);          // now over TLS
//
// A stream reads and writes plain TCP until a TLS handshake has run, and TLS
// afterwards. A TLS session can be shut down gracefully and replaced by a new one
// on the same socket (shut down with the role's call, then run the role's
// handshake with another context). The role is fixed by the maker: connect makes
// a client, a server makes its streams from accepted sockets.
//
// No operation throws. Every wait is a Socket wait: it ends at once on a stop
// request (Cancelled "Stop requested") and never lasts longer than its timeout
// plus one 2 s slice; a timeout of zero or below is never an unlimited wait.
// Debug records go to the NetStream topic. A stream is used by one thread at a
// time; it is move-only.

#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/net/Socket.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/time/Duration.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <type_traits>

struct ssl_st;

namespace quarn::net {

class TLSContext;

class Stream {
public:
    /// How the last failed TLS call ended. Its text is the enumerator's name, and
    /// empty for any other value.
    enum class SSLSessionState : int {
        Fatal = 0,         ///< a protocol or system failure
        PeerClosed = 1,    ///< the peer sent its close_notify
        PeerClosedTCP = 2, ///< the TCP connection ended without close_notify
        Other = 3,
    };

    /// Holds no socket: reads and writes fail with NotConnected.
    Stream() noexcept = default;
    /// A stream over a connected socket, without a TLS session; `client` is its
    /// role (true for a stream that dialled out, false for an accepted one).
    Stream(Socket socket, bool client) noexcept;

    /// Transfers the socket, the session, its state and the role; the source
    /// keeps no socket, so closing or destroying it does nothing.
    Stream(Stream&& other) noexcept;
    /// Closes this stream (as the destructor does), then takes over `other`.
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    /// close(false): a forced TLS shutdown (if a session exists), then the socket
    /// is closed without a TCP shutdown. Takes at most about 2.4 s.
    ~Stream();

    /// A client stream over Socket::connect, plain TCP.
    static ErrorOr<Stream> connect(string::StrView host, std::uint16_t port, const Timeouts& timeouts) noexcept;

    /// Runs the TLS client handshake with `context` on the connected socket;
    /// afterwards all reads and writes are TLS. No server name is sent and no
    /// host name compared: the context decides whom to trust. Each step of the
    /// handshake waits at most the read timeout. On failure the session is freed
    /// and the socket stays open. A server stream here is fatal.
    Error clientHandshakeTLS(const TLSContext& context) noexcept;
    /// The server twin of clientHandshakeTLS. A client stream here is fatal.
    Error serverHandshakeTLS(const TLSContext& context) noexcept;

    /// Ends the TLS session and frees it; the socket stays open. `graceful` waits
    /// up to the read timeout for the peer's close_notify, a forced shutdown
    /// 0.4 s. Success empties the recorded session state, so a new handshake can
    /// follow. NetTLSClose when there is no session ("No TLS session to
    /// shutdown"), after a fatal error or a TCP end without close_notify, or when
    /// the peer sends data after our close_notify. A server stream here is fatal.
    Error clientShutdownTLS(bool graceful) noexcept;
    /// The server twin of clientShutdownTLS. A client stream here is fatal.
    Error serverShutdownTLS(bool graceful) noexcept;

    /// One read of at most `buffer.size()` bytes; the result is the filled front
    /// of `buffer` (never empty when `buffer` is not). An empty buffer is returned
    /// unchanged. Plain TCP: Socket::read; TLS: readTLS with the read timeout. A
    /// peer that ended the connection gives EndOfFile.
    ErrorOr<memory::View<unsigned char>> read(memory::View<unsigned char> buffer) noexcept;
    /// Reads until `buffer` is full; the first error ends it.
    Error readFull(memory::View<unsigned char> buffer) noexcept;

    /// Writes all of `bytes`. Empty data fails with InvalidParam "Write of 0".
    Error write(memory::View<const unsigned char> bytes,
                std::source_location location = std::source_location::current()) noexcept;
    /// Writes the text form (toStringChecked) of `value`; a text is written as it
    /// stands. A render failure is the result.
    template <class T>
        requires(!std::is_convertible_v<const T&, memory::View<const unsigned char>>)
    Error write(const T& value, std::source_location location = std::source_location::current()) noexcept;

    /// The TLS half of read: the number of bytes read. Waits in slices of 2 s
    /// until `timeout` (else the read timeout) has passed; the first attempt is
    /// always made, so a short timeout still allows one full slice. NetTimeout
    /// "Failed to read tls due to timeout" at the end.
    ErrorOr<std::uint64_t> readTLS(memory::View<unsigned char> buffer, std::optional<time::Duration> timeout = {},
                                   std::source_location location = std::source_location::current()) noexcept;
    /// The TLS half of write: writes all of `bytes` within `timeout` (else the
    /// write timeout) and returns their number; NetTimeout "Failed to write tls
    /// due to timeout" when it cannot.
    ErrorOr<std::uint64_t> writeTLS(memory::View<const unsigned char> bytes, std::optional<time::Duration> timeout = {},
                                    std::source_location location = std::source_location::current()) noexcept;

    /// The guard before every TLS call: a recorded session state refuses the call
    /// (NetTLS "TLS session previously encountered an error" and the state);
    /// otherwise the thread's OpenSSL error queue is cleared.
    Error preTLSIO(std::source_location location = std::source_location::current()) noexcept;
    /// Classifies a failed TLS call from its return value: a request to wait
    /// gives the state to wait for; anything else records the session state and
    /// gives the error (EndOfFile for a peer that closed, the OpenSSL error in the
    /// "openssl" category, else NetTLS).
    ErrorOr<WantedState> processLastIOErrSSL(int result,
                                             std::source_location location = std::source_location::current()) noexcept;

    /// Ends the TLS session (if any) with the role's shutdown (its error is
    /// dropped) and closes the socket; `graceful` shuts the TCP connection down
    /// first. Nothing when the socket is already closed. The role becomes server.
    void close(bool graceful) noexcept;

    /// The socket's remote address.
    string::Str remoteAddress() const;

    bool client() const noexcept { return client_; }
    bool server() const noexcept { return !client_; }

    /// Whether a TLS session exists.
    bool tls() const noexcept { return ssl_ != nullptr; }
    /// The recorded outcome of the last failed TLS call, if any.
    const std::optional<SSLSessionState>& sessionState() const noexcept { return sessionState_; }
    const Socket& socket() const noexcept { return socket_; }

private:
    Error writeText(string::StrView text, std::source_location location) noexcept;
    Error handshake(const TLSContext& context, bool asClient) noexcept;
    Error shutdown(bool graceful, bool asClient) noexcept;
    ErrorOr<std::uint64_t> readTLSSliced(memory::View<unsigned char> buffer, time::Duration timeout,
                                         time::Duration slice, std::source_location location) noexcept;
    void freeSession() noexcept;

    Socket socket_;
    ssl_st* ssl_ = nullptr;
    std::optional<SSLSessionState> sessionState_;
    bool client_ = false;
};

template <class T>
    requires(!std::is_convertible_v<const T&, memory::View<const unsigned char>>)
Error Stream::write(const T& value, std::source_location location) noexcept {
    if constexpr (std::is_convertible_v<const T&, string::StrView>) {
        return writeText(string::StrView(value), location);
    } else {
        auto text = toStringChecked(value);
        if (!text.hasValue()) return std::move(text).error();
        return writeText(*text, location);
    }
}

} // namespace quarn::net

namespace quarn::string {

template <>
struct EnumNames<net::Stream::SSLSessionState> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"Fatal", "PeerClosed", "PeerClosedTCP", "Other"});
};
static_assert(namesEndAt(net::Stream::SSLSessionState::Other));

} // namespace quarn::string
