/*
 * Carries the cloud side of an outbound service as free functions, so the OutboundBase template
 * only forwards to them. A poll computes its batch size before it fetches, so a setting that is
 * too large throws before a connection is opened. The id check comes before delivery and the
 * confirmation after it. The functions share no state, and failures leave them as exceptions,
 * except in the noexcept logging.
 */
#include "edgeLib/service/hl7/OutboundBase.h"

#include "quarnLib/conn/Connection.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/requestLine.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/Timeouts.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"

#include <fmt/compile.h>

#include <limits>
#include <source_location>
#include <utility>

namespace edge::service::hl7::internal {

namespace {

/// One conversation with the cloud, with the time-outs configured now.
quarn::conn::Connection outboundConnection() {
    return quarn::conn::Connection(quarn::conn::defaultOptions(), *quarn::fromConf<quarn::net::Timeouts>());
}

} // namespace

std::uint16_t outboundBatchSize(std::uint32_t configured, const quarn::string::Str& keyPath) {
    constexpr std::uint32_t ceiling = std::numeric_limits<std::uint16_t>::max();
    if (configured > ceiling)
        throw quarn::makeError(quarn::error::Code::InvalidParam,
                               quarn::toMessage("Setting", keyPath, "is", configured,
                                                "but a poll can ask for at most", ceiling, "messages"));
    // The cast loses nothing: 65535 passes unchanged, while 65536, which a bare cast would turn
    // into 0, has thrown above.
    return static_cast<std::uint16_t>(configured);
}

std::vector<quarn::conn::rpc::HL7OutboundMessage> fetchOutboundHL7(std::uint16_t wanted) {
    return outboundConnection().checkOutboundHL7(wanted);
}

void checkOutboundId(const quarn::conn::rpc::HL7OutboundMessage& message) {
    // Called for its check alone; the returned value is dropped and a refusal arrives as an
    // exception.
    static_cast<void>(quarn::conn::lineValue("outbound message id", message.id));
}

void confirmOutboundHL7(const quarn::conn::rpc::HL7OutboundMessage& message) {
    outboundConnection().confirmOutboundHL7(message);
}

void logOutboundFailure(const quarn::conn::rpc::HL7OutboundMessage& message, const quarn::Error& error,
                        std::uint64_t attempts, bool final) noexcept {
    using quarn::log::Level;
    using quarn::log::Topic;
    const auto here = std::source_location::current();
    // Only the record for giving up carries the attempt count.
    if (final) {
        QUARN_LOG(std::pair(Level::Warn, Topic::HL7Outbound),
                  quarn::string::formatLocationNoFatality(
                      FMT_COMPILE("Removing message {} after {} failed attempts, due to {}"), here, message.id,
                      attempts, error));
    } else {
        QUARN_LOG(Topic::HL7Outbound,
                  quarn::string::formatLocationNoFatality(FMT_COMPILE("Failed to handle message {} due to {}"), here,
                                                          message.id, error));
    }
}

} // namespace edge::service::hl7::internal
