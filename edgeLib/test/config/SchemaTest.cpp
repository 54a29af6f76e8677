// The edge schema: every key once, with its path, type, default, flags and help
// text; the section paths; nesting in the document; keys without a default; the
// order of the value sources; the display form; saving; duplicate key paths.
#include "edgeLib/Config.h"
#include "edgeLib/test/config/EdgeConfigTest.h"
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/override/Override.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/conf/secret.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace edge {
namespace {

namespace conf = quarn::conf;
using namespace std::chrono_literals;
using quarn::error::Code;
using quarn::string::Str;
using quarn::test::HasError;
using quarn::test::IsOk;
using Json = nlohmann::json;

// Holds the edge schema against a hand-written table and then exercises the fields built from it.
// The table test walks the keys array and looks up each path in the registry with byPath and in
// the display form with at. The later tests load small documents, add overrides or assign to
// fields, and read the result through the config objects. The base fixture empties the document
// around each test, so a read gives the declared default unless the test supplies a value.
// SchemaFile adds a temporary folder for the tests that save.
class Schema : public test::EdgeConfigTest {};

/// The value at a dotted path (null when it is missing or null).
Json at(const Json& root, std::string_view path) {
    std::string pointer = "/" + std::string(path);
    // Each dot becomes a step of a JSON pointer: "services.dicom-scp.port" turns into
    // "/services/dicom-scp/port". No key holds a slash or a tilde, which a pointer would need
    // escaped.
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    const Json::json_pointer p(pointer);
    // The path is tested first because at() throws on a missing member. The null returned instead
    // dumps as the text null, which is how the table writes a key without a default.
    return root.contains(p) ? root.at(p) : Json();
}

// Gives the address of the registered field object itself, so callers can compare it with the
// config variables. An unknown path gives a null pointer, which callers have to check before they
// use the result.
const conf::FieldBase* byPath(std::string_view path) {
    for (const auto& f : conf::fields())
        if (f.get().path() == path) return &f.get();
    return nullptr;
}

// Every edge key: its path, the type text of its hint, its default as the display
// form of an empty document shows it (secrets filtered, null without a default)
// and its help text, word for word.
struct Key {
    const char* path;
    // Matched against the start of the field's hint, so it must be spelled as the library prints
    // the type, namespace included where there is one.
    const char* type;
    // This is JSON text and is compared with dump(), so a string keeps its quotation marks here:
    // R"("1h")" stands for the string "1h", while R"(443)" is a number. Sizes are written as
    // strings and therefore carry quotation marks too.
    const char* display;
    // Compared character by character with the schema. Adjacent literals are joined without a
    // blank between them, so a change to the line breaks here must keep the blanks exactly where
    // the schema has them.
    const char* help;
};
// A new key needs a row here and the 93 raised in both counts of the test below.
const Key keys[] = {
    {"resource_interval", "time::Duration", R"("1h")",
     "How often the service will log app resources"},
    {"meta.version", "Number", R"(2)",
     "Version of this json document schema"},
    {"auth.token", "String", R"("[FILTERED]")",
     "The ferrow id used to identify/authenticate this client"},
    {"auth.user", "String", R"("[FILTERED]")",
     "Email of subscribed users"},
    {"auth.embedded_type", "String", R"("[FILTERED]")",
     "When used as a re-branded/embedded application, the clients name"},
    {"net.host", "String", R"("cloud.ferrow.invalid")",
     "Target endpoint for all RPCs"},
    {"net.port", "Number", R"(443)",
     "Port for communication to cloud"},
    {"net.handshake_attempts", "Number", R"(3)",
     "Number of attempts to handshake with cloud"},
    {"net.handshake_retry_delay", "time::Duration", R"("1s")",
     "Time to wait in between handshake retry attempts"},
    {"dicom.processing_mode", "quarncom::ProcessingMode", R"("optimize")",
     "Mode of operation on dicom media processing"},
    {"dicom.converter_time_base", "time::Duration", R"("1min")",
     "The time an external converter (ffmpeg, gdcmconv) is given for an instance, to which 100 ms per frame and 1 s per MiB of uncompressed pixel data are added; a converter still running then is stopped and processing fails"},
    {"services.dicom-scp.path", "file::Path", R"("%DataDir%/scp")",
     "The path used to write DICOM files to disk when needed"},
    {"services.dicom-scp.port", "Number", R"(1112)",
     "The port that we listen on for the DICOM endpoint."},
    {"services.dicom-scp.associations.threads", "Number", R"(200)",
     "Defines the maximum number of threads we will use for processing associations (i.e. "
     "requests/sessions) to the DICOM endpoint.This determines the number of concurrent DICOM "
     "associations that can be serviced."},
    {"services.dicom-scp.associations.max_scan_wait", "time::Duration", R"("5min")",
     "When starting up, left-over files in the pipeline folders are enqueued before any new associations "
     "are accepted.To avoid blocking indefinitely while those files are drained, associations are "
     "accepted after this timeout."},
    {"services.dicom-scp.associations.request_timeout", "time::Duration", R"("5s")",
     "How long a new connection may take to begin its association request, and the longest "
     "wait for each further part of it, before it is closed unanswered (whole seconds, at "
     "least 1 s; read when the listener starts)."},
    {"services.dicom-scp.associations.idle_timeout", "time::Duration", R"("5min")",
     "An association on which no command arrives for this long is aborted, so that idle or "
     "half-open associations do not hold the association threads (0s: never). A PDU under way "
     "ends its association too when no byte of it comes for this long, or when it is slower "
     "than 1 KiB/s: not whole this long plus its length (at most the 131072 bytes announced) at "
     "1 KiB/s after its first byte; so does a DIMSE message (a command set or a data set) past "
     "its first PDU that is not whole this long plus its bytes so far at 1 KiB/s after its "
     "first byte (with 0s: the 60 s socket receive time-out in place of this)."},
    {"services.dicom-scp.associations.keepalive_idle", "time::Duration", R"("1min")",
     "TCP keepalive on every association's connection: the first probe is sent after this long "
     "without traffic, and a peer that answers none of 6 probes is disconnected (whole seconds; "
     "0s: keepalive off)."},
    {"services.dicom-scp.associations.keepalive_interval", "time::Duration", R"("10s")",
     "TCP keepalive on every association's connection: the time between two probes (whole "
     "seconds, at least 1 s)."},
    {"services.dicom-scp.queue_limit_weight", "util::Size", R"("21474836480")",
     "On top of the limit to the number of items in each pipeline stage, a maximum 'weight' (sum of all "
     "file sizes) foreach queue is also enforced. This helps keep the pipeline backlog reasonable"},
    {"services.dicom-scp.processing.threads", "Number", R"(4)",
     "Number of threads processing files"},
    {"services.dicom-scp.processing.queue_limit_size", "Number", R"(100000)",
     "Defines the maximum number of processing tasks that can be pending, before we start refusing "
     "C-STORE associations"},
    {"services.dicom-scp.processing.max_wait_enqueue", "time::Duration", R"("5s")",
     "The time we wait to enqueue a new C-STORE request, before it will be considered failed. This is one "
     "of thetuning parameters for back-pressure."},
    {"services.dicom-scp.processing.max_retries", "Number", R"(1)",
     "Max processing attempts"},
    {"services.dicom-scp.processing.retry_interval", "time::Duration", R"("2s")",
     "Delay between retries"},
    {"services.dicom-scp.upload.threads", "Number", R"(3)",
     "Defines the maximum number of uploading tasks"},
    {"services.dicom-scp.upload.queue_limit_size", "Number", R"(1000)",
     "The maximum number of upload tasks that can be enqueued, before the upload queue will start blocking"},
    {"services.dicom-scp.upload.max_retries", "Number", R"(7)",
     "For uploads, when an item exceeds the maximum number of retries, it gets re-enqueuedat the back of "
     "the queue, it loses its 'priority' but should still eventually get sent."},
    {"services.dicom-scp.upload.retry_interval", "time::Duration", R"("5s")",
     "Delay between retries"},
    {"services.dicom-dir.path", "file::Path", R"(null)",
     "The primary config is our path, this is a folder we monitor and scan for files to upload"},
    {"services.dicom-dir.max_file_size", "util::Size", R"("1000000000000")",
     "Max dicom file for processing"},
    {"services.dicom-dir.file_threads", "Number", R"(4)",
     "Number of threads to dedicate to file processing"},
    {"services.dicom-dir.min_file_interval", "time::Duration", R"("5s")",
     "Shortest duration to wait between file operations"},
    {"services.dicom-dir.max_file_interval", "time::Duration", R"("6h")",
     "Longest duration to wait between file operations"},
    {"services.dicom-dir.failsafe_idle_interval", "time::Duration", R"("10min")",
     "Failsafe scan interval for catching any stragglers due to lossy os events"},
    {"services.dicom-dir.failsafe_kickback_interval", "time::Duration", R"("5s")",
     "When things fail, kick the retry back bo this amount"},
    {"services.dicom-dir.max_dicom_processing_attempts", "Number", R"(2)",
     "Max attempts to process dicom files"},
    {"services.dicom-dir.prune_empty_directory_after", "time::Duration", R"("6h")",
     "Directories with an mtime older than this will be removed if empty"},
    {"services.dicom-dir.pdf.min_file_interval", "time::Duration", R"("3s")",
     "Shortest duration to wait between pdf operations"},
    {"services.dicom-dir.pdf.max_file_interval", "time::Duration", R"("3min")",
     "Longest duration to wait between pdf operations"},
    {"services.dicom-dir.pdf.split_token", "String", R"("_")",
     "Delimiter used to segment file name components"},
    {"services.dicom-dir.pdf.pid_segment", "Number", R"(2)",
     "Index (NOTE: 1-based) within file name components where patient id will be found"},
    {"services.dicom-dir.pdf.studies_look_back_period", "time::Duration", R"("24h")",
     "How far back in time we look for associated studies"},
    {"services.dicom-dir.pdf.recent_studies_stale_after", "time::Duration", R"("20s")",
     "How long before the server response for recent studies is considered stale"},
    {"services.dicom-dir.pdf.max_wait", "time::Duration", R"("15min")",
     "Duration after which the PDF is rejected"},
    {"services.dicom-extrouting.min_check_interval", "time::Duration", R"("15s")",
     "Minimum duration between routing checks"},
    {"services.dicom-extrouting.max_check_interval", "time::Duration", R"("2min")",
     "Maximum duration between routing checks"},
    {"services.dicom-extrouting.max_attempts", "Number", R"(2)",
     "Maximum number of attempts"},
    {"services.dicom-extrouting.local_retry_interval", "time::Duration", R"("10s")",
     "The delay between retries to the SCP"},
    {"services.dicom-extrouting.dest_ae_title_fallback", "String", R"("ANY-SCP")",
     "Fallback destination title"},
    {"services.dicom-extrouting.ae_address", "String", R"(null)",
     "The AE address"},
    {"services.dicom-extrouting.ae_port", "Number", R"(3304)",
     "The AE port"},
    {"services.dicom-extrouting.ae_title", "String", R"("quarn")",
     "Our AE title"},
    {"services.dicom-extrouting.routing_threads", "Number", R"(1)",
     "Defines the maximum number of threads we will use to send the DICOMs to their destination AE (via "
     "C-STORE SCU)"},
    {"services.downlink.min_check_interval", "time::Duration", R"("15s")",
     "Minimum duration between routing checks"},
    {"services.downlink.max_check_interval", "time::Duration", R"("2min")",
     "Maximum duration between routing checks"},
    {"services.downlink.max_attempts", "Number", R"(2)",
     "Maximum number of attempts"},
    {"services.downlink.local_retry_interval", "time::Duration", R"("5s")",
     "The delay between retries for"},
    {"services.downlink.path", "file::Path", R"(null)",
     "Path for downlink"},
    {"services.downlink.mode", "edge::service::DownlinkMode", R"("Consumer Format")",
     "How to process downlink routings"},
    {"services.downlink.routing_threads", "Number", R"(4)",
     "Maximum number of threads used for downloading routings"},
    {"services.hl7-inbound.path", "file::Path", R"(null)",
     "The primary config is our path, this is a folder we monitor and scan for files to upload"},
    {"services.hl7-inbound.max_file_size", "util::Size", R"("4000000")",
     "Maximum byte size of a file we will process, checked prior to the file being opened, and after"},
    {"services.hl7-inbound.file_threads", "Number", R"(2)",
     "Defines the number of threads we will allocate in our thread pool for file processing"},
    {"services.hl7-inbound.min_file_interval", "time::Duration", R"("5s")",
     "(Initial (and kick back) interval give the filesystem 'time to settle down',this is how fast we "
     "will start processing a file after noticing it.The idea here is to allow the filesystem time to "
     "settle down as events from the pathmonitor are a little chaotic)"},
    {"services.hl7-inbound.max_file_interval", "time::Duration", R"("5h")",
     "If we just fail forever, this is where we will end up worst case. The timer api willuse exponential "
     "back off semantics to continually defer the file interval up to thismax threshold"},
    {"services.hl7-inbound.failsafe_idle_interval", "time::Duration", R"("10min")",
     "The idle scan interval, e.g. if everything's quiet and nothings going onthis is the amount of time "
     "we will take before each scan of the path"},
    {"services.hl7-inbound.failsafe_kickback_interval", "time::Duration", R"("5s")",
     "Since path events are lossy, anytime we get one we always trigger thefailsafe, this trigger is a "
     "dead mans switch of sorts in thatwith each call to trigger it is reset over and over untillywhen "
     "things settle down, the failsafe timer will engage, this isthe interval will use in that case"},
    {"services.hl7-inbound-tcp.port", "Number", R"(null)",
     "The port to listen on"},
    {"services.hl7-inbound-tcp.max_file_size", "util::Size", R"("4000000")",
     "Maximum byte size of a file we will process"},
    {"services.hl7-inbound-tcp.server_threads", "Number", R"(5)",
     "Defines the thread pool size that services incoming connections"},
    {"services.hl7-inbound-tcp.max_accept_delay", "time::Duration", R"("5s")",
     "Max time in between accept operations"},
    {"services.hl7-inbound-tcp.max_frame_time", "time::Duration", R"("1min")",
     "Max time a message may take to arrive whole, from its first byte"},
    {"services.hl7-inbound-tcp.sending_app", "String", R"("SolvaneFerrow")",
     "Send application for HL7 ACK messages"},
    {"services.hl7-inbound-tcp.sending_facility", "String", R"("QuarnDuzaviz")",
     "Sending facility"},
    {"services.hl7-inbound-tcp.receiving_app", "String", R"("")",
     "Receiving application for HL7 ACK messages"},
    {"services.hl7-inbound-tcp.receiving_facility", "String", R"("")",
     "Receiving facility"},
    {"services.hl7-inbound-tcp.require_message_control_id", "bool", R"(true)",
     "Require the MSH.10 field of incoming messages to be non-empty"},
    {"services.hl7-outbound.min_check_interval", "time::Duration", R"("20s")",
     "Minimum duration between message retrievals from the server"},
    {"services.hl7-outbound.max_check_interval", "time::Duration", R"("2min")",
     "Maximum duration between message retrievals from the server"},
    {"services.hl7-outbound.max_attempts", "Number", R"(3)",
     "The number of attempts that will be made on a given message that is _already_ in thequeue (i.e. "
     "retrieved from the server).After that, the message will be naturally retried as it is picked up "
     "from the serversince it was never confirmed/deleted from there."},
    {"services.hl7-outbound.num_messages_batch_request", "Number", R"(20)",
     "A hint to the server as to the maximum number of messages to send in one payload"},
    {"services.hl7-outbound.local_retry_interval", "time::Duration", R"("10s")",
     "How long to wait before retrying local handling of the HL7 message"},
    {"services.hl7-outbound.message_threads", "Number", R"(2)",
     "Defines the number of threads we will allocate in our thread pool for processing messages"},
    {"services.hl7-outbound.path", "file::Path", R"(null)",
     "Outbound watched path"},
    {"services.hl7-outbound-tcp.min_check_interval", "time::Duration", R"("20s")",
     "Minimum duration between message retrievals from the server"},
    {"services.hl7-outbound-tcp.max_check_interval", "time::Duration", R"("2min")",
     "Maximum duration between message retrievals from the server"},
    {"services.hl7-outbound-tcp.max_attempts", "Number", R"(3)",
     "The number of attempts that will be made on a given message that is _already_ in thequeue (i.e. "
     "retrieved from the server).After that, the message will be naturally retried as it is picked up "
     "from the serversince it was never confirmed/deleted from there."},
    {"services.hl7-outbound-tcp.num_messages_batch_request", "Number", R"(20)",
     "A hint to the server as to the maximum number of messages to send in one payload"},
    {"services.hl7-outbound-tcp.local_retry_interval", "time::Duration", R"("10s")",
     "How long to wait before retrying local handling of the HL7 message"},
    {"services.hl7-outbound-tcp.message_threads", "Number", R"(2)",
     "Defines the number of threads we will allocate in our thread pool for processing messages"},
    {"services.hl7-outbound-tcp.address", "String", R"(null)",
     "Outbound address"},
    {"services.hl7-outbound-tcp.port", "Number", R"(null)",
     "Outbound port"},
};

TEST_F(Schema, EveryKeyOnceWithTypeDefaultFlagsAndHelp) {
    ASSERT_EQ(std::size(keys), 93u);
    // The registry also holds 21 library keys, 114 in all. This count catches an edge key that was
    // added to the schema but not to the table; a row without a field is caught by the lookup in
    // the loop.
    EXPECT_EQ(conf::fields().size(), 93u + 21u); // beside the library's keys
    // Taken once from the empty document, so the values in it are the defaults, with the secrets
    // filtered.
    const Json display = conf::globalDoc().__toJson(true, false);
    std::set<std::string> seen;
    for (const Key& k : keys) {
        SCOPED_TRACE(k.path);
        // insert reports false for a path that is already in the set, so a row pasted twice fails
        // here and cannot hide a missing key behind a correct total.
        EXPECT_TRUE(seen.insert(k.path).second);
        const conf::FieldBase* f = byPath(k.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->help(), k.help);
        const std::string hint = f->initialHint();
        // A hint is either the bare type or the type followed by the default in parentheses, such
        // as "Number (443)". Including the " (" in the prefix keeps a longer type name that merely
        // starts the same way from matching.
        EXPECT_TRUE(hint == k.type || hint.starts_with(std::string(k.type) + " (")) << hint;
        const bool secret = std::string_view(k.path).starts_with("auth.");
        // The two values differ only in bit 0x1, which the keys under "auth." carry and the others
        // do not.
        EXPECT_EQ(f->flags(), secret ? 0x5u : 0x4u);
        // A null in the table normally marks a key without a default. The display form of
        // auth.user is "[FILTERED]", which hides that it has none, so that key has to be named
        // here.
        const bool noDefault = std::string_view(k.display) == "null" || std::string_view(k.path) == "auth.user";
        EXPECT_EQ(f->hasStaticInitial(), !noDefault);
        // For these keys the hint must be the bare type. auth.token does have a default, the empty
        // text, and still must not show the parentheses that would give this away.
        if (secret || noDefault) {
            EXPECT_EQ(hint, k.type); // a secret's default is never shown
        }
        EXPECT_EQ(at(display, k.path).dump(), k.display);
    }
}

TEST_F(Schema, HintsShowTheDeclaredDefaultInItsExactForm) {
    // The same default can look different here and in the display form. 20GiB is 20 * 1024 * 1024
    // * 1024 = 21474836480, the byte count shown there, and a true bool is 1 here but true there.
    // Empty parentheses mean that the default is the empty text; no parentheses mean that there is
    // no default or that the key is a secret.
    const std::pair<const char*, const char*> hints[] = {
        {"resource_interval", "time::Duration (1h)"},
        {"services.dicom-scp.port", "Number (1112)"},
        {"services.dicom-extrouting.max_check_interval", "time::Duration (2min)"},
        {"services.dicom-scp.queue_limit_weight", "util::Size (20GiB)"},
        // Sizes with no exact binary form show their byte count.
        {"services.dicom-dir.max_file_size", "util::Size (1000000000000)"},
        {"services.hl7-inbound.max_file_size", "util::Size (4000000)"},
        {"services.dicom-extrouting.dest_ae_title_fallback", "String (ANY-SCP)"},
        {"services.hl7-inbound-tcp.receiving_app", "String ()"},
        // Unexpanded: the data folder does not exist when the listing is shown.
        {"services.dicom-scp.path", "file::Path (%DataDir%/scp)"},
        {"services.hl7-inbound-tcp.require_message_control_id", "bool (1)"},
        {"services.downlink.mode", "edge::service::DownlinkMode (Consumer Format)"},
        {"dicom.processing_mode", "quarncom::ProcessingMode (optimize)"},
        {"auth.token", "String"},
        {"services.hl7-inbound-tcp.port", "Number"},
    };
    for (const auto& [path, hint] : hints) {
        const conf::FieldBase* f = byPath(path);
        // An ASSERT and not an EXPECT, since the next line goes through the pointer.
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(f->initialHint(), hint) << path;
    }
}

TEST_F(Schema, RegistryEntriesAreTheFieldObjects) {
    // Addresses are compared, not values. Equal addresses show that the entry found by path is the
    // very object the program reads, where a second field with the same default would pass a
    // comparison of values.
    EXPECT_EQ(byPath("meta.version"), &config::metaVersion);
    EXPECT_EQ(byPath("net.host"), &config::net::host);
    EXPECT_EQ(byPath("services.dicom-scp.associations.threads"), &config::dicomScp::associationsThreads);
    // The shared keys of the two section templates, one object per service.
    EXPECT_EQ(byPath("services.dicom-extrouting.local_retry_interval"), &config::dicomExtRouting::localRetryInterval);
    // The template must yield a separate field for each section, or a value set for the downlink
    // would also change the external routing.
    EXPECT_EQ(byPath("services.downlink.local_retry_interval"), &config::downlink::localRetryInterval);
    EXPECT_EQ(byPath("services.hl7-outbound.message_threads"), &config::hl7Outbound::messageThreads);
    EXPECT_EQ(byPath("services.hl7-outbound-tcp.message_threads"), &config::hl7OutboundTcp::messageThreads);
    // Only the external routing has the fallback title.
    EXPECT_NE(byPath("services.dicom-extrouting.dest_ae_title_fallback"), nullptr);
    EXPECT_EQ(byPath("services.downlink.dest_ae_title_fallback"), nullptr);
}

TEST_F(Schema, SectionPaths) {
    using S = Config::Services;
    // Sections built on a template are listed both as the template with its name and as the class
    // used by the program. Both must give the same path, so that keys declared in the base and
    // keys added by the derived section land in one object.
    const std::pair<Str, const char*> paths[] = {
        {Config::path(), ""},
        {Config::Auth::path(), "auth"},
        {Config::Dicom::path(), "dicom"},
        {S::path(), "services"},
        {S::DicomSCP::Processing::path(), "services.dicom-scp.processing"},
        {S::DicomSCP::Upload::path(), "services.dicom-scp.upload"},
        {S::DicomDir::Pdf::path(), "services.dicom-dir.pdf"},
        {S::RoutingBase<"dicom-extrouting">::path(), "services.dicom-extrouting"},
        {S::DicomExternalRouting::path(), "services.dicom-extrouting"},
        {S::DownlinkRouting::path(), "services.downlink"},
        {S::HL7InboundTCP::path(), "services.hl7-inbound-tcp"},
        {S::HL7OutboundBase<"hl7-outbound">::path(), "services.hl7-outbound"},
        {S::HL7OutboundTCP::path(), "services.hl7-outbound-tcp"},
        // The library's tree shares the root and "net".
        {quarn::Quarn::Config::Net::path(), "net"},
        {Config::Net::path(), "net"},
    };
    for (const auto& [path, expected] : paths) EXPECT_EQ(path, expected);
    // The root's path is empty, and a key placed directly in it must come out without a leading
    // dot.
    EXPECT_EQ(config::resourceInterval.path(), "resource_interval");
    EXPECT_EQ(config::metaVersion.path(), "meta.version");
}

TEST_F(Schema, DocumentNestsAtEveryDot) {
    conf::globalDoc().loadJson(Json::parse(R"({
        "services": {"dicom-scp": {"associations": {"threads": 7, "max_scan_wait": "90s"}}},
        "net": {"host": "cloud.example", "timeouts": {"read": "45s"}}
    })"));
    // Each part between two dots is one level of objects: services, dicom-scp, associations,
    // threads.
    EXPECT_EQ(*config::dicomScp::associationsThreads, 7u);
    EXPECT_EQ(*config::dicomScp::associationsMaxScanWait, quarn::time::Duration(90s));
    // One "net" object for the edge and the library keys.
    EXPECT_EQ(*config::net::host, "cloud.example");
    // The read timeout is a library key and the host above is an edge key. Both are found in the
    // single "net" object, so neither side may treat that object as its own and replace it.
    EXPECT_EQ(*quarn::Quarn::config::netTimeoutsRead, quarn::time::Duration(45s));

    // The loaded document has no "processing" object, so the assignment has to create one. The
    // check on associations.threads below shows that it leaves the neighbouring section with its
    // 7.
    config::dicomScp::processing::threads = std::uint64_t{9};
    {
        // The reference into the document is used only under the lock. The block ends both before
        // the next load replaces the document they belong to.
        const auto lock = conf::lockGlobal();
        const Json& scp = conf::globalDoc().document()["services"]["dicom-scp"];
        EXPECT_EQ(scp["processing"]["threads"], 9);
        EXPECT_EQ(scp["associations"]["threads"], 7);
    }

    // A member named with the dot is no key of the schema.
    conf::globalDoc().loadJson(Json::parse(R"({"services": {"dicom-scp": {"associations.threads": 7}}})"));
    // The 7 sits under one member whose name contains a dot, and the lookup goes level by level,
    // so it is not found. The load does not complain, and the field falls back to its default of
    // 200.
    EXPECT_EQ(*config::dicomScp::associationsThreads, 200u);
}

TEST_F(Schema, EmptyDocumentReadsTheDefaults) {
    EXPECT_EQ(*config::metaVersion, 2u);
    EXPECT_EQ(*config::net::port, 443u);
    // The default host lies under .invalid, a top-level domain reserved so that it does not
    // resolve. An installation therefore reaches no server until a host is configured, and the
    // next check keeps that ending in place.
    EXPECT_EQ(*config::net::host, Str(defaultCloudHost));
    EXPECT_TRUE(std::string_view(*config::net::host).ends_with(".invalid"));
    EXPECT_EQ(*config::dicomScp::port, 1112u);
    // The default is stored with its macro and expanded when it is read. The expected path goes
    // through the same application object, because the data folder is not a fixed text.
    EXPECT_EQ(*config::dicomScp::path, quarn::file::Path(app_.expandMacros("%DataDir%/scp")));
    EXPECT_EQ(*config::dicomScp::queueLimitWeight, quarn::util::Size(21474836480ull));
    EXPECT_EQ(*config::dicom::processingMode, quarncom::ProcessingMode::optimize);
    EXPECT_EQ(*config::downlink::mode, service::DownlinkMode::ConsumerFormat);
    // Both routings take this key from one template, but each with its own default: 10 s for the
    // external routing and 5 s for the downlink.
    EXPECT_EQ(*config::dicomExtRouting::localRetryInterval, quarn::time::Duration(10s));
    EXPECT_EQ(*config::downlink::localRetryInterval, quarn::time::Duration(5s));
    EXPECT_TRUE(*config::hl7InboundTcp::requireMessageControlId);
    // The four keys whose default is the empty text read it without failing.
    EXPECT_EQ(*config::auth::token, "");
    // An empty default is still a default. These reads give the empty text, where a key without
    // any default throws, as the next test shows.
    EXPECT_EQ(*config::auth::embeddedType, "");
    EXPECT_EQ(*config::hl7InboundTcp::receivingApp, "");
    EXPECT_EQ(*config::hl7InboundTcp::receivingFacility, "");
}

TEST_F(Schema, KeysWithoutDefaultFailUntilGiven) {
    // These are the eight keys shown as null in the table, and auth.user, whose missing default
    // the filter hides there. Each read is wrapped in a function so that it runs inside thrown and
    // not while the array is being built.
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"auth.user", [] { (void)*config::auth::user; }},
        {"services.dicom-extrouting.ae_address", [] { (void)*config::dicomExtRouting::aeAddress; }},
        {"services.dicom-dir.path", [] { (void)*config::dicomDir::path; }},
        {"services.downlink.path", [] { (void)*config::downlink::path; }},
        {"services.hl7-inbound.path", [] { (void)*config::hl7Inbound::path; }},
        {"services.hl7-outbound.path", [] { (void)*config::hl7Outbound::path; }},
        {"services.hl7-inbound-tcp.port", [] { (void)*config::hl7InboundTcp::port; }},
        {"services.hl7-outbound-tcp.address", [] { (void)*config::hl7OutboundTcp::address; }},
        {"services.hl7-outbound-tcp.port", [] { (void)*config::hl7OutboundTcp::port; }},
    };
    for (const auto& [path, read] : reads) {
        SCOPED_TRACE(path);
        // The message ends with the full path, so whoever reads it can tell which key has to be
        // set.
        EXPECT_THAT(thrown(read), HasError(Code::NotFound, std::string("Field has no initial value ") + path));
    }

    // The failed read is logged before it propagates.
    quarn::test::ScopedCapture capture;
    // The record is written at level Warn, so the logger must let that level through before the
    // read is tried.
    quarn::log::options().level = quarn::log::Level::Warn;
    EXPECT_THAT(thrown([] { (void)*config::hl7InboundTcp::port; }), HasError(Code::NotFound));
    // The records are searched and not counted, so other messages written during the read do not
    // disturb the check.
    bool logged = false;
    for (const auto& r : capture.records())
        logged |= r.level == quarn::log::Level::Warn &&
                  std::string_view(r.message).starts_with(
                      "Throwing from attempted get on config field services.hl7-inbound-tcp.port");
    EXPECT_TRUE(logged);

    // A value in the document is enough to end the failure. The same field object now reads 2575,
    // so the error was not remembered from the earlier attempts.
    conf::globalDoc().loadJson(Json::parse(R"({"services": {"hl7-inbound-tcp": {"port": 2575}}})"));
    EXPECT_EQ(*config::hl7InboundTcp::port, 2575u);
}

