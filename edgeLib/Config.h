#pragma once
// edge::Config: the gateway's configuration schema. Every key is one global field
// (quarn::conf::Field) that registers itself under its dotted key path when the
// program starts, beside the library's own keys (quarnLib/Quarn/Config.h), which
// share the document: `net.host` sits in the same "net" object as `net.timeouts.read`.
//
//   std::uint16_t port = *edge::config::dicomScp::port;  // override, document, default
//   edge::config::metaVersion = 2u;                      // into the document, with the change event
//
// A key path is its section's path, ".", and the key; a key may hold a dot itself
// (`services.dicom-scp.associations.threads` nests four deep in config.json). The
// keys of `auth` are secret: filtered in every displayed form and stored protected
// in config.json. A service's keys count only when the document holds at least one
// value in its section.
//
// The fields are defined in Config.cpp, which nothing else needs to refer to: a
// program links edgeLib whole-archive (the `edgeLib` target does so) or the fields
// of its unreferenced object files never register.

#include "edgeLib/service/DownlinkMode.h"
#include "libquarncom/ProcessingMode.h"
#include "quarnLib/conf/Field.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/conf/Section.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"
#include "quarnLib/util/StringLiteral.h"

#include <cstdint>

namespace edge {

/// The sections of the schema; the root has the empty path.
struct Config : quarn::conf::SectionDef<""> {
    struct Auth : quarn::conf::SectionDef<"auth", Config, quarn::conf::Secret> {};
    struct Net : quarn::conf::SectionDef<"net", Config> {};
    struct Dicom : quarn::conf::SectionDef<"dicom", Config> {};
    /// Holds no key of its own: the parent of the service sections, one per service name.
    struct Services : quarn::conf::SectionDef<"services", Config> {
        /// The keys both routing services share, in the section of the service name.
        template <quarn::StringLiteral Service>
        struct RoutingBase : quarn::conf::SectionDef<Service, Services> {};
        struct DicomExternalRouting : RoutingBase<"dicom-extrouting"> {};
        struct DownlinkRouting : RoutingBase<"downlink"> {};

        struct DicomSCP : quarn::conf::SectionDef<"dicom-scp", Services> {
            struct Processing : quarn::conf::SectionDef<"processing", DicomSCP> {};
            struct Upload : quarn::conf::SectionDef<"upload", DicomSCP> {};
        };
        struct DicomDir : quarn::conf::SectionDef<"dicom-dir", Services> {
            struct Pdf : quarn::conf::SectionDef<"pdf", DicomDir> {};
        };
        struct HL7Inbound : quarn::conf::SectionDef<"hl7-inbound", Services> {};
        struct HL7InboundTCP : quarn::conf::SectionDef<"hl7-inbound-tcp", Services> {};

        /// The keys both outbound HL7 services share, in the section of the service name.
        template <quarn::StringLiteral Service>
        struct HL7OutboundBase : quarn::conf::SectionDef<Service, Services> {};
        struct HL7Outbound : HL7OutboundBase<"hl7-outbound"> {};
        struct HL7OutboundTCP : HL7OutboundBase<"hl7-outbound-tcp"> {};
    };

    /// The schema version this program reads (`meta.version`).
    static constexpr std::uint32_t version = 2;

