#pragma once
// quarn::conn::Connection: one conversation with the cloud service, and the
// requests of its line protocol.
//
//   conn::Connection c(conn::defaultOptions(), *fromConf<net::Timeouts>());
//   c.sendDICOM(file, "1.2.3", conn::AETitles("MODALITY", "FERROW"), peer);
//
// A connection is built on the calling thread's stack, runs exactly one request
// and is destroyed; nothing is pooled. On the wire: TCP to the options' host and
// port, "!COMMAND" in plain answered "OK", a TLS session that trusts only the
// cloud's CA, one request line (no line end), then the reply: "OK" or "ok"; or
// "OK|<size>", after which both sides end the TLS session and open a
// pre-shared-key session on the same socket that carries exactly <size> bytes;
// or free text up to the end of the server's session. Uploads of documents
// switch to the pre-shared-key session after the acceptance "OK".
//
// Every value a request puts into its line (token, AE titles, names, ids, uris,
// addresses, heartbeat keys and values) is checked first: one holding "|" or a
// control character (and, in the heartbeat, "&", or "=" in a key) is refused
// with InvalidParam naming the value's role, and nothing is sent. The token,
// the pre-shared-key secret and the key never appear in a record or an error.
//
// Requests throw quarn::Error (or the JSON library's exceptions, where noted).
// A handshake that ends in a "NO" throws ConnectFailed with the handshake's
// text; ConnNo reaches callers only as the cloud's refusal of the request itself.
// Stops: the retry wait of the handshake and every socket wait end on a stop
// request of the calling thread (see net::Stream).

#include "quarnLib/conn/AETitles.h"
#include "quarnLib/conn/rpc/Heartbeat.h"
#include "quarnLib/conn/rpc/HL7OutboundMessage.h"
#include "quarnLib/conn/rpc/RoutedInstance.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/memory/Data.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/net/QueryParams.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <vector>

namespace quarn::file {
class Stream;
}

namespace quarn::conn {

class Options;

/// The limits of the free-text and sized replies.
inline constexpr std::uint64_t externalRoutingReplyLimit = 512000;
inline constexpr std::uint64_t heartbeatReplyLimit = 20480;
inline constexpr std::uint64_t outboundHL7LimitPerMessage = 41943040;
/// A sized JSON reply larger than this is refused before anything is allocated.
inline constexpr std::uint64_t jsonReplyLimit = std::uint64_t{64} << 20;

class Connection {
public:
    /// Stores the options (which must outlive the connection) and the timeouts;
    /// opens nothing.
    Connection(const Options& options, net::Timeouts timeouts) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    /// Closes the stream, if any, without a graceful TLS shutdown.
    virtual ~Connection();

    // --- The conversation ------------------------------------------------------

    /// TCP connect, "!COMMAND" answered "OK", and the TLS handshake with the CA
    /// context, made max(1, handshakeAttempts) times. Each failure is logged at
    /// Warn ("Handshake failed" and the error) and followed by a wait of the
    /// retry delay (also after the last attempt); a stop request during the wait
    /// throws StopRequested "Handshake cancelled". After the last attempt its
    /// Error is thrown (ConnNo, empty message, for a refusal).
    virtual void handshake();
    /// The device token: a view of the options' token.
    virtual string::StrView identity() const noexcept;
    /// Writes every byte through the stream (plain or TLS as it currently is).
    virtual void write(string::StrView text);
    virtual void write(memory::View<const unsigned char> bytes);

    /// The TCP connect alone; throws the connect's Error.
    void connect();
    /// Reads exactly as many bytes as `expected` and compares them: "NO" where
    /// "OK" was expected throws ConnNo (empty message); other bytes throw
    /// ConnProtocol "Expected <expected> received <received>". `where` marks the
    /// record and the Errors.
    void readExpect(memory::View<const unsigned char> expected,
                    std::source_location where = std::source_location::current());
    void readExpect(string::StrView expected, std::source_location where = std::source_location::current());
    /// Reads exactly `n` bytes, as bytes, text, or (nlohmann::json) parsed JSON.
    /// 0 reads nothing. The buffer is allocated whole: callers bound `n`.
    template <class T>
    T readFull(std::uint64_t n, std::source_location where = std::source_location::current());
    /// Reads until the server ends its session and returns everything received,
    /// valid until the next read-to-end or the connection's end. A reply longer
    /// than `limit` throws ReadLimitExceeded; exactly `limit` bytes pass.
    memory::View<const unsigned char> readAll(std::uint64_t limit);
    /// readAll, then the registration reply's text conversion.
    rpc::Heartbeat readHeartbeat(std::uint64_t limit);
    /// "OK|" and a decimal size of at most 20 digits up to the end of the
    /// session, then switchToPSK; returns the size. Other bytes throw ConnProtocol
    /// "Expected 'OK|' received <3 bytes>"; more than 20 size bytes
    /// ReadLimitExceeded; a text that is no number the conversion's Error.
    util::Size readOkAndResponseSize();
    /// Ends the TLS session gracefully and runs a pre-shared-key handshake on the
    /// same socket. Without a PSK context it throws NotInitialized "TLS PSK
    /// context was not setup" before anything changes on the wire.
    void switchToPSK();

