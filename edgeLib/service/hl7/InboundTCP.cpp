/*
 * Accepts HL7 messages in MLLP frames over TCP, forwards each to the cloud service and answers it
 * with an ACK. init() starts a worker pool and then the server, which calls onAccept for a new
 * connection; that wraps the stream in a task and waits for a free worker. The worker runs
 * handleConnection, which handles one frame after another until the peer closes or something
 * fails. The accept callback uses tasks_, so the server is taken down before the pool wherever
 * both go.
 */
#include "edgeLib/service/hl7/InboundTCP.h"

#include "edgeLib/Config.h"
#include "edgeLib/hl7/Ack.h"
#include "edgeLib/hl7/Message.h"
#include "edgeLib/hl7/mllp.h"

#include "quarnLib/async/TaskManager.h"
#include "quarnLib/async/currentThread.h"
#include "quarnLib/conn/Connection.h"
#include "quarnLib/conf/checkRange.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/BufferedStream.h"
#include "quarnLib/net/Server.h"
#include "quarnLib/net/Stream.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/toString.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <source_location>

namespace edge::service::hl7 {

namespace {

namespace tcpCfg = edge::config::hl7InboundTcp;
using edge::hl7::AckCode;
using quarn::log::Level;
using quarn::log::Topic;
using quarn::string::Str;
using quarn::string::StrView;

const quarn::log::Selector inboundTopic = Topic::HL7Inbound;
const quarn::log::Selector inboundWarn = std::pair(Level::Warn, Topic::HL7Inbound);
const quarn::log::Selector inboundInfo = std::pair(Level::Info, Topic::HL7Inbound);
const quarn::log::Selector inboundDebug = std::pair(Level::Debug, Topic::HL7Inbound);

constexpr char listenAddress[] = "0.0.0.0";
// Added to the largest message size to give the read buffer's limit, leaving room for more than
// the bare message.
constexpr std::uint64_t frameSlack = 1024;
constexpr std::uint64_t initialReadBuffer = 4096;
constexpr std::uint64_t listenBacklog = 100;
/// How often a connection waiting for a worker asks again.
const quarn::time::Duration acceptStep(std::chrono::milliseconds(20));

/// A record with fields on the inbound topic, built only when it passes.
template <class... Fields>
void logInbound(const quarn::log::Selector& selector, const char* message, const Fields&... fields) noexcept {
    if (!quarn::log::isEnabled(selector)) return;
    if constexpr (sizeof...(Fields) == 0) quarn::log::write(selector, Str(message), {});
    else quarn::log::write(selector, Str(message), quarn::log::makeFields(fields...));
}

/// Writes the framed ACK; a failed write is thrown.
void sendAck(quarn::net::Stream& stream, AckCode code, std::optional<StrView> controlId) {
    // Callers let this exception pass, so a peer that cannot be answered loses its connection: the
    // task made in onAccept catches and logs it.
    const Str ack = InboundTCP::createACK(code, controlId);
    if (quarn::Error e = edge::hl7::mllp::writeFrame(stream, StrView(ack)); e.failed()) throw e;
}

} // namespace

InboundTCP::InboundTCP(Str name) : Instance(std::move(name)) {}

InboundTCP::~InboundTCP() {
    // The server goes first because its callback starts tasks in tasks_.
    server_.reset();
    tasks_.reset();
}

void InboundTCP::init() {
    const std::uint16_t port = *tcpCfg::port;
    QUARN_LOG(inboundInfo, fmt::format("Initializing at uri={}:{}", listenAddress, port));

    // Workers before the server: the server's acceptor hands connections to them.
    // One worker per open connection; the pool has one thread more, which its
    // task executor keeps for itself.
    if (quarn::Error e = quarn::conf::checkRange(tcpCfg::serverThreads, std::uint64_t{0}, kMaxInboundTcpServerThreads))
        throw e;
    const std::uint64_t threads = *tcpCfg::serverThreads;
    // Settings of 0 and 1 both give 2 workers in a pool of 3 threads; a setting of 5 gives 6
    // workers in a pool of 7.
    const std::uint64_t workers = threads < 2 ? 2 : threads + 1;
    server_.reset(); // a server left from an earlier init hands connections to the old workers
    tasks_.reset();
    tasks_ = std::make_unique<quarn::async::TaskManager>(
        "HL7-tcp-tasks",
        quarn::async::ThreadPool::Options{workers + 1, true, quarn::time::Duration(std::chrono::seconds(20))});
    if (quarn::Error e = tasks_->init(); e.failed()) throw e;

    server_ = std::make_unique<quarn::net::Server>(
        "HL7-tcp", quarn::net::Server::Options{listenAddress, port,
                                               quarn::net::Timeouts{std::chrono::seconds(120), std::chrono::seconds(60),
                                                                    std::chrono::seconds(60)}});
    // The callback keeps a bare this, so the server must not outlive the object; the destructor
    // and deinit() both drop it.
    if (quarn::Error e = server_->init([this](quarn::net::Stream&& stream) { onAccept(std::move(stream)); },
                                       listenBacklog);
        e.failed())
        throw e;
}

// Can be called again or without init(): empty pointers are simply reset, and the log line appears
// only when there was a server.
void InboundTCP::deinit() noexcept {
    if (server_) {
        QUARN_LOG(inboundTopic, "Shutting down");
        server_.reset();
    }
    tasks_.reset();
}

std::uint16_t InboundTCP::localPort() const noexcept { return server_ ? server_->localPort() : 0; }

Str InboundTCP::createACK(AckCode code, std::optional<StrView> controlId) {
    const edge::hl7::AckParties parties{*tcpCfg::sendingApp, *tcpCfg::sendingFacility, *tcpCfg::receivingApp,
                                        *tcpCfg::receivingFacility};
    return edge::hl7::ackText(code, controlId, parties);
}

// Has three outcomes: a frame, nothing when the stream ended, or a thrown error for the rest, a
// frame over its time limit included. handleConnection is done with the returned view before it
// asks for the next frame.
std::optional<quarn::memory::View<const unsigned char>>
InboundTCP::getRawHL7Message(quarn::net::BufferedStream& reader, const quarn::net::Stream& stream) {
    auto frame = edge::hl7::mllp::readFrame(reader, stream, *tcpCfg::maxFrameTime);
    if (frame.hasValue()) return *frame;
    const quarn::Error& e = frame.error();
    if (e.is(quarn::error::Code::EndOfFile)) {
        logInbound(inboundTopic, "Done handling connection", "err", e);
        return std::nullopt;
    }
    throw e;
}

void InboundTCP::onAccept(quarn::net::Stream&& stream) noexcept {
    Str peer;
    try {
        // Read before the stream is moved from below; a failure costs only the peer's name in the
        // log.
        peer = stream.remoteAddress();
    } catch (const std::exception&) {
        peer = "<unknown>";
    }
    // std::function needs a copyable callable, so the stream is shared by the task's copies and
    // closes when the last of them is gone.
    auto held = std::make_shared<quarn::net::Stream>(std::move(stream));
    const std::function<void()> task = [this, held, peer] {
        try {
            handleConnection(*held);
        } catch (const std::exception& e) {
            logInbound(inboundWarn, "Failure while handling connection", "err", quarn::Error(e), "peer", peer);
        }
    };
    const quarn::Error started = startConnectionTask(task);
    if (started.failed())
        logInbound(inboundWarn, "Failure accepting incoming connection", "err", started, "peer", peer);
    // A task holds the stream now, or nothing does and it closes here.
}

// Returns no error once a worker has the task. Only TryFail, meaning no free thread, is tried
// again; other errors return at once. The calling thread is held up meanwhile, for about
// maxAcceptDelay at most.
quarn::Error InboundTCP::startConnectionTask(const std::function<void()>& task) noexcept {
    if (!tasks_) return quarn::makeError(quarn::error::Code::NotInitialized, "No connection workers");
    const Str taskName = quarn::toStringDelimiter<'_'>(name, "conn");
    const auto deadline = std::chrono::steady_clock::now() + (*tcpCfg::maxAcceptDelay).chrono();
    // The pool hands out a thread only when one is free at the call, so the wait
    // for one that frees up is made here, in short steps.
    for (;;) {
        // The first try comes before the deadline is looked at, so even a delay of zero gets one
        // attempt.
        quarn::Error started = tasks_->tryStart(taskName, acceptStep, task);
        if (!started.failed() || !started.is(quarn::error::Code::TryFail)) return started;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero() || quarn::async::stopRequested()) return started;
        // Sleeps no longer than the time left: with 5 ms to go it waits 5 ms, not the full 20.
        quarn::async::sleepFor(quarn::time::Duration(std::min<std::chrono::nanoseconds>(left, acceptStep.chrono())));
    }
}

