#pragma once
// edge::service::hl7::OutboundTCP: the service "hl7-outbound-tcp", which delivers
// the HL7 messages the cloud holds for the site to one HL7 system over MLLP
// (plain TCP to `services.hl7-outbound-tcp.address` and `port`).
//
// One worker sends the messages one at a time over one connection that stays
// open between them. Each message goes in one frame (0x0B, the text unchanged,
// 0x1C 0x0D); the peer's acknowledgement must accept it (MSA-1 "AA") and name the
// message's own control id (MSA-2 equal to the sent MSH-10 byte for byte). Only
// then is the message confirmed to the cloud (see OutboundBase for retries and
// giving up).
//
// A message without a readable MSH-10 is never written to the peer. A connect,
// write or read failure, an acknowledgement frame that is malformed or over
// 16 MiB, or a kept connection on which bytes already wait (an acknowledgement
// nobody asked for) or which the peer has closed, drops the connection and is
// retried once, at once, on a new one; the second failure fails the attempt.
// A message whose control id was already sent on the kept connection goes on a
// new one: an acknowledgement for the earlier message that arrives only after
// that check would otherwise be read as this message's own. The control ids
// sent on a connection are remembered until it ends; after sentIdLimit of them
// the next message also starts a new connection, which bounds what is kept.
// An acknowledgement without a readable MSA-1 and MSA-2, or one for another
// control id, fails the attempt and drops the connection, which is out of step
// with the messages sent on it; the next message connects afresh. A negative
// acknowledgement for this message (AE, AR, CE, CR) fails the attempt and keeps
// the connection. A commit acknowledgement (CA) for this message is followed
// by the application's answer in the next frame, which is judged in its place.
// The network time-outs (`net.timeouts`) are read at each connect; the read
// time-out bounds the wait for each acknowledgement frame.
//
// `init` tries a first connection; a peer that cannot be reached then is logged
// (Warn "Failed connection test") and does not stop the service.

#include "edgeLib/service/hl7/OutboundBase.h"
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace edge::service::hl7 {

class OutboundTCP final : public OutboundBase<Config::Services::HL7OutboundTCP> {
public:
    /// The service "hl7-outbound-tcp"; connects nowhere yet.
    OutboundTCP();
    /// Stops polling and the delivery, then closes a held connection.
    ~OutboundTCP() override;

    /// Logs the peer, tries the test connection (its failure is only logged) and
    /// starts polling. Throws when `address` or `port` is unset.
    void init() override;
    void deinit() noexcept override;

    /// Delivers one message and checks its acknowledgement; throws on failure.
    void send(const Message& message);

    /// The largest acknowledgement frame read.
    static constexpr std::uint64_t ackLimit = std::uint64_t{16} << 20;
    /// The most control ids remembered for one connection.
    static constexpr std::uint64_t sentIdLimit = 4096;

protected:
    /// Sends and confirms one message; the time both took.
    quarn::time::Duration handleItem(const Message& message) override;
    /// Info "Successfully retrieved message" with the id and the duration.
    void onSuccessfulHandling(const Message& message, quarn::time::Duration duration) noexcept override;
    /// One message at a time.
    std::uint64_t threadCount() override { return 1; }

private:
    /// "<address>:<port>" of the peer, as the records name it.
    static quarn::string::Str peerUri();
    /// Replaces the held connection by a new one; throws the connect's Error.
    void connect();
    /// Drops the reader and the control ids sent, and closes the held connection.
    void disconnect() noexcept;
    /// The next acknowledgement frame's text from the held connection (the
    /// reader made on first use); a read failure is thrown.
    quarn::string::Str readAck();
    /// Before a send on the kept connection: throws when bytes wait on it (in the
    /// reader or the socket), or the peer has closed it.
    void checkNothingWaiting();

    /// The connection to the peer, when one is held. Touched only by the one
    /// worker (and by init before polling starts).
    std::optional<quarn::net::Stream> connection_;
    /// The acknowledgement reader over connection_, made on first use and kept
    /// with it, so that bytes after one acknowledgement stay for the next.
    std::optional<quarn::net::BufferedStream> reader_;
    /// The control ids of the messages sent on connection_, forgotten when it ends.
    std::unordered_set<quarn::string::Str> sentIds_;
};

} // namespace edge::service::hl7
