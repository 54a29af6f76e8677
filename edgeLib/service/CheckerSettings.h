#pragma once
// edge::service::CheckerSettings: the keys a cloud-polling service reads from its
// configuration section, one specialisation per section.
//
//   using S = CheckerSettings<edge::Config::Services::DownlinkRouting>;
//   quarn::time::Duration d = S::minCheckInterval();
//
// Every function reads its key at the call, so a changed value applies at the
// next read. `threads` is the section's `routing_threads` or `message_threads`,
// `threadsField` its field (for the key's name in errors).

#include "edgeLib/Config.h"

#include <cstdint>

namespace edge::service {

/// Specialised for the sections of the polling services below; a section without
/// a specialisation does not compile.
template <class ConfigStruct>
struct CheckerSettings;

/// Most items a polling service works on at once (its `routing_threads` or
/// `message_threads`): the count sizes a thread pool, one more than it, and a
/// value near 2^64 would wrap.
inline constexpr std::uint64_t kMaxCheckerThreads = 4096;

namespace internal {

/// The readers over one section's field objects (they live in edge::config).
template <auto& minCheck, auto& maxCheck, auto& retryInterval, auto& attempts, auto& threadKey>
struct CheckerSettingsOf {
    static quarn::time::Duration minCheckInterval() { return *minCheck; }
    static quarn::time::Duration maxCheckInterval() { return *maxCheck; }
    static quarn::time::Duration localRetryInterval() { return *retryInterval; }
    static std::uint32_t maxAttempts() { return *attempts; }
    static std::uint64_t threads() { return *threadKey; }
    static const auto& threadsField() { return threadKey; }
};

} // namespace internal

template <>
struct CheckerSettings<Config::Services::DicomExternalRouting>
    : internal::CheckerSettingsOf<config::dicomExtRouting::minCheckInterval, config::dicomExtRouting::maxCheckInterval,
                                  config::dicomExtRouting::localRetryInterval, config::dicomExtRouting::maxAttempts,
                                  config::dicomExtRouting::routingThreads> {};

template <>
struct CheckerSettings<Config::Services::DownlinkRouting>
    : internal::CheckerSettingsOf<config::downlink::minCheckInterval, config::downlink::maxCheckInterval,
                                  config::downlink::localRetryInterval, config::downlink::maxAttempts,
                                  config::downlink::routingThreads> {};

template <>
struct CheckerSettings<Config::Services::HL7Outbound>
    : internal::CheckerSettingsOf<config::hl7Outbound::minCheckInterval, config::hl7Outbound::maxCheckInterval,
                                  config::hl7Outbound::localRetryInterval, config::hl7Outbound::maxAttempts,
                                  config::hl7Outbound::messageThreads> {};

template <>
struct CheckerSettings<Config::Services::HL7OutboundTCP>
    : internal::CheckerSettingsOf<config::hl7OutboundTcp::minCheckInterval, config::hl7OutboundTcp::maxCheckInterval,
                                  config::hl7OutboundTcp::localRetryInterval, config::hl7OutboundTcp::maxAttempts,
                                  config::hl7OutboundTcp::messageThreads> {};

} // namespace edge::service