TEST_F(Schema, CommandLineBeatsEnvironmentBeatsDocument) {
    // The three sources are added from the weakest to the strongest, and none is taken away. The
    // port reads 1000, then 3000, then 2000, so each step shows the new source winning over those
    // still present beneath it.
    conf::globalDoc().loadJson(Json::parse(R"({"services": {"dicom-scp": {"port": 1000}}})"));
    EXPECT_EQ(*config::dicomScp::port, 1000u);

    const Str envName = conf::override::EnvVar::path(config::dicomScp::port);
    // The name is the application's name and the key path in capitals, with an underscore for each
    // dot. The hyphen of "dicom-scp" stays as it is.
    EXPECT_EQ(envName, "FERROW_SERVICES_DICOM-SCP_PORT");
    // The fixture's setEnv notes the name, and TearDown unsets it, so the port does not leak into
    // later tests of this process.
    setEnv(envName, "3000");
    EXPECT_EQ(*config::dicomScp::port, 3000u);

    const auto arg = app_.pushArg("--services.dicom-scp.port=2000");
    EXPECT_EQ(*config::dicomScp::port, 2000u);
}

TEST_F(Schema, JsonFormIsTheOverrideElseTheDefaultNeverTheDocument) {
    // The argument true asks for secrets to be filtered. With false the same call gives the real
    // default, here the empty text.
    EXPECT_EQ(config::auth::token.__toJson(true), "[FILTERED]");
    EXPECT_EQ(config::auth::token.__toJson(false), "");
    // Without the filter a missing default comes out as null, and the call does not throw as a
    // read of the field would.
    EXPECT_TRUE(config::auth::user.__toJson(false).is_null());
    EXPECT_EQ(config::dicomScp::queueLimitWeight.__toJson(false), "21474836480"); // a text, not a number
    EXPECT_EQ(config::hl7InboundTcp::requireMessageControlId.__toJson(false), true);

    conf::globalDoc().loadJson(Json::parse(R"({"net": {"port": 1000}, "auth": {"token": "tok-1"}})"));
    // The document now holds 1000, and a read of the field would give that. This form skips the
    // document and still shows the default, 443.
    EXPECT_EQ(config::net::port.__toJson(false), 443);
    EXPECT_EQ(config::auth::token.__toJson(true), "[FILTERED]");
    const auto arg = app_.pushArg("--net.port=1443");
    EXPECT_EQ(config::net::port.__toJson(false), 1443);
    // The hint describes the declaration, so it keeps 443 even while the override makes the port
    // 1443.
    EXPECT_EQ(config::net::port.initialHint(), "Number (443)");
}

