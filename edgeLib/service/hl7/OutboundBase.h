#pragma once
// edge::service::hl7::OutboundBase: what the two outbound HL7 services share, the
// folder service "hl7-outbound" (Outbound) and the MLLP client "hl7-outbound-tcp"
// (OutboundTCP).
//
//   class Outbound final : public OutboundBase<edge::Config::Services::HL7Outbound> {
//       quarn::time::Duration handleItem(const Message& message) override;   // deliver, then confirm()
//       void onSuccessfulHandling(const Message&, quarn::time::Duration) noexcept override;
//   };
//
// A thin layer over the cloud-polling template (PeriodicChecker): each check asks
// the cloud for up to `num_messages_batch_request` messages; the derived service
// delivers each one and then calls `confirm`, which tells the cloud that the
// message arrived. Delivery is at least once: a message whose confirmation fails
// is delivered again at its next attempt. A message that fails `max_attempts`
// times is dropped here with a Warn record and nothing is said to the cloud (its
// protocol has no verb for it), so a later poll may hand it out again.
//
// A message whose id could not go back on the confirmation line (a "|" or a
// control character) is refused as soon as it is fetched and never delivered
// (see PeriodicChecker); nothing can be said to the cloud about it.
//
// `num_messages_batch_request` travels as 16 bits: a value above 65535 fails the
// poll with InvalidParam naming the key, and nothing is asked of the cloud.
//
// Every record is on the topic HL7Outbound.

#include "edgeLib/Config.h"
#include "edgeLib/service/PeriodicChecker.h"
#include "quarnLib/conn/rpc/HL7OutboundMessage.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <vector>

namespace edge::service::hl7 {

/// The keys of one outbound section that the template does not read itself.
template <class Cfg>
struct OutboundSettings;

template <>
struct OutboundSettings<Config::Services::HL7Outbound> {
    static constexpr auto& numMessagesBatchRequest = config::hl7Outbound::numMessagesBatchRequest;
};

template <>
struct OutboundSettings<Config::Services::HL7OutboundTCP> {
    static constexpr auto& numMessagesBatchRequest = config::hl7OutboundTcp::numMessagesBatchRequest;
};

namespace internal {

/// The count one poll asks for: `configured` when it fits in 16 bits; otherwise
/// throws InvalidParam naming `keyPath`, the value and the ceiling.
std::uint16_t outboundBatchSize(std::uint32_t configured, const quarn::string::Str& keyPath);

/// One poll of the cloud for at most `wanted` messages, on a connection of its own.
std::vector<quarn::conn::rpc::HL7OutboundMessage> fetchOutboundHL7(std::uint16_t wanted);

/// Throws InvalidParam when the id of `message` could not stand in the
/// confirmation's request line.
void checkOutboundId(const quarn::conn::rpc::HL7OutboundMessage& message);

/// Tells the cloud that `message` was delivered, on a connection of its own; throws on failure.
void confirmOutboundHL7(const quarn::conn::rpc::HL7OutboundMessage& message);

/// The records of a failed delivery: "Failed to handle message {} due to {}"
/// (topic only) while the message is tried again, Warn "Removing message {} after
/// {} failed attempts, due to {}" when it is given up.
void logOutboundFailure(const quarn::conn::rpc::HL7OutboundMessage& message, const quarn::Error& error,
                        std::uint64_t attempts, bool final) noexcept;

} // namespace internal

template <class Cfg>
class OutboundBase : public PeriodicChecker<Cfg, quarn::log::Topic::HL7Outbound, quarn::conn::rpc::HL7OutboundMessage> {
public:
    using Message = quarn::conn::rpc::HL7OutboundMessage;
    using Checker = PeriodicChecker<Cfg, quarn::log::Topic::HL7Outbound, Message>;
    using Checker::Checker;

protected:
    /// One poll: the messages the cloud holds for the site, at most
    /// `num_messages_batch_request` of them. Throws on failure.
    std::vector<Message> fetchItems() override {
        const auto& key = OutboundSettings<Cfg>::numMessagesBatchRequest;
        return internal::fetchOutboundHL7(internal::outboundBatchSize(*key, key.path()));
    }

    /// A message that could never be confirmed is never delivered.
    void checkItem(const Message& message) override { internal::checkOutboundId(message); }

    /// Records the failure; nothing goes to the cloud.
    void onFailedHandling(const Message& message, quarn::Error error, std::uint64_t attempts,
                          bool final) noexcept override {
        internal::logOutboundFailure(message, error, attempts, final);
    }

    /// Confirms a delivered message to the cloud; throws on failure, which fails
    /// the delivery attempt.
    virtual void confirm(const Message& message) { internal::confirmOutboundHL7(message); }
};

} // namespace edge::service::hl7
