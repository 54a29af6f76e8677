#pragma once
// edge::service::hl7::InboundTCP: the service "hl7-inbound-tcp", an MLLP listener
// for HL7 senders on the site. Each connection runs as one task on the pool
// "HL7-tcp-tasks" for its whole life; each MLLP frame on it is forwarded
// unchanged to the cloud service (one cloud connection per message, source name
// "tcp") and answered with an ACK: AA when the cloud took it, AE when its MSH-10
// cannot be read or forwarding failed, AR when its MSH-10 is empty and one is
// required. After an AE or AR the connection is closed; after an AA the next
// frame is read. Nothing is kept locally: a message that was not taken stays
// with its sender.
//
// Settings (section services.hl7-inbound-tcp, read at their point of use): port,
// max_file_size (the reader holds at most one frame of that size plus 1 KiB, so
// a long connection is never cut by the total it carried), server_threads (at
// most 4096, checked by init), max_accept_delay, max_frame_time (a frame must
// arrive whole within it from its first byte, else the connection is closed, so
// that senders trickling bytes cannot hold every worker), sending_app,
// sending_facility, receiving_app, receiving_facility (both empty unless set),
// require_message_control_id.

#include "edgeLib/hl7/types.h"
#include "edgeLib/service/Instance.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quarn::async {
class TaskManager;
}
namespace quarn::net {
class BufferedStream;
class Server;
class Stream;
} // namespace quarn::net

namespace edge::service::hl7 {

/// The most connections the listener serves at once (`server_threads`): the
/// count sizes a thread pool, two more than it, and a value near 2^64 would wrap.
inline constexpr std::uint64_t kMaxInboundTcpServerThreads = 4096;

class InboundTCP : public Instance {
public:
    explicit InboundTCP(quarn::string::Str name = "hl7-inbound-tcp");
    /// Tears down what is left, as deinit does, without its record.
    ~InboundTCP() override;

    /// Logs "Initializing at uri=0.0.0.0:<port>", starts the connection pool and
    /// then the server "HL7-tcp" on every interface (connect 120 s, read and
    /// write 60 s per connection). Throws when the port is unset or cannot be
    /// listened on, and, before anything starts, when `server_threads` is above
    /// kMaxInboundTcpServerThreads (InvalidParam naming the key).
    void init() override;
    /// Stops accepting, then ends the connection tasks (a read in progress ends
    /// at once). init may run again afterwards.
    void deinit() noexcept override;

    /// The port the server listens on (0 before init); for tests that let the
    /// system pick one.
    std::uint16_t localPort() const noexcept;

    /// The ACK text of `code` for `controlId` (MSA-2 empty when absent), with
    /// MSH-3 to MSH-6 from the settings. Throws when a setting cannot be read.
    static quarn::string::Str createACK(edge::hl7::AckCode code, std::optional<quarn::string::StrView> controlId);

    /// One frame's message bytes from `reader` over `stream` (a view into its
    /// buffer, valid until its next read), or nothing when the peer has closed
    /// (before or within a frame; logged "Done handling connection"). Any other
    /// failure is thrown: a first byte other than 0x0B, a frame beyond the
    /// reader's limit, a frame not whole within max_frame_time of its first
    /// byte, the read time-out, a network error.
    static std::optional<quarn::memory::View<const unsigned char>>
    getRawHL7Message(quarn::net::BufferedStream& reader, const quarn::net::Stream& stream);

    /// The accept handler: hands the connection to a worker, waiting at most
    /// max_accept_delay for one; else logs "Failure accepting incoming
    /// connection" and closes it unread.
    void onAccept(quarn::net::Stream&& stream) noexcept;

    /// Reads, forwards and acknowledges frames on `stream` until the connection
    /// ends. Throws what ends it abnormally.
    void handleConnection(quarn::net::Stream& stream);

private:
    /// Starts `task` on a free worker, waiting up to max_accept_delay for one.
    quarn::Error startConnectionTask(const std::function<void()>& task) noexcept;

    std::unique_ptr<quarn::net::Server> server_;
    std::unique_ptr<quarn::async::TaskManager> tasks_;
};

} // namespace edge::service::hl7