    /// Brings the document loaded into memory up to version 2. Version 1 (which
    /// holds the same keys) logs "Migrating config to version 2" and the display
    /// form of the document at Info, then stores 2 in `meta.version`; a document
    /// without a version reads as 2. config.json itself is never written here.
    /// Unless `meta.version` then reads 2, throws InvalidState "Unsupported meta
    /// version <version>" (an override that pins version 1 included).
    static void migrate();
};

/// The placeholder default of `net.host`: the real endpoint is the deployment's,
/// and a gateway left unconfigured fails visibly (the reserved ".invalid" domain
/// never resolves).
inline constexpr quarn::string::StrView defaultCloudHost = "cloud.ferrow.invalid";

namespace config {

using quarn::conf::Field;
using quarn::file::Path;
using quarn::string::Str;
using quarn::time::Duration;
using quarn::util::Size;

/// Root keys: the service host's resource log period and the schema version.
extern Field<"resource_interval", Duration, Config> resourceInterval;
extern Field<"meta.version", std::uint32_t, Config> metaVersion;

/// auth: the device's identity towards the cloud (secret).
namespace auth {
extern Field<"token", Str, Config::Auth> token;
extern Field<"user", Str, Config::Auth> user;
extern Field<"embedded_type", Str, Config::Auth> embeddedType;
} // namespace auth

/// net: the cloud endpoint and the handshake.
namespace net {
extern Field<"host", Str, Config::Net> host;
extern Field<"port", std::uint16_t, Config::Net> port;
extern Field<"handshake_attempts", std::uint64_t, Config::Net> handshakeAttempts;
extern Field<"handshake_retry_delay", Duration, Config::Net> handshakeRetryDelay;
} // namespace net

/// dicom: the processing mode and the base of the converters' deadline that every
/// processing request carries.
namespace dicom {
extern Field<"processing_mode", quarncom::ProcessingMode, Config::Dicom> processingMode;
extern Field<"converter_time_base", Duration, Config::Dicom> converterTimeBase;
} // namespace dicom

/// services.dicom-scp: the DICOM listener "dicom-scp".
namespace dicomScp {
extern Field<"path", Path, Config::Services::DicomSCP> path;
extern Field<"port", std::uint16_t, Config::Services::DicomSCP> port;
extern Field<"associations.threads", std::uint64_t, Config::Services::DicomSCP> associationsThreads;
extern Field<"associations.max_scan_wait", Duration, Config::Services::DicomSCP> associationsMaxScanWait;
extern Field<"associations.request_timeout", Duration, Config::Services::DicomSCP> associationsRequestTimeout;
extern Field<"associations.idle_timeout", Duration, Config::Services::DicomSCP> associationsIdleTimeout;
extern Field<"associations.keepalive_idle", Duration, Config::Services::DicomSCP> associationsKeepaliveIdle;
extern Field<"associations.keepalive_interval", Duration, Config::Services::DicomSCP> associationsKeepaliveInterval;
extern Field<"queue_limit_weight", Size, Config::Services::DicomSCP> queueLimitWeight;
} // namespace dicomScp

/// services.dicom-scp.processing: the listener's processing stage.
namespace dicomScp::processing {
extern Field<"threads", std::uint64_t, Config::Services::DicomSCP::Processing> threads;
extern Field<"queue_limit_size", std::uint64_t, Config::Services::DicomSCP::Processing> queueLimitSize;
extern Field<"max_wait_enqueue", Duration, Config::Services::DicomSCP::Processing> maxWaitEnqueue;
extern Field<"max_retries", std::uint64_t, Config::Services::DicomSCP::Processing> maxRetries;
extern Field<"retry_interval", Duration, Config::Services::DicomSCP::Processing> retryInterval;
} // namespace dicomScp::processing

/// services.dicom-scp.upload: the listener's upload stage.
namespace dicomScp::upload {
extern Field<"threads", std::uint64_t, Config::Services::DicomSCP::Upload> threads;
extern Field<"queue_limit_size", std::uint64_t, Config::Services::DicomSCP::Upload> queueLimitSize;
extern Field<"max_retries", std::uint64_t, Config::Services::DicomSCP::Upload> maxRetries;
extern Field<"retry_interval", Duration, Config::Services::DicomSCP::Upload> retryInterval;
} // namespace dicomScp::upload

namespace dicomScp {
/// Most items a pipeline stage of the listener works on at once (its `threads`).
inline constexpr std::uint64_t kMaxStageThreads = 4096;
/// Most retries of a failed attempt within one cycle of a stage (its `max_retries`).
inline constexpr std::uint64_t kMaxStageRetries = 1000000;

/// No error when the listener's pipeline stages can work with their settings;
/// else an InvalidParam error naming the first key whose value they cannot:
/// `processing.threads` or `upload.threads` above kMaxStageThreads (the count
/// sizes a thread pool, and a value near 2^64 wraps), `processing.max_retries`
/// or `upload.max_retries` above kMaxStageRetries (a cycle is max_retries + 1
/// attempts), `processing.queue_limit_size` or `upload.queue_limit_size` of 0
/// (nothing could ever be queued) and `queue_limit_weight` of 0 (the same).
quarn::Error checkStageSettings() noexcept;
} // namespace dicomScp

/// services.dicom-dir: the watched DICOM and PDF folder "dicom-dir".
namespace dicomDir {
extern Field<"path", Path, Config::Services::DicomDir> path;
extern Field<"max_file_size", Size, Config::Services::DicomDir> maxFileSize;
extern Field<"file_threads", std::uint64_t, Config::Services::DicomDir> fileThreads;
extern Field<"min_file_interval", Duration, Config::Services::DicomDir> minFileInterval;
extern Field<"max_file_interval", Duration, Config::Services::DicomDir> maxFileInterval;
extern Field<"failsafe_idle_interval", Duration, Config::Services::DicomDir> failsafeIdleInterval;
extern Field<"failsafe_kickback_interval", Duration, Config::Services::DicomDir> failsafeKickbackInterval;
extern Field<"max_dicom_processing_attempts", std::uint32_t, Config::Services::DicomDir> maxDicomProcessingAttempts;
extern Field<"prune_empty_directory_after", Duration, Config::Services::DicomDir> pruneEmptyDirectoryAfter;
} // namespace dicomDir

/// services.dicom-dir.pdf: the PDF reports of the watched folder.
namespace dicomDir::pdf {
extern Field<"min_file_interval", Duration, Config::Services::DicomDir::Pdf> minFileInterval;
extern Field<"max_file_interval", Duration, Config::Services::DicomDir::Pdf> maxFileInterval;
extern Field<"split_token", Str, Config::Services::DicomDir::Pdf> splitToken;
extern Field<"pid_segment", std::uint16_t, Config::Services::DicomDir::Pdf> pidSegment;
extern Field<"studies_look_back_period", Duration, Config::Services::DicomDir::Pdf> studiesLookBackPeriod;
extern Field<"recent_studies_stale_after", Duration, Config::Services::DicomDir::Pdf> recentStudiesStaleAfter;
extern Field<"max_wait", Duration, Config::Services::DicomDir::Pdf> maxWait;
} // namespace dicomDir::pdf

/// services.dicom-extrouting: routing to another DICOM node (the first five keys shared through RoutingBase).
namespace dicomExtRouting {
extern Field<"min_check_interval", Duration, Config::Services::RoutingBase<"dicom-extrouting">> minCheckInterval;
extern Field<"max_check_interval", Duration, Config::Services::RoutingBase<"dicom-extrouting">> maxCheckInterval;
extern Field<"max_attempts", std::uint32_t, Config::Services::RoutingBase<"dicom-extrouting">> maxAttempts;
extern Field<"local_retry_interval", Duration, Config::Services::RoutingBase<"dicom-extrouting">> localRetryInterval;
extern Field<"dest_ae_title_fallback", Str, Config::Services::RoutingBase<"dicom-extrouting">> destAeTitleFallback;
extern Field<"ae_address", Str, Config::Services::DicomExternalRouting> aeAddress;
extern Field<"ae_port", std::uint16_t, Config::Services::DicomExternalRouting> aePort;
extern Field<"ae_title", Str, Config::Services::DicomExternalRouting> aeTitle;
extern Field<"routing_threads", std::uint64_t, Config::Services::DicomExternalRouting> routingThreads;
} // namespace dicomExtRouting

/// services.downlink: routing into a local folder (the first four keys shared through RoutingBase).
namespace downlink {
extern Field<"min_check_interval", Duration, Config::Services::RoutingBase<"downlink">> minCheckInterval;
extern Field<"max_check_interval", Duration, Config::Services::RoutingBase<"downlink">> maxCheckInterval;
extern Field<"max_attempts", std::uint32_t, Config::Services::RoutingBase<"downlink">> maxAttempts;
extern Field<"local_retry_interval", Duration, Config::Services::RoutingBase<"downlink">> localRetryInterval;
extern Field<"path", Path, Config::Services::DownlinkRouting> path;
extern Field<"mode", service::DownlinkMode, Config::Services::DownlinkRouting> mode;
extern Field<"routing_threads", std::uint64_t, Config::Services::DownlinkRouting> routingThreads;
} // namespace downlink

/// services.hl7-inbound: the watched inbound HL7 folder.
namespace hl7Inbound {
extern Field<"path", Path, Config::Services::HL7Inbound> path;
extern Field<"max_file_size", Size, Config::Services::HL7Inbound> maxFileSize;
extern Field<"file_threads", std::uint64_t, Config::Services::HL7Inbound> fileThreads;
extern Field<"min_file_interval", Duration, Config::Services::HL7Inbound> minFileInterval;
extern Field<"max_file_interval", Duration, Config::Services::HL7Inbound> maxFileInterval;
extern Field<"failsafe_idle_interval", Duration, Config::Services::HL7Inbound> failsafeIdleInterval;
extern Field<"failsafe_kickback_interval", Duration, Config::Services::HL7Inbound> failsafeKickbackInterval;
} // namespace hl7Inbound

/// services.hl7-inbound-tcp: the HL7 MLLP listener.
namespace hl7InboundTcp {
extern Field<"port", std::uint16_t, Config::Services::HL7InboundTCP> port;
extern Field<"max_file_size", Size, Config::Services::HL7InboundTCP> maxFileSize;
extern Field<"server_threads", std::uint64_t, Config::Services::HL7InboundTCP> serverThreads;
extern Field<"max_accept_delay", Duration, Config::Services::HL7InboundTCP> maxAcceptDelay;
extern Field<"max_frame_time", Duration, Config::Services::HL7InboundTCP> maxFrameTime;
extern Field<"sending_app", Str, Config::Services::HL7InboundTCP> sendingApp;
extern Field<"sending_facility", Str, Config::Services::HL7InboundTCP> sendingFacility;
extern Field<"receiving_app", Str, Config::Services::HL7InboundTCP> receivingApp;
extern Field<"receiving_facility", Str, Config::Services::HL7InboundTCP> receivingFacility;
extern Field<"require_message_control_id", bool, Config::Services::HL7InboundTCP> requireMessageControlId;
} // namespace hl7InboundTcp

/// services.hl7-outbound: outbound HL7 into a folder (the first six keys shared through HL7OutboundBase).
namespace hl7Outbound {
extern Field<"min_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound">> minCheckInterval;
extern Field<"max_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound">> maxCheckInterval;
extern Field<"max_attempts", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound">> maxAttempts;
extern Field<"num_messages_batch_request", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound">>
    numMessagesBatchRequest;
extern Field<"local_retry_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound">> localRetryInterval;
extern Field<"message_threads", std::uint64_t, Config::Services::HL7OutboundBase<"hl7-outbound">> messageThreads;
extern Field<"path", Path, Config::Services::HL7Outbound> path;
} // namespace hl7Outbound

/// services.hl7-outbound-tcp: outbound HL7 to an MLLP peer (the first six keys shared through HL7OutboundBase).
namespace hl7OutboundTcp {
extern Field<"min_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> minCheckInterval;
extern Field<"max_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> maxCheckInterval;
extern Field<"max_attempts", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> maxAttempts;
extern Field<"num_messages_batch_request", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">>
    numMessagesBatchRequest;
extern Field<"local_retry_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">>
    localRetryInterval;
extern Field<"message_threads", std::uint64_t, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> messageThreads;
extern Field<"address", Str, Config::Services::HL7OutboundTCP> address;
extern Field<"port", std::uint16_t, Config::Services::HL7OutboundTCP> port;
} // namespace hl7OutboundTcp

} // namespace config
} // namespace edge