TEST_F(Schema, DisplayFormFiltersSecretsWhateverTheyHold) {
    conf::globalDoc().loadJson(Json::parse(R"({
        "auth": {"token": "tok-Zq81", "user": "someone@example.org"},
        "services": {"dicom-scp": {"port": 2000}}
    })"));
    // The rendered form is searched as plain text first, which would find a secret anywhere in it,
    // and parsed as JSON afterwards.
    const Str shown = conf::globalDoc().__render();
    EXPECT_THAT(shown, testing::Not(testing::HasSubstr("tok-Zq81")));
    EXPECT_THAT(shown, testing::Not(testing::HasSubstr("someone@example.org")));
    Json display = Json::parse(shown);
    // embedded_type is not in the loaded document, yet it looks just like the two that are. The
    // display form therefore does not reveal which secrets have been set.
    for (const char* key : {"token", "user", "embedded_type"}) EXPECT_EQ(display["auth"][key], "[FILTERED]") << key;
    // The whole document's display form does show loaded values, unlike the form of a single field
    // tested above: 2000 appears here and not the default 1112.
    EXPECT_EQ(display["services"]["dicom-scp"]["port"], 2000);
    // A key without a value or a default is listed as null, so rendering does not fail on the keys
    // whose reads throw.
    EXPECT_TRUE(display["services"]["dicom-dir"]["path"].is_null());
}