    /// Source and target of io::copy: one read of the stream, a write of all.
    memory::View<unsigned char> __ioRead(memory::View<unsigned char> buffer);
    void __ioWrite(memory::View<const unsigned char> bytes);

    // --- The requests ---------------------------------------------------------

    /// Uploads the rest of `file` (from its position; measured once, exactly that
    /// many bytes sent) under `name` (".dcm" is appended), with the peer's
    /// address and the AE titles (`called` first). ConnNo: the cloud refused the
    /// instance. A file that ends early throws EndOfFile.
    void sendDICOM(file::Stream& file, string::StrView name, AETitles titles, string::StrView peerAddress);
    /// Uploads a document with its description (compact JSON, keys in order,
    /// every "|" written as \u007c); peer "127.0.0.1", both titles "Export".
    void sendNonDICOM(file::Stream& file, const nlohmann::json& description);
    /// The next instance to forward, or nothing ("0|title|NONE").
    std::optional<rpc::ExternalRoutedInstance> checkExternalRouting();
    /// Up to `wanted` instances for the downlink folder.
    std::vector<rpc::DownlinkRoutedInstance> checkDownlinkRoutings(std::uint64_t wanted);
    /// Streams the instance's file into `file` and flushes it; returns its size.
    /// A short body throws EndOfFile; the partial file is the caller's.
    util::Size fetchDICOM(const rpc::RoutedInstance& instance, file::Stream& file);
    void confirmRouting(const rpc::RoutedInstance& instance);
    /// `reason` is sent with "|" and control characters turned into blanks.
    void failedRouting(const rpc::RoutedInstance& instance, string::StrView reason);
    /// The studies received since `since`, cut to whole seconds.
    std::vector<nlohmann::json> getStudiesSince(std::chrono::system_clock::time_point since);
    /// Runs a worklist query ("key=value" pairs joined by "&", each value
    /// percent-encoded by the caller), sent as it is. A query holding a "|" or a
    /// control character is refused (InvalidParam) and nothing is sent.
    std::vector<nlohmann::json> searchWorklist(string::StrView query);
    /// Whether the cloud accepts a C-ECHO (returns) or not (throws).
    void checkCECHO(AETitles titles);
    /// Uploads an inbound HL7 message in the certificate session.
    void sendInboundHL7(memory::View<const unsigned char> message, string::StrView name);
    void sendInboundHL7(file::Stream& file, string::StrView name);
    /// Up to `wanted` outbound HL7 messages; an empty reply gives none.
    std::vector<rpc::HL7OutboundMessage> checkOutboundHL7(std::uint16_t wanted);
    void confirmOutboundHL7(const rpc::HL7OutboundMessage& message);
    /// Registers the device; "version", "fqdn" (the token) and "os" replace any
    /// value the caller gave.
    rpc::Heartbeat heartbeat(net::QueryParams params);
    /// How long connect and "!COMMAND" answered "OK" take; never throws.
    ErrorOr<time::Duration> checkNetwork() noexcept;

private:
    /// handshake() for a request: a refusal becomes ConnectFailed.
    void requestHandshake();
    net::Stream& stream();
    template <class Body>
    void upload(string::StrView line, Body& body, std::uint64_t size, bool viaPSK);
    std::vector<nlohmann::json> sizedJsonList(string::StrView line, const char* member, bool checkedAccess);

    const Options* options_;
    ErrorOr<net::Stream> stream_;
    net::Timeouts timeouts_;
    std::optional<net::BufferedStream> reader_;
};

extern template memory::Data<unsigned char> Connection::readFull(std::uint64_t, std::source_location);
extern template string::Str Connection::readFull(std::uint64_t, std::source_location);
extern template nlohmann::json Connection::readFull(std::uint64_t, std::source_location);

} // namespace quarn::conn