void InboundTCP::handleConnection(quarn::net::Stream& stream) {
    const std::uint64_t maxFrame = (*tcpCfg::maxFileSize).count();
    // Leaves the slack out where adding it would wrap: the largest 64-bit value plus 1024 would
    // come out as a limit of 1023.
    const std::uint64_t limit =
        maxFrame > std::numeric_limits<std::uint64_t>::max() - frameSlack ? maxFrame : maxFrame + frameSlack;
    quarn::net::BufferedStream reader(stream, limit, initialReadBuffer);
    for (;;) {
        const auto raw = getRawHL7Message(reader, stream);
        if (!raw) return;
        const StrView text = edge::hl7::mllp::asText(*raw);
        logInbound(inboundTopic, "Received raw HL7 message", "msg", text);

        const auto message = quarn::fromString<edge::hl7::Message>(text);
        const auto controlId = message.getField("MSH", 10);
        // Without the field there is no id to echo, so the AE goes out without one and the
        // connection ends.
        if (!controlId.hasValue()) {
            logInbound(inboundWarn, "Could not retrieve MSH.10 field", "err", controlId.error());
            sendAck(stream, AckCode::AE, std::nullopt);
            return;
        }
        const StrView id = *controlId;
        // An empty id is refused only when the setting requires one; otherwise the message is
        // forwarded and its ACK carries the empty id.
        if (id.empty() && *tcpCfg::requireMessageControlId) {
            logInbound(inboundWarn, "Empty MSH.10 (message control id)");
            sendAck(stream, AckCode::AR, std::nullopt);
            return;
        }
        logInbound(inboundDebug, "Received HL7 message", "id", id);

        try {
            quarn::conn::Connection connection(quarn::conn::defaultOptions(),
                                               quarn::fromConf<quarn::net::Timeouts>().value());
            // The bytes go on as received; the parsed message serves only to find the control id.
            connection.sendInboundHL7(*raw, "tcp");
        } catch (const std::exception& e) {
            logInbound(inboundWarn, "Failed to forward message", "err", quarn::Error(e));
            // Returning after the AE ends the connection, so frames the peer has already sent
            // behind this one are not read.
            sendAck(stream, AckCode::AE, id);
            return;
        }
        logInbound(inboundDebug, "Forwarded message", "id", id);
        // Sent outside the try block: the cloud already has the message, so a failed write here
        // must not lead to an AE for it.
        sendAck(stream, AckCode::AA, id);
        logInbound(inboundDebug, "Acknowledged message", "id", id);
        logInbound(inboundInfo, "Successfully handled message", "id", id);
    }
}

} // namespace edge::service::hl7