// Adds what saving needs to the schema fixture: a temporary folder, a path for config.json and a
// machine id file for the secret code. The file is not created here; a test has to save before it
// calls read.
class SchemaFile : public Schema {
protected:
    void SetUp() override {
        Schema::SetUp();
        ASSERT_TRUE(dir_.ok());
        file_ = dir_ / "config.json";
        // A fixed machine id inside the temporary folder makes the tests independent of the host.
        // The stream closes at the end of the statement, so the file is complete when its path is
        // handed over.
        std::ofstream(dir_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
        conf::secret::setMachineIdFile(dir_ / "machine-id");
    }
    void TearDown() override {
        // The global paths are cleared while the folder still exists, since dir_ goes away with
        // the fixture and the settings would outlive it.
        conf::secret::setMachineIdFile({});
        conf::secret::setKeyFolder({});
        Schema::TearDown();
    }
    std::string read() const { return quarn::file::readAll(file_).value(); }

    quarn::test::TempFolder dir_{{}, "edge-conf"};
    std::filesystem::path file_;
};

TEST_F(SchemaFile, SaveWritesOnlyHeldValuesNestedAndIndentedBy4) {
    // The input mixes real keys with two members the schema does not know: "stray" at the root,
    // and the fallback title under "downlink", which exists only for the external routing. Neither
    // may reach the file.
    conf::globalDoc().loadJson(Json::parse(R"({
        "meta": {"version": 2},
        "services": {
            "dicom-scp": {"associations": {"threads": 7}},
            "downlink": {"dest_ae_title_fallback": "NOT-A-KEY", "mode": "DICOM"}
        },
        "stray": 1
    })"));
    conf::globalDoc().save(file_);
    // The whole text is compared, so the indentation, the order of the members and the absence of
    // a line break after the last brace all count. Defaults are left out as well: no port appears,
    // although reading it would give 1112.
    EXPECT_EQ(read(), R"({
    "meta": {
        "version": 2
    },
    "services": {
        "dicom-scp": {
            "associations": {
                "threads": 7
            }
        },
        "downlink": {
            "mode": "DICOM"
        }
    }
})");
}

