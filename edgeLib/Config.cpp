/*
 * Defines the configuration keys as global objects, with their help texts and, for many, a
 * default, and adds two routines that judge loaded values. The key objects are constructed during
 * static initialization, so the schema exists before main begins. Once a document is in memory,
 * Config::migrate() settles its schema version through metaVersion, and
 * dicomScp::checkStageSettings() tells whether the DICOM listener's two pipeline stages can run
 * with their values. Both read through the same field objects as the services do, so they judge
 * the resolved value and not the raw document. The nested namespaces mirror the document's
 * sections, which lets names such as path, port and threads recur without clashing.
 */
#include "edgeLib/Config.h"

#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/checkRange.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/toMessage.h"

#include <chrono>
#include <limits>

namespace edge {

// Works in two independent steps: lift version 1, then test what the key reads now. A stored 1
// becomes 2 and returns, a stored 2 returns at once, and 0 or 3 skips the first step and throws.
// Raising Config::version needs a change here too: with version 3, a document at 1 would jump
// straight to 3 and one at 2 would be refused.
void Config::migrate() {
    if (*config::metaVersion == 1) {
        // The display form is only built when the record passes, and before the
        // version changes, so it still shows version 1.
        QUARN_LOG(quarn::log::Level::Info, "Migrating config to version 2", quarn::conf::globalDoc());
        // This stores into the document, while a read looks at an override first. With an override
        // of 1, the key therefore still reads 1 after this line.
        config::metaVersion = version;
    }
    // Reads the key again instead of being an else branch, so a migration that did not take effect
    // is caught here and not mistaken for success.
    if (*config::metaVersion == version)
        return;
    // Reached for every value that is neither current nor migratable. The message carries the
    // value as read now, which after a failed migration is still 1.
    throw quarn::makeError(quarn::error::Code::InvalidState,
                           quarn::toMessage("Unsupported meta version", *config::metaVersion),
                           quarn::log::Level::Fatal);
}

namespace config {

using namespace std::chrono_literals;

// The h, min and s suffixes used for defaults from here on come from the using-directive above,
// which also reaches the namespaces nested in config.
Field<"resource_interval", Duration, Config> resourceInterval{"How often the service will log app resources",
                                                              Duration(1h)};
// The default must stay in step with Config::version. If version became 3 and this stayed 2, a
// document without the key would read 2 and migrate() would throw.
Field<"meta.version", std::uint32_t, Config> metaVersion{"Version of this json document schema", 2u};

namespace auth {
// What makes this key secret is its section type, Config::Auth, which is declared with the Secret
// flag. A key moved to another section loses that protection.
Field<"token", Str, Config::Auth> token{"The ferrow id used to identify/authenticate this client", Str("")};
// No default is passed here, unlike the two neighbouring keys, so a reader has to allow for the
// value being unset.
Field<"user", Str, Config::Auth> user{"Email of subscribed users"};
Field<"embedded_type", Str, Config::Auth> embeddedType{
    "When used as a re-branded/embedded application, the clients name", Str("")};
} // namespace auth

namespace net {
// The default comes from a constexpr constant in the header, so it is already initialized when
// this object is constructed, whatever the order of static initialization.
Field<"host", Str, Config::Net> host{"Target endpoint for all RPCs", Str(defaultCloudHost)};
// The braces make the compiler reject a default that does not fit the type: 443 is accepted, 70000
// would not compile as a 16-bit port.
Field<"port", std::uint16_t, Config::Net> port{"Port for communication to cloud", std::uint16_t{443}};
Field<"handshake_attempts", std::uint64_t, Config::Net> handshakeAttempts{"Number of attempts to handshake with cloud",
                                                                          std::uint64_t{3}};
Field<"handshake_retry_delay", Duration, Config::Net> handshakeRetryDelay{
    "Time to wait in between handshake retry attempts", Duration(1s)};
} // namespace net

namespace dicom {
Field<"processing_mode", quarncom::ProcessingMode, Config::Dicom> processingMode{
    "Mode of operation on dicom media processing", quarncom::ProcessingMode::optimize};
// For example, an instance of 200 frames and 512 MiB of uncompressed pixel data gets 60 s + 20 s +
// 512 s = 592 s with this default. Changing the key shifts the fixed part and leaves the two rates
// alone.
Field<"converter_time_base", Duration, Config::Dicom> converterTimeBase{
    "The time an external converter (ffmpeg, gdcmconv) is given for an instance, to which 100 ms per frame and 1 s per MiB of uncompressed pixel data are added; a converter still running then is stopped and processing fails",
    Duration(60s)};
} // namespace dicom

namespace dicomScp {
// The default is passed on as written, with the %DataDir% placeholder still in it; it is not a
// usable directory name until that is replaced.
Field<"path", Path, Config::Services::DicomSCP> path{"The path used to write DICOM files to disk when needed",
                                                     Path("%DataDir%/scp")};
// 1112 lies above 1023, so listening on it does not need the elevated rights that Unix-like
// systems usually ask for on low ports such as 104.
Field<"port", std::uint16_t, Config::Services::DicomSCP> port{"The port that we listen on for the DICOM endpoint.",
                                                              std::uint16_t{1112}};
// The dot in the key nests the value under an "associations" object in the document, though no
// section type of that name exists. The keys that share the prefix must repeat it in full.
Field<"associations.threads", std::uint64_t, Config::Services::DicomSCP> associationsThreads{
    "Defines the maximum number of threads we will use for processing associations (i.e. "
    "requests/sessions) to the DICOM endpoint.This determines the number of concurrent DICOM "
    "associations that can be serviced.",
    std::uint64_t{200}};
Field<"associations.max_scan_wait", Duration, Config::Services::DicomSCP> associationsMaxScanWait{
    "When starting up, left-over files in the pipeline folders are enqueued before any new "
    "associations are accepted.To avoid blocking indefinitely while those files are drained, "
    "associations are accepted after this timeout.",
    Duration(5min)};
// The limit applies to each wait and not to the request as a whole: a peer that sends three
// further parts 4 s apart stays within 5 s every time, although it needs 12 s in total.
Field<"associations.request_timeout", Duration, Config::Services::DicomSCP> associationsRequestTimeout{
    "How long a new connection may take to begin its association request, and the longest "
    "wait for each further part of it, before it is closed unanswered (whole seconds, at "
    "least 1 s; read when the listener starts).",
    Duration(5s)};
// Worked for the defaults: the largest PDU, 131072 bytes, is 128 KiB and so may take 300 s + 128 s
// = 428 s after its first byte. A DIMSE message has no fixed end, since its allowance grows with
// the bytes received so far.
Field<"associations.idle_timeout", Duration, Config::Services::DicomSCP> associationsIdleTimeout{
    "An association on which no command arrives for this long is aborted, so that idle or "
    "half-open associations do not hold the association threads (0s: never). A PDU under way "
    "ends its association too when no byte of it comes for this long, or when it is slower "
    "than 1 KiB/s: not whole this long plus its length (at most the 131072 bytes announced) at "
    "1 KiB/s after its first byte; so does a DIMSE message (a command set or a data set) past "
    "its first PDU that is not whole this long plus its bytes so far at 1 KiB/s after its "
    "first byte (with 0s: the 60 s socket receive time-out in place of this).",
    Duration(5min)};
// With the default interval of 10 s, a peer that vanishes is dropped after about 60 s + 6 × 10 s =
// 120 s without traffic.
Field<"associations.keepalive_idle", Duration, Config::Services::DicomSCP> associationsKeepaliveIdle{
    "TCP keepalive on every association's connection: the first probe is sent after this long "
    "without traffic, and a peer that answers none of 6 probes is disconnected (whole seconds; "
    "0s: keepalive off).",
    Duration(60s)};
// Has an effect only while keepalive_idle is not 0s, because that value turns the probes off.
Field<"associations.keepalive_interval", Duration, Config::Services::DicomSCP> associationsKeepaliveInterval{
    "TCP keepalive on every association's connection: the time between two probes (whole "
    "seconds, at least 1 s).",
    Duration(10s)};
// 21474836480 bytes are 20 GiB. The one key serves both stages but is counted per queue, so the
// processing and upload backlogs together can reach twice this weight.
Field<"queue_limit_weight", Size, Config::Services::DicomSCP> queueLimitWeight{
    "On top of the limit to the number of items in each pipeline stage, a maximum 'weight' "
    "(sum of all file sizes) foreach queue is also enforced. This helps keep the pipeline "
    "backlog reasonable",
    Size(21474836480)};
} // namespace dicomScp

namespace dicomScp::processing {
Field<"threads", std::uint64_t, Config::Services::DicomSCP::Processing> threads{"Number of threads processing files",
                                                                                std::uint64_t{4}};
// Works beside queue_limit_weight, and whichever limit is reached first counts. At the defaults,
// files averaging more than about 214,748 bytes (20 GiB / 100000) fill the weight before the
// count.
Field<"queue_limit_size", std::uint64_t, Config::Services::DicomSCP::Processing> queueLimitSize{
    "Defines the maximum number of processing tasks that can be pending, before we start "
    "refusing C-STORE associations",
    std::uint64_t{100000}};
// The upload stage has no counterpart to this key: its queue makes the producer wait, whereas here
// a waiting C-STORE request fails after this time.
Field<"max_wait_enqueue", Duration, Config::Services::DicomSCP::Processing> maxWaitEnqueue{
    "The time we wait to enqueue a new C-STORE request, before it will be considered failed. "
    "This is one of thetuning parameters for back-pressure.",
    Duration(5s)};
// Counts the repeats after a first attempt, so the default of 1 allows two attempts in a cycle.
Field<"max_retries", std::uint64_t, Config::Services::DicomSCP::Processing> maxRetries{"Max processing attempts",
                                                                                       std::uint64_t{1}};
Field<"retry_interval", Duration, Config::Services::DicomSCP::Processing> retryInterval{"Delay between retries",
                                                                                        Duration(2s)};
} // namespace dicomScp::processing

namespace dicomScp::upload {
Field<"threads", std::uint64_t, Config::Services::DicomSCP::Upload> threads{
    "Defines the maximum number of uploading tasks", std::uint64_t{3}};
// At the default weight limit, this count is the tighter bound while files average less than about
// 21 MB (20 GiB / 1000).
Field<"queue_limit_size", std::uint64_t, Config::Services::DicomSCP::Upload> queueLimitSize{
    "The maximum number of upload tasks that can be enqueued, before the upload queue will "
    "start blocking",
    std::uint64_t{1000}};
// The default gives 1 + 7 = 8 attempts in a cycle. Running out of them ends the cycle and not the
// item, which starts again from the back of the queue.
Field<"max_retries", std::uint64_t, Config::Services::DicomSCP::Upload> maxRetries{
    "For uploads, when an item exceeds the maximum number of retries, it gets re-enqueuedat "
    "the back of the queue, it loses its 'priority' but should still eventually get sent.",
    std::uint64_t{7}};
Field<"retry_interval", Duration, Config::Services::DicomSCP::Upload> retryInterval{"Delay between retries",
                                                                                    Duration(5s)};
} // namespace dicomScp::upload

// Stops at the first bad key, in the order processing, upload, weight. With upload.threads at 5000
// and upload.queue_limit_size at 0, the fourth check reports the threads and the zero shows up
// only once that is corrected. The fields themselves are passed, not their values, so that the
// error can name the key. The function is noexcept: failures travel as the returned Error, and an
// exception escaping from here would end the program.
quarn::Error dicomScp::checkStageSettings() noexcept {
    using quarn::conf::checkRange;
    // The largest 64-bit value, used where a setting has no upper limit, so that just the lower
    // bound of 1 can fail.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // The lower bound is 0, so a thread count of zero passes this check; 4096 passes and 4097 does
    // not.
    if (quarn::Error e = checkRange(processing::threads, 0, kMaxStageThreads)) return e;
    if (quarn::Error e = checkRange(processing::queueLimitSize, 1, most)) return e;
    // The upper bound also keeps the attempt count, max_retries + 1, from wrapping: 2^64 - 1 would
    // give 0 attempts, while the largest accepted value gives 1000001.
    if (quarn::Error e = checkRange(processing::maxRetries, 0, kMaxStageRetries)) return e;
    if (quarn::Error e = checkRange(upload::threads, 0, kMaxStageThreads)) return e;
    if (quarn::Error e = checkRange(upload::queueLimitSize, 1, most)) return e;
    if (quarn::Error e = checkRange(upload::maxRetries, 0, kMaxStageRetries)) return e;
    // The last result is returned as it is, so its "no error" becomes the answer for the whole
    // set. The bounds are wrapped in Size to match the type of this field.
    return checkRange(queueLimitWeight, Size(1), Size(most));
}

namespace dicomDir {
// Serves the PDF reports as well, since the nested pdf section has no path of its own. There is no
// default folder.
Field<"path", Path, Config::Services::DicomDir> path{
    "The primary config is our path, this is a folder we monitor and scan for files to upload"};
// 10^12 bytes, a decimal terabyte, and not 1 TiB.
Field<"max_file_size", Size, Config::Services::DicomDir> maxFileSize{"Max dicom file for processing",
                                                                     Size(1000000000000)};
Field<"file_threads", std::uint64_t, Config::Services::DicomDir> fileThreads{
    "Number of threads to dedicate to file processing", std::uint64_t{4}};
Field<"min_file_interval", Duration, Config::Services::DicomDir> minFileInterval{
    "Shortest duration to wait between file operations", Duration(5s)};
Field<"max_file_interval", Duration, Config::Services::DicomDir> maxFileInterval{
    "Longest duration to wait between file operations", Duration(6h)};
// Bounds how long a file can go unnoticed when the operating system drops its event: at the
// default, about 10 minutes until the next scan.
Field<"failsafe_idle_interval", Duration, Config::Services::DicomDir> failsafeIdleInterval{
    "Failsafe scan interval for catching any stragglers due to lossy os events", Duration(10min)};
Field<"failsafe_kickback_interval", Duration, Config::Services::DicomDir> failsafeKickbackInterval{
    "When things fail, kick the retry back bo this amount", Duration(5s)};
// Counts attempts and not retries, unlike the max_retries keys of the listener: 2 means a first
// try and one repeat.
Field<"max_dicom_processing_attempts", std::uint32_t, Config::Services::DicomDir> maxDicomProcessingAttempts{
    "Max attempts to process dicom files", 2u};
// A directory's mtime changes when an entry is added or removed, so emptying a directory restarts
// the 6 hours instead of making it due at once.
Field<"prune_empty_directory_after", Duration, Config::Services::DicomDir> pruneEmptyDirectoryAfter{
    "Directories with an mtime older than this will be removed if empty", Duration(6h)};
} // namespace dicomDir

namespace dicomDir::pdf {
// Independent of the dicomDir key of the same name. Inside this namespace, the unqualified name
// means the PDF interval.
Field<"min_file_interval", Duration, Config::Services::DicomDir::Pdf> minFileInterval{
    "Shortest duration to wait between pdf operations", Duration(3s)};
Field<"max_file_interval", Duration, Config::Services::DicomDir::Pdf> maxFileInterval{
    "Longest duration to wait between pdf operations", Duration(3min)};
Field<"split_token", Str, Config::Services::DicomDir::Pdf> splitToken{"Delimiter used to segment file name components",
                                                                      Str("_")};
// Read together with split_token: with the defaults, the name scan_12345_a splits into scan, 12345
// and a, and segment 2 is 12345. Code that indexes a zero-based list has to subtract 1.
Field<"pid_segment", std::uint16_t, Config::Services::DicomDir::Pdf> pidSegment{
    "Index (NOTE: 1-based) within file name components where patient id will be found", std::uint16_t{2}};
Field<"studies_look_back_period", Duration, Config::Services::DicomDir::Pdf> studiesLookBackPeriod{
    "How far back in time we look for associated studies", Duration(24h)};
// A longer period saves requests, but a study that has just appeared on the server can be
// overlooked for that long.
Field<"recent_studies_stale_after", Duration, Config::Services::DicomDir::Pdf> recentStudiesStaleAfter{
    "How long before the server response for recent studies is considered stale", Duration(20s)};
// Needs to stay well above max_file_interval, or a PDF can be rejected before its next try. At the
// defaults, 15 min leaves room for five waits of the longest 3 min.
Field<"max_wait", Duration, Config::Services::DicomDir::Pdf> maxWait{"Duration after which the PDF is rejected",
                                                                     Duration(15min)};
} // namespace dicomDir::pdf

namespace dicomExtRouting {
// The section is named through RoutingBase and not DicomExternalRouting. Both lead to
// services.dicom-extrouting, but the section is part of the field's type, so this definition must
// match the extern declaration exactly.
Field<"min_check_interval", Duration, Config::Services::RoutingBase<"dicom-extrouting">> minCheckInterval{
    "Minimum duration between routing checks", Duration(15s)};
Field<"max_check_interval", Duration, Config::Services::RoutingBase<"dicom-extrouting">> maxCheckInterval{
    "Maximum duration between routing checks", Duration(2min)};
Field<"max_attempts", std::uint32_t, Config::Services::RoutingBase<"dicom-extrouting">> maxAttempts{
    "Maximum number of attempts", 2u};
Field<"local_retry_interval", Duration, Config::Services::RoutingBase<"dicom-extrouting">> localRetryInterval{
    "The delay between retries to the SCP", Duration(10s)};
// DICOM limits an AE title to 16 characters, which applies to a replacement for this default and
// to ae_title below.
Field<"dest_ae_title_fallback", Str, Config::Services::RoutingBase<"dicom-extrouting">> destAeTitleFallback{
    "Fallback destination title", Str("ANY-SCP")};
// From here on the keys belong to DicomExternalRouting itself, so downlink has no equivalent under
// the shared base.
Field<"ae_address", Str, Config::Services::DicomExternalRouting> aeAddress{"The AE address"};
Field<"ae_port", std::uint16_t, Config::Services::DicomExternalRouting> aePort{"The AE port", std::uint16_t{3304}};
Field<"ae_title", Str, Config::Services::DicomExternalRouting> aeTitle{"Our AE title", Str("quarn")};
Field<"routing_threads", std::uint64_t, Config::Services::DicomExternalRouting> routingThreads{
    "Defines the maximum number of threads we will use to send the DICOMs to their destination "
    "AE (via C-STORE SCU)",
    std::uint64_t{1}};
} // namespace dicomExtRouting

namespace downlink {
// A separate instantiation of RoutingBase, hence separate objects with their own defaults. A
// default changed for dicom-extrouting does not carry over; local_retry_interval already differs,
// 5 s here against 10 s there.
Field<"min_check_interval", Duration, Config::Services::RoutingBase<"downlink">> minCheckInterval{
    "Minimum duration between routing checks", Duration(15s)};
Field<"max_check_interval", Duration, Config::Services::RoutingBase<"downlink">> maxCheckInterval{
    "Maximum duration between routing checks", Duration(2min)};
Field<"max_attempts", std::uint32_t, Config::Services::RoutingBase<"downlink">> maxAttempts{
    "Maximum number of attempts", 2u};
Field<"local_retry_interval", Duration, Config::Services::RoutingBase<"downlink">> localRetryInterval{
    "The delay between retries for", Duration(5s)};
Field<"path", Path, Config::Services::DownlinkRouting> path{"Path for downlink"};
Field<"mode", service::DownlinkMode, Config::Services::DownlinkRouting> mode{"How to process downlink routings",
                                                                             service::DownlinkMode::ConsumerFormat};
Field<"routing_threads", std::uint64_t, Config::Services::DownlinkRouting> routingThreads{
    "Maximum number of threads used for downloading routings", std::uint64_t{4}};
} // namespace downlink

namespace hl7Inbound {
Field<"path", Path, Config::Services::HL7Inbound> path{
    "The primary config is our path, this is a folder we monitor and scan for files to upload"};
// 4,000,000 bytes is a decimal figure, slightly below 4 MiB (4,194,304). The second check matters
// because a file may still grow after the first one.
Field<"max_file_size", Size, Config::Services::HL7Inbound> maxFileSize{
    "Maximum byte size of a file we will process, checked prior to the file being opened, and "
    "after",
    Size(4000000)};
Field<"file_threads", std::uint64_t, Config::Services::HL7Inbound> fileThreads{
    "Defines the number of threads we will allocate in our thread pool for file processing", std::uint64_t{2}};
Field<"min_file_interval", Duration, Config::Services::HL7Inbound> minFileInterval{
    "(Initial (and kick back) interval give the filesystem 'time to settle down',this is how "
    "fast we will start processing a file after noticing it.The idea here is to allow the "
    "filesystem time to settle down as events from the pathmonitor are a little chaotic)",
    Duration(5s)};
// As an illustration, if the wait doubled from 5 s at every failure, the 11th doubling would give
// 10240 s and the 12th would be cut to the 18000 s set here.
Field<"max_file_interval", Duration, Config::Services::HL7Inbound> maxFileInterval{
    "If we just fail forever, this is where we will end up worst case. The timer api willuse "
    "exponential back off semantics to continually defer the file interval up to thismax "
    "threshold",
    Duration(5h)};
Field<"failsafe_idle_interval", Duration, Config::Services::HL7Inbound> failsafeIdleInterval{
    "The idle scan interval, e.g. if everything's quiet and nothings going onthis is the "
    "amount of time we will take before each scan of the path",
    Duration(10min)};
// Every event restarts the countdown: with events at 0, 3 and 6 s, the scan runs at about 11 s. A
// steady stream of events closer together than this interval keeps postponing it.
Field<"failsafe_kickback_interval", Duration, Config::Services::HL7Inbound> failsafeKickbackInterval{
    "Since path events are lossy, anytime we get one we always trigger thefailsafe, this "
    "trigger is a dead mans switch of sorts in thatwith each call to trigger it is reset over "
    "and over untillywhen things settle down, the failsafe timer will engage, this isthe "
    "interval will use in that case",
    Duration(5s)};
} // namespace hl7Inbound

namespace hl7InboundTcp {
// No default is given, so the port has to come from the configuration.
Field<"port", std::uint16_t, Config::Services::HL7InboundTCP> port{"The port to listen on"};
Field<"max_file_size", Size, Config::Services::HL7InboundTCP> maxFileSize{"Maximum byte size of a file we will process",
                                                                          Size(4000000)};
Field<"server_threads", std::uint64_t, Config::Services::HL7InboundTCP> serverThreads{
    "Defines the thread pool size that services incoming connections", std::uint64_t{5}};
Field<"max_accept_delay", Duration, Config::Services::HL7InboundTCP> maxAcceptDelay{
    "Max time in between accept operations", Duration(5s)};
// Counts from the first byte and does not restart with later ones, so a slow trickle cannot
// prolong it. A message of the full 4,000,000 bytes has to arrive at roughly 67 kB/s, so raising
// max_file_size may call for raising this as well.
Field<"max_frame_time", Duration, Config::Services::HL7InboundTCP> maxFrameTime{
    "Max time a message may take to arrive whole, from its first byte", Duration(60s)};
Field<"sending_app", Str, Config::Services::HL7InboundTCP> sendingApp{"Send application for HL7 ACK messages",
                                                                      Str("SolvaneFerrow")};
Field<"sending_facility", Str, Config::Services::HL7InboundTCP> sendingFacility{"Sending facility",
                                                                                Str("QuarnDuzaviz")};
Field<"receiving_app", Str, Config::Services::HL7InboundTCP> receivingApp{"Receiving application for HL7 ACK messages",
                                                                          Str("")};
Field<"receiving_facility", Str, Config::Services::HL7InboundTCP> receivingFacility{"Receiving facility", Str("")};
// MSH.10 is the message control ID, which an HL7 acknowledgement echoes so that the sender can
// match it to its message. Without one, that match is not possible.
Field<"require_message_control_id", bool, Config::Services::HL7InboundTCP> requireMessageControlId{
    "Require the MSH.10 field of incoming messages to be non-empty", true};
} // namespace hl7InboundTcp

namespace hl7Outbound {
Field<"min_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound">> minCheckInterval{
    "Minimum duration between message retrievals from the server", Duration(20s)};
Field<"max_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound">> maxCheckInterval{
    "Maximum duration between message retrievals from the server", Duration(2min)};
// Giving up after the third local attempt does not lose the message, because the server keeps it
// until it is confirmed and hands it out again.
Field<"max_attempts", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound">> maxAttempts{
    "The number of attempts that will be made on a given message that is _already_ in thequeue "
    "(i.e. retrieved from the server).After that, the message will be naturally retried as it "
    "is picked up from the serversince it was never confirmed/deleted from there.",
    3u};
// Being a hint, it does not guarantee a ceiling; code that receives a batch should not size
// anything fixed by it.
Field<"num_messages_batch_request", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound">>
    numMessagesBatchRequest{"A hint to the server as to the maximum number of messages to send in one payload", 20u};
Field<"local_retry_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound">> localRetryInterval{
    "How long to wait before retrying local handling of the HL7 message", Duration(10s)};
Field<"message_threads", std::uint64_t, Config::Services::HL7OutboundBase<"hl7-outbound">> messageThreads{
    "Defines the number of threads we will allocate in our thread pool for processing messages", std::uint64_t{2}};
Field<"path", Path, Config::Services::HL7Outbound> path{"Outbound watched path"};
} // namespace hl7Outbound

namespace hl7OutboundTcp {
// These six shared keys repeat the hl7-outbound definitions for a second instantiation of
// HL7OutboundBase. The defaults are equal but not linked, so a change meant for both services has
// to be made twice.
Field<"min_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> minCheckInterval{
    "Minimum duration between message retrievals from the server", Duration(20s)};
Field<"max_check_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> maxCheckInterval{
    "Maximum duration between message retrievals from the server", Duration(2min)};
Field<"max_attempts", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> maxAttempts{
    "The number of attempts that will be made on a given message that is _already_ in thequeue "
    "(i.e. retrieved from the server).After that, the message will be naturally retried as it "
    "is picked up from the serversince it was never confirmed/deleted from there.",
    3u};
Field<"num_messages_batch_request", std::uint32_t, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">>
    numMessagesBatchRequest{"A hint to the server as to the maximum number of messages to send in one payload", 20u};
Field<"local_retry_interval", Duration, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> localRetryInterval{
    "How long to wait before retrying local handling of the HL7 message", Duration(10s)};
Field<"message_threads", std::uint64_t, Config::Services::HL7OutboundBase<"hl7-outbound-tcp">> messageThreads{
    "Defines the number of threads we will allocate in our thread pool for processing messages", std::uint64_t{2}};
// Neither the address nor the port has a default, so both must be configured for there to be a
// peer to send to.
Field<"address", Str, Config::Services::HL7OutboundTCP> address{"Outbound address"};
Field<"port", std::uint16_t, Config::Services::HL7OutboundTCP> port{"Outbound port"};
} // namespace hl7OutboundTcp

} // namespace config
} // namespace edge
