/*
 * Delivers cloud messages to one MLLP peer over a connection kept between messages. handleItem
 * runs send and then confirm, so whatever send throws leaves the message unconfirmed. send has two
 * phases: writing the frame and reading an answer, which is tried again after a failure, and
 * judging that answer, which is not. connection_, reader_ and sentIds_ belong together: connect
 * and disconnect replace or drop them as one. Nothing here locks them, so the code relies on a
 * single worker.
 */
#include "edgeLib/service/hl7/OutboundTCP.h"

#include "edgeLib/hl7/Message.h"
#include "edgeLib/hl7/mllp.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/string/render.h"

#include <fmt/compile.h>

#include <chrono>
#include <exception>
#include <utility>

namespace edge::service::hl7 {

namespace {

using quarn::log::Level;
using quarn::log::Topic;
using quarn::string::Str;
using quarn::string::StrView;
using edge::service::internal::logChecker;

/// Tries of one delivery attempt: the second one on a new connection.
constexpr std::uint64_t outboundSendTries = 2;

/// The display form of `message` (segments joined by the two characters "\r").
Str outboundDisplay(const edge::hl7::Message& message) noexcept { return quarn::toStringNoFatality(message); }

} // namespace

OutboundTCP::OutboundTCP() : OutboundBase("hl7-outbound-tcp") {}

OutboundTCP::~OutboundTCP() {
    // The template's stop alone: a running delivery ends before the connection goes.
    OutboundBase::deinit();
    // Must follow the stop above, since a delivery still running would be using the connection and
    // its reader.
    disconnect();
}

Str OutboundTCP::peerUri() {
    return Str(*config::hl7OutboundTcp::address) + ":" + std::to_string(*config::hl7OutboundTcp::port);
}

void OutboundTCP::init() {
    // Built outside the try, so an unset address or port ends init here instead of being logged as
    // a failed connection test.
    const Str uri = peerUri();
    logChecker(std::pair(Level::Info, Topic::HL7Outbound), "Initializing", "uri", uri);
    try {
        // The connection is not closed after the test: it stays in connection_ and the first send
        // can use it.
        connect();
        logChecker(std::pair(Level::Info, Topic::HL7Outbound), "Successfully established a test connection", "uri",
                   uri);
    } catch (const std::exception& e) {
        logChecker(std::pair(Level::Warn, Topic::HL7Outbound), "Failed connection test", "uri", uri, "err", e);
    }
    // Polling starts last because connect changes the connection state without a lock; started
    // earlier, the worker could be sending at the same time.
    OutboundBase::init();
}

void OutboundTCP::deinit() noexcept {
    if (quarn::log::isEnabled(Topic::HL7Outbound)) {
        Str uri;
        // peerUri throws when a setting is unset, and an exception leaving this noexcept method
        // would end the process.
        try {
            uri = peerUri();
        } catch (const std::exception&) {
            // No peer configured: the record goes without it.
        }
        logChecker(Topic::HL7Outbound, "Shutting down", "uri", uri);
    }
    // A held connection stays open here; the destructor closes it, or connect does when init runs
    // again.
    OutboundBase::deinit();
}

void OutboundTCP::connect() {
    // Dropping the old connection first means that a failure further down leaves connection_
    // empty, never a stale stream.
    disconnect();
    const quarn::net::Timeouts timeouts = *quarn::fromConf<quarn::net::Timeouts>();
    auto connected = quarn::net::Stream::connect(*config::hl7OutboundTcp::address, *config::hl7OutboundTcp::port,
                                                 timeouts);
    if (!connected.hasValue()) throw quarn::Error(connected.error());
    connection_.emplace(std::move(connected).value());
}

void OutboundTCP::disconnect() noexcept {
    // The reader works over *connection_, so it goes before the stream does. With nothing held
    // every step here does nothing, so repeated calls are harmless.
    reader_.reset();
    sentIds_.clear();
    if (connection_) connection_->close(false);
    connection_.reset();
}

void OutboundTCP::send(const Message& message) {
    // The control id first: a message without one is never written to the peer.
    const auto parsed = quarn::fromStringChecked<edge::hl7::Message>(StrView(message.outbound_message));
    const edge::hl7::Message& hl7 = *parsed;
    const Str controlId(*hl7.getField("MSH", 10));
    logChecker(Topic::HL7Outbound, "Handling raw HL7 message", "msg", outboundDisplay(hl7), "MSH.10", controlId, "id",
               message.id);

    Str ackText;
    // Left only by the break after an answer or by the rethrow on the second try. For example, a
    // kept connection the peer has closed fails the check in try 1, is dropped, and try 2 connects
    // and sends. When readAck is what failed, the frame was already written, so the peer may
    // receive the same message twice.
    for (std::uint64_t attempt = 1;; ++attempt) {
        try {
            logChecker(Topic::HL7Outbound, "Starting send of HL7 message", "attempt", attempt, "max",
                       outboundSendTries);
            if (connection_) {
                checkNothingWaiting();
                // A late acknowledgement for an earlier message with this control id
                // could still come on the kept connection, after the check above.
                if (sentIds_.contains(controlId) || sentIds_.size() >= sentIdLimit) connect();
            } else {
                connect();
            }
            // Recorded after any connect, because connect clears the set. With 4096 ids held, the
            // next message reconnects and leaves the set holding just its own id.
            sentIds_.insert(controlId);
            edge::hl7::mllp::writeFrame(*connection_, StrView(message.outbound_message)).throwIfError();
            logChecker(Topic::HL7Outbound, "Sent HL7 message", "attempt", attempt, "max", outboundSendTries);
            ackText = readAck();
            break;
        } catch (const std::exception& e) {
            logChecker(Topic::HL7Outbound, "Failed to send HL7 message", "attempt", attempt, "max", outboundSendTries,
                       "err", e);
            disconnect();
            if (attempt >= outboundSendTries) throw;
        }
    }

    // Runs at most twice. CA then AA returns; CA then CA throws, because committed is already true
    // and the second CA fails the "AA" test.
    for (bool committed = false;;) {
        const auto ackParsed = quarn::fromStringChecked<edge::hl7::Message>(StrView(ackText));
        const edge::hl7::Message& ack = *ackParsed;
        logChecker(Topic::HL7Outbound, "Received ACK message", "ack", outboundDisplay(ack));
        const auto code = ack.getField("MSA", 1);
        const auto acknowledged = ack.getField("MSA", 2);
        // An acknowledgement that cannot be read, or one for another message, puts
        // the connection out of step with the messages sent on it: it is dropped,
        // and the next message goes on a new one.
        if (!code.hasValue() || !acknowledged.hasValue()) {
            disconnect();
            throw quarn::Error(!code.hasValue() ? code.error() : acknowledged.error());
        }
        const bool forThisMessage = *acknowledged == controlId;
        // Done before the code is judged, so an answer for another id costs the connection whether
        // it accepts or refuses. The fields compared below come from ackText, a copy that outlives
        // the reader.
        if (!forThisMessage) disconnect();
        if (*code == "CA" && forThisMessage && !committed) {
            // The peer has committed the message to its store; the answer of its
            // application follows in a frame of its own.
            committed = true;
            // A failure here is thrown without a second try: the peer has already committed the
            // message, and the sending loop is over.
            try {
                ackText = readAck();
            } catch (const std::exception&) {
                disconnect();
                throw;
            }
            // code and acknowledged still describe the commit, so the new text has to be parsed
            // from the top.
            continue;
        }
        // The code is tested before the id, so an AE for another message is reported by its code,
        // not as a mismatch.
        if (*code != "AA")
            throw quarn::makeError(quarn::error::Code::InvalidResponse,
                                   quarn::string::format(FMT_COMPILE("ACK message has ackCode='{}'"), *code));
        if (!forThisMessage)
            throw quarn::makeError(
                quarn::error::Code::InvalidResponse,
                quarn::string::format(FMT_COMPILE("ACK message is for message control id='{}' expected='{}'"),
                                      *acknowledged, controlId));
        logChecker(std::pair(Level::Debug, Topic::HL7Outbound), "ACK message control id matches", "id",
                   Str(*acknowledged));
        return;
    }
}

Str OutboundTCP::readAck() {
    // disconnect resets the reader, so the first read on each new connection builds one over the
    // new stream.
    if (!reader_) reader_.emplace(*connection_, ackLimit, 4096);
    auto frame = edge::hl7::mllp::readFrame(*reader_);
    if (!frame.hasValue()) throw quarn::Error(frame.error());
    // Copied out, because the frame lies in the reader's buffer, which the next read reuses and
    // disconnect destroys.
    return Str(edge::hl7::mllp::asText(*frame));
}

void OutboundTCP::checkNothingWaiting() {
    // Bytes the reader has already taken in no longer show on the socket, so both places are
    // checked. Before the first acknowledgement there is no reader and the count is 0.
    const std::uint64_t buffered = reader_ ? reader_->unread().size() : 0;
    if (buffered > 0)
        throw quarn::makeError(quarn::error::Code::InvalidResponse,
                               quarn::string::format(FMT_COMPILE("{} unread bytes wait on the connection"), buffered));
    // Needs a held connection; send calls this method only when there is one.
    quarn::ErrorOr<bool> readable = connection_->socket().readableNow();
    if (!readable.hasValue()) throw std::move(readable).error();
    if (!*readable) return;
    throw quarn::makeError(quarn::error::Code::InvalidResponse,
                           "Unread bytes wait on the connection, or the peer has closed it");
}

quarn::time::Duration OutboundTCP::handleItem(const Message& message) {
    logChecker(Topic::HL7Outbound, "Handling message", "id", message.id);
    const auto start = std::chrono::steady_clock::now();
    send(message);
    // If this throws, the peer already has the message. The next attempt sends it again, and since
    // its control id is still in sentIds_, a connection kept until then is replaced first.
    confirm(message);
    return quarn::time::Duration(std::chrono::steady_clock::now() - start);
}

void OutboundTCP::onSuccessfulHandling(const Message& message, quarn::time::Duration duration) noexcept {
    logChecker(std::pair(Level::Info, Topic::HL7Outbound), "Successfully retrieved message", "id", message.id,
               "duration", duration);
}

} // namespace edge::service::hl7