TEST_F(SchemaFile, SecretsAreStoredProtected) {
    // The values are assigned as clear text. Protecting them is the work of the library on the way
    // to the file, so callers need no step of their own.
    config::auth::token = Str("tok-Zq81-secret");
    config::auth::user = Str("someone@example.org");
    conf::globalDoc().save(file_);
    const std::string text = read();
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("tok-Zq81-secret")));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("someone@example.org")));
    Json stored = Json::parse(text);
    // The searches above would also pass if the secrets had been dropped. This shows that
    // something is stored in their place and that it has the protected form.
    EXPECT_TRUE(conf::secret::looksProtected(stored["auth"]["token"].get<std::string>()));
    EXPECT_TRUE(conf::secret::looksProtected(stored["auth"]["user"].get<std::string>()));

    // The document is emptied first, so the values read back below can come only from the file and
    // not from the assignments.
    conf::globalDoc().loadJson(nullptr);
    conf::globalDoc().load(file_);
    EXPECT_EQ(*config::auth::token, "tok-Zq81-secret");
    EXPECT_EQ(*config::auth::user, "someone@example.org");
}

using SchemaDeathTest = Schema;

// A field registers itself when it is constructed, and a path already taken ends the process.
// EXPECT_DEATH runs each declaration in a child process, so this one keeps its registry unchanged.
// The parentheses around the braces keep the commas of the template arguments from splitting the
// macro's arguments.
TEST_F(SchemaDeathTest, DuplicateKeyPathEndsTheProcessAlsoByCase) {
    // "PORT" differs from the existing key only in letter case and still counts as the same path.
    // The message shows the path as the new field spells it.
    EXPECT_DEATH(({ conf::Field<"PORT", std::uint16_t, Config::Services::DicomSCP> again{"dup"}; }),
                 "Failed to evaluate inserted Duplicate config field services.dicom-scp.PORT");
    // This field is declared in the library's section class while the existing net.port belongs to
    // the edge schema. Both sections have the path "net", so the clash is found across the two
    // trees.
    EXPECT_DEATH(({ conf::Field<"port", std::uint16_t, quarn::Quarn::Config::Net> again{"dup"}; }),
                 "Failed to evaluate inserted Duplicate config field net.port");
}

} // namespace
} // namespace edge
