// The listener's worklist C-FIND with its real cloud link, against the simulated
// cloud service and DCMTK's findscu: the request line the cloud receives, one
// Pending response per item with its identifier, the failures that answer
// 0xC000 while the association goes on, a cancel, and the FIND classes that are refused
// at negotiation or abort the association. Identifiers no toolkit writes (nested
// thousands of levels deep, larger than the listener takes) go out as raw bytes.

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/test/dicom/RawDimse.h"
#include "libquarncom/test/support/nested.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/freePort.h"
#include "quarnLib/test/support/peakMemory.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace {

using edge::service::dcm::SCP;
using quarncom::test::quote;
using quarncom::test::run;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SCPWorklistTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(sim_->ok());
        sim_->control({{"cmd", "reset"}});
        useCloudPort(sim_->port());
        port_ = quarn::test::freePort();
        const nlohmann::json scp = {{"path", (dir_.path() / "scp").native()},
                                    {"port", port_},
                                    {"associations", {{"threads", 2}, {"max_scan_wait", "20s"}}}};
        quarn::conf::globalDoc().loadJson({{"services", {{"dicom-scp", scp}}}});
        scp_ = std::make_unique<SCP>("dicom-scp", SCP::Environment{edge::service::dcm::cloudLink(),
                                                                   quarn::file::Path(dir_.path() / "tmp"), {}});
        ASSERT_NO_THROW(scp_->init());
        for (int i = 0; i < 500 && run("echoscu -to 5 127.0.0.1 " + std::to_string(port_)).status != 0; ++i)
            std::this_thread::sleep_for(50ms);
        fs::create_directories(out());
    }
    void TearDown() override {
        scp_.reset();
        quarn::conf::globalDoc().loadJson(nullptr);
    }

    /// Before the listener starts: the process-wide options are not for change under it.
    void useCloudPort(int port) {
        ASSERT_TRUE(quarn::test::pointAtSim(quarn::conn::defaultOptions(), *sim_,
                                            {.port = static_cast<std::uint16_t>(port)}));
    }

    fs::path out() const { return dir_.path() / "out"; }

    /// findscu -W from `out()` (response files written there with -X), with
    /// `args`, querying with the identifiers in `files` (if any).
    quarncom::test::Ran findscu(const std::string& args, const std::string& files = "") {
        return run("cd " + quote(out().native()) + " && findscu -W -v -X -to 60 -aet US01 -aec GATEWAY " + args +
                   " 127.0.0.1 " + std::to_string(port_) + " " + files);
    }

    /// The worklist request lines the cloud received.
    std::vector<std::string> worklistLines() {
        std::vector<std::string> lines;
        const nlohmann::json reply = sim_->control({{"cmd", "received"}});
        for (const auto& r : reply["received"])
            if (r["verb"] == "worklist") lines.push_back(r["line"]);
        return lines;
    }

    void push(const nlohmann::json& item) { sim_->control({{"cmd", "push"}, {"queue", "worklist"}, {"item", item}}); }

    /// dcmdump of a response file written by findscu.
    std::string dump(const std::string& name) { return run("dcmdump +L " + quote((out() / name).native())).out; }

    /// The bytes of (6301,`element`) in a response file, trailing padding removed.
    std::string privateValue(const std::string& name, Uint16 element) {
        DcmFileFormat file;
        if (file.loadFile((out() / name).c_str()).bad()) return "<unreadable>";
        DcmElement* found = nullptr;
        if (file.getDataset()->findAndGetElement(DcmTagKey(0x6301, element), found).bad()) return "<absent>";
        Uint8* bytes = nullptr;
        if (found->getUint8Array(bytes).bad() || bytes == nullptr) return "<no bytes>";
        std::string value(reinterpret_cast<const char*>(bytes), found->getLength());
        while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
        return value;
    }

    const char* argv_[1] = {"FerrowTest"};
    quarn::Quarn::LibApp app_{"Ferrow", 1, argv_};
    quarn::test::TempFolder dir_;
    static void SetUpTestSuite() { sim_ = std::make_unique<quarn::test::CloudSim>("sim-token"); }
    static void TearDownTestSuite() { sim_.reset(); }
    static inline std::unique_ptr<quarn::test::CloudSim> sim_;
    quarn::test::ScopedCapture capture_;
    int port_ = 0;
    std::unique_ptr<SCP> scp_;
};

const char* const kModalityKeys =
    "-k PatientName=DOE^JANE -k PatientID -k 'ScheduledProcedureStepSequence[0].Modality=US' "
    "-k 'ScheduledProcedureStepSequence[0].ScheduledStationAETitle=US01' "
    "-k 'ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101'";

TEST_F(SCPWorklistTest, EachItemOfTheCloudBecomesOnePendingResponse) {
    push({{"patient_name", "DOE^JANE"},
          {"patient_id", "P1"},
          {"accession_number", "A1"},
          {"modality", "US"},
          {"ge_patient_email", "jane@example.org"},
          {"ge_sonographer_email", "s@example.org"}});
    push({{"patient_name", "DOE^JOHN"}, {"series_number", 5}, {"scheduled_procedure_start_date", nullptr}});
    push("not an object");

    const auto found = findscu(kModalityKeys);
    ASSERT_EQ(found.status, 0) << found.out;

    const auto lines = worklistLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("sim-token\\|WORKLIST\\|keys\\|calling_aetitle=US01&called_aetitle="
                                                      "GATEWAY&name=DOE%20JANE&aetitle=US01&modality=US&start="
                                                      "20240101000000&end=20240101235959&now=[0-9]{14}\\|~~")))
        << lines[0];

    // Three Pending responses, then Success without identifier.
    ASSERT_TRUE(fs::exists(out() / "rsp0003.dcm")) << found.out;
    EXPECT_FALSE(fs::exists(out() / "rsp0004.dcm"));
    const std::string first = dump("rsp0001.dcm");
    EXPECT_THAT(first, HasSubstr("(0008,0005) CS [ISO_IR 192]"));
    EXPECT_THAT(first, HasSubstr("(0010,0010) PN [DOE^JANE]"));
    EXPECT_THAT(first, HasSubstr("(0008,0050) SH [A1]"));
    EXPECT_THAT(first, HasSubstr("(0040,0100) SQ"));
    EXPECT_THAT(first, HasSubstr("(0008,0060) CS [US]"));
    EXPECT_THAT(first, HasSubstr("(6301,0010) LO [KRETZ_PRIVATE]"));
    // Over implicit VR (the listener's first choice) the private elements arrive
    // without their VR: their bytes are compared.
    EXPECT_EQ(privateValue("rsp0001.dcm", 0x1010), "jane@example.org");
    EXPECT_EQ(privateValue("rsp0001.dcm", 0x1013), "s@example.org");
    const std::string second = dump("rsp0002.dcm");
    EXPECT_THAT(second, HasSubstr("(0020,0011) IS [5]"));
    EXPECT_THAT(second, HasSubstr("(0040,0100) SQ"));
    EXPECT_THAT(second, Not(HasSubstr("(6301,")));
    const std::string third = dump("rsp0003.dcm");
    EXPECT_THAT(third, HasSubstr("(0008,0005) CS [ISO_IR 192]"));
    EXPECT_THAT(third, Not(HasSubstr("(0010,0010)")));
}

TEST_F(SCPWorklistTest, AFailedSearchAnswersFailureAndTheAssociationGoesOn) {
    // Two queries in one association: the first meets a reply without
    // "worklist_response", the second is answered.
    push({{"patient_id", "P1"}});
    sim_->control({{"cmd", "fault"}, {"verb", "worklist"}, {"body", "{}"}, {"count", 1}});
    const fs::path q = dir_.path() / "q.dcm";
    {
        DcmDataset ds;
        ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "DOE").good());
        ASSERT_TRUE(ds.saveFile(q.c_str(), EXS_LittleEndianExplicit).good());
    }
    const auto found = findscu("", quote(q.native()) + " " + quote(q.native()));
    EXPECT_EQ(found.status, 0) << found.out;
    EXPECT_THAT(found.out, HasSubstr("Failed: UnableToProcess")) << found.out;
    EXPECT_EQ(worklistLines().size(), 2u);
    // findscu numbers the files across the association: the second query's one item.
    EXPECT_TRUE(fs::exists(out() / "rsp0002.dcm")) << found.out;
    EXPECT_THAT(found.out, Not(HasSubstr("Abort"))) << found.out;

    // A cloud that refuses the search: one failure response as well.
    sim_->control({{"cmd", "fault"}, {"verb", "worklist"}, {"reply", "NO"}, {"count", 1}});
    const auto dropped = findscu("-k PatientName=DOE");
    EXPECT_EQ(dropped.status, 0) << dropped.out;
    EXPECT_THAT(dropped.out, HasSubstr("Failed: UnableToProcess")) << dropped.out;
}

TEST_F(SCPWorklistTest, ACancelEndsTheResponsesWithCancel) {
    // More responses than the connection buffers: the listener is still sending
    // when the cancel, sent after the first response, arrives.
    for (int i = 0; i < 2000; ++i) push({{"patient_id", "P" + std::to_string(i)}, {"patient_name", "DOE^JANE"}});
    const auto found = findscu("--cancel 1 -k PatientName=DOE^JANE");
    EXPECT_EQ(found.status, 0) << found.out.substr(0, 2000);
    EXPECT_THAT(found.out, HasSubstr("Received Final Find Response (Cancel")) << found.out.substr(found.out.size() - 2000);
    EXPECT_FALSE(fs::exists(out() / "rsp2000.dcm"));
    EXPECT_EQ(worklistLines().size(), 1u);
}

// A worklist the cloud answers with ten thousand items (about 17 MB of JSON) is
// held once while it is taken apart: the list was copied out of the parsed reply
// while the reply was alive, so the parsed reply was held twice (the peak rose by
// 185 MB; parsing it takes about 84 MB, its bytes 17 MB). Under a sanitizer,
// whose gateway is several times slower and whose allocator pads every block,
// the items are fewer, and the peak of what the process holds is held against
// what parsing the reply takes here.
TEST_F(SCPWorklistTest, ALongWorklistIsHeldOnceAndEveryItemIsAnswered) {
    // Items as a site's worklist holds them: some forty short fields each.
    const char* const texts[] = {"accession_number", "admitting_diagnosis_description", "filler_order_number",
                                 "ge_patient_email", "ge_patient_phone", "ge_performing_physician_email",
                                 "ge_performing_physician_phone", "ge_referring_physician_email",
                                 "ge_referring_physician_phone", "ge_sonographer_email", "ge_sonographer_phone",
                                 "manufacturer", "manufacturer_model_name", "other_patient_ids",
                                 "other_patient_names", "patient_address", "patient_id", "patient_name",
                                 "patient_phone", "performing_physician_name", "placer_order_number",
                                 "referring_physician", "referring_physician_address", "referring_physician_phone",
                                 "requested_procedure_comments", "requested_procedure_description",
                                 "requesting_physician", "scheduled_performing_physician_name",
                                 "scheduled_procedure_comments", "series_description", "study_description",
                                 "study_id", "duzaviz_service_request_comments"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitized = true;
    constexpr int kItems = 2000;
#else
    constexpr bool kSanitized = false;
    constexpr int kItems = 10000;
#endif
    std::string reply = R"({"worklist_response":[)";
    for (int i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i);
        reply += (i > 0 ? ",{" : "{");
        reply += R"("modality":"US","patient_sex":"F","patients_birth_date":"19700101","study_date":"20240101",)"
                 R"("study_time":"080000","scheduled_station_ae_title":"US01",)"
                 R"("scheduled_procedure_start_date":"20240101","scheduled_procedure_start_time":"080000",)"
                 R"("study_instance_uid":"1.2.840.99.47.1.)" + n + "\"";
        for (const std::string key : texts) reply += ",\"" + key + "\":\"" + key.substr(0, 12) + "-" + n + "\"";
        reply += "}";
    }
    reply += "]}";
    sim_->control({{"cmd", "fault"}, {"verb", "worklist"}, {"body", reply}, {"count", 1}});
    std::uint64_t parsed = 0;
    {
        const quarn::test::PeakHeld peak;
        ASSERT_TRUE(peak.ok());
        ASSERT_TRUE(quarn::json::parse(reply).hasValue());
        parsed = peak.growth();
    }

    const quarn::test::PeakHeld peak;
    ASSERT_TRUE(peak.ok());
    // Without -X, and findscu's report kept out of this process: the responses
    // are counted in it.
    const fs::path report = dir_.path() / "findscu.txt";
    const auto found = run("findscu -W -v -to 120 -aet US01 -aec GATEWAY -k PatientName -k PatientID 127.0.0.1 " +
                           std::to_string(port_) + " > " + quote(report.native()) + " 2>&1");
    const std::uint64_t growth = peak.growth();
    ASSERT_EQ(found.status, 0);
    std::size_t pending = 0;
    bool success = false;
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(Pending)") != std::string::npos) ++pending;
        if (line.find("Received Final Find Response (Success)") != std::string::npos) success = true;
    }
    EXPECT_EQ(pending, static_cast<std::size_t>(kItems));
    EXPECT_TRUE(success);
    // The parse, the reply's bytes and a margin; not the parse twice.
    const std::uint64_t bound = kSanitized ? parsed + parsed / 2 + reply.size() : std::uint64_t{150} << 20;
    EXPECT_LT(growth, bound) << "parsing the reply takes " << parsed;
}

TEST_F(SCPWorklistTest, AnEmptyWorklistAnswersSuccessAlone) {
    const auto found = findscu("-k PatientName=NOBODY");
    EXPECT_EQ(found.status, 0) << found.out;
    EXPECT_FALSE(fs::exists(out() / "rsp0001.dcm"));
    EXPECT_THAT(found.out, HasSubstr("Success")) << found.out;
}

TEST_F(SCPWorklistTest, APatientRootFindIsRefusedAtNegotiation) {
    const auto found = run("findscu -P -v -to 30 -k QueryRetrieveLevel=PATIENT -k PatientName 127.0.0.1 " +
                           std::to_string(port_));
    EXPECT_NE(found.status, 0) << found.out;
    EXPECT_EQ(worklistLines().size(), 0u);
}

/// One element of an identifier: implicit VR where `vr` is empty, else explicit
/// VR (OB with its 4-byte length).
std::string element(Uint16 group, Uint16 number, std::string value, const std::string& vr = "") {
    using edge::test::littleEndian;
    if (vr.empty()) return edge::test::implicitElement(group, number, std::move(value));
    if (value.size() % 2 != 0) value.push_back(' ');
    const auto length = static_cast<std::uint32_t>(value.size());
    const std::string tag = littleEndian(group, 2) + littleEndian(number, 2) + vr;
    if (vr == "OB") return tag + std::string(2, '\0') + littleEndian(length, 4) + value;
    return tag + littleEndian(length, 2) + value;
}

/// A worklist identifier: the Referenced Series Sequence (0008,1115) holding
/// itself `depth` levels deep (each level a sequence and one item, both of
/// undefined length), then Patient's Name "DOE".
std::string nestedIdentifier(std::size_t depth, bool explicitVR) {
    using quarncom::test::Encoding;
    return quarncom::test::nestedLevels(
               {.levels = depth, .encoding = explicitVR ? Encoding::ExplicitLittle : Encoding::ImplicitLittle}) +
           element(0x0010, 0x0010, "DOE", explicitVR ? "PN" : "");
}

/// What a raw C-FIND was answered.
struct FindAnswer {
    int pending = 0;
    /// The final status; none when the association ended first.
    std::optional<Uint16> status;
};

/// One association with the worklist's presentation context in one transfer
/// syntax, on which C-FINDs go out with their identifiers as raw bytes: data set
/// PDVs written as they are, never parsed here (the toolkit's writer recurses
/// as deep as a data set nests). The association announces `maxPDU` as the
/// largest PDU it takes (0: no limit).
class RawFind {
public:
    RawFind(int port, const char* syntax, long maxPDU = ASC_DEFAULTMAXPDU) {
        if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net_).bad()) return;
        if (maxPDU == 0) ASC_setTransportLayer(net_, new edge::test::UnlimitedPduLayer, 1);
        T_ASC_Parameters* params = nullptr;
        ASC_createAssociationParameters(&params, maxPDU == 0 ? ASC_DEFAULTMAXPDU : maxPDU);
        ASC_setAPTitles(params, "WL-RAW", "GATEWAY", nullptr);
        ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(port)).c_str());
        const char* syntaxes[] = {syntax};
        ASC_addPresentationContext(params, 1, UID_FINDModalityWorklistInformationModel, syntaxes, 1);
        if (ASC_requestAssociation(net_, params, &association_).bad()) {
            if (association_ == nullptr) ASC_destroyAssociationParameters(&params);
            return;
        }
        ready_ = ASC_countAcceptedPresentationContexts(association_->params) == 1;
    }
    ~RawFind() {
        if (association_ != nullptr) {
            if (ready_) ASC_releaseAssociation(association_);
            ASC_destroyAssociation(&association_);
        }
        if (net_ != nullptr) ASC_dropNetwork(&net_);
    }
    bool ready() const { return ready_; }

    /// One C-FIND with `identifier`; the answers are read until the final one.
    FindAnswer find(const std::string& identifier) {
        FindAnswer answer;
        const std::string command = edge::test::rawCommand(0x0020, UID_FINDModalityWorklistInformationModel, nextId_++);
        if (!ready_ || !edge::test::sendPDVs(*association_, DUL_COMMANDPDV, 1, command) ||
            !edge::test::sendPDVs(*association_, DUL_DATASETPDV, 1, identifier))
            return answer;
        return answers();
    }

    /// The same, the request's PDUs packed as `packing` says, the identifier in
    /// PDVs of `piece` bytes.
    FindAnswer findPacked(edge::test::Packing packing, const std::string& identifier, std::size_t piece) {
        const std::string command = edge::test::rawCommand(0x0020, UID_FINDModalityWorklistInformationModel, nextId_++);
        if (!ready_ ||
            !edge::test::sendRaw(*association_, edge::test::packedRequest(packing, 1, command, identifier, piece)))
            return {};
        return answers();
    }

private:
    /// The responses that come next, read until the final one.
    FindAnswer answers() {
        FindAnswer answer;
        for (;;) {
            T_ASC_PresentationContextID id = 0;
            T_DIMSE_Message reply{};
            DcmDataset* detail = nullptr;
            OFCondition cond = DIMSE_receiveCommand(association_, DIMSE_NONBLOCKING, 120, &id, &reply, &detail);
            delete detail;
            if (cond.bad() || reply.CommandField != DIMSE_C_FIND_RSP) return answer;
            const T_DIMSE_C_FindRSP& response = reply.msg.CFindRSP;
            if (response.DataSetType != DIMSE_DATASET_NULL) {
                DcmDataset* found = nullptr;
                cond = DIMSE_receiveDataSetInMemory(association_, DIMSE_NONBLOCKING, 120, &id, &found, nullptr, nullptr);
                delete found;
                if (cond.bad()) return answer;
            }
            if (!DICOM_PENDING_STATUS(response.DimseStatus)) {
                answer.status = response.DimseStatus;
                return answer;
            }
            ++answer.pending;
        }
    }

    T_ASC_Network* net_ = nullptr;
    T_ASC_Association* association_ = nullptr;
    bool ready_ = false;
    Uint16 nextId_ = 1;
};

// The toolkit reads an identifier recursively, one level of its call stack per
// sequence level: nested thousands of levels deep, a few hundred kilobytes end
// the process. The listener takes the identifier's bytes first and checks them:
// one nested deeper than quarncom::maxSequenceNesting, or larger than a
// mebibyte, is answered 0xC000 with an Error record, never parsed nor searched,
// and the next query on the same association is answered as usual; so is one
// the toolkit cannot read, which is read whole before it is parsed.
TEST_F(SCPWorklistTest, AnIdentifierTooDeepOrTooLargeAnswersFailureAndTheAssociationGoesOn) {
    push({{"patient_id", "P1"}, {"patient_name", "DOE^JANE"}});
    const char* const tooDeep = "Sequences nested deeper than 128 levels";
    const char* const tooLarge = "C-FIND identifier larger than 1048576 bytes";
    // Text read as elements declares values far past its end.
    const char* const unreadable = "Value runs past the end of the data";
    std::string notDataSet;
    for (int i = 0; i < 8; ++i) notDataSet += "MSH|^~\\&|not a data set\r";
    // The Error records of refused queries that name `why`.
    const auto refusals = [&](const char* why) {
        const auto records = capture_.records();
        return std::count_if(records.begin(), records.end(), [&](const auto& r) {
            return r.level == quarn::log::Level::Error && r.message.starts_with("C-FIND DIMSE reception failed") &&
                   r.message.find(why) != std::string::npos;
        });
    };
    struct Case {
        const char* what;
        std::string identifier;
        const char* refusedAs; // nothing: answered as usual
    };
    for (const bool explicitVR : {false, true}) {
        SCOPED_TRACE(explicitVR ? "explicit VR little endian" : "implicit VR little endian");
        // 36 bytes a level in explicit VR, 32 in implicit.
        const std::size_t underMebibyte = explicitVR ? 29000 : 32000;
        // An Encapsulated Document of `size` bytes, the whole identifier.
        const auto document = [&](std::size_t size) {
            return element(0x0042, 0x0011, std::string(size, 'x'), explicitVR ? "OB" : "");
        };
        const std::size_t mebibyteValue = (std::size_t(1) << 20) - (explicitVR ? 12 : 8);
        const std::vector<Case> cases = {
            {"nested 8,000 levels deep", nestedIdentifier(8000, explicitVR), tooDeep},
            {"nested as deep as a mebibyte holds", nestedIdentifier(underMebibyte, explicitVR), tooDeep},
            {"nested 40,000 levels deep (over a mebibyte)", nestedIdentifier(40000, explicitVR), tooLarge},
            {"nested 129 levels deep", nestedIdentifier(129, explicitVR), tooDeep},
            {"nested 128 levels deep", nestedIdentifier(128, explicitVR), nullptr},
            {"a mebibyte and two bytes", document(mebibyteValue + 2), tooLarge},
            {"a mebibyte", document(mebibyteValue), nullptr},
            {"no data set", notDataSet, unreadable},
        };
        RawFind association(port_, explicitVR ? UID_LittleEndianExplicitTransferSyntax
                                              : UID_LittleEndianImplicitTransferSyntax);
        ASSERT_TRUE(association.ready());
        const std::string plain = element(0x0010, 0x0010, "DOE", explicitVR ? "PN" : "");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::size_t searchesBefore = worklistLines().size();
            const auto refusalsBefore = c.refusedAs != nullptr ? refusals(c.refusedAs) : 0;
            const FindAnswer answer = association.find(c.identifier);
            if (c.refusedAs != nullptr) {
                EXPECT_EQ(answer.status, std::optional<Uint16>(0xC000));
                EXPECT_EQ(answer.pending, 0);
                EXPECT_EQ(worklistLines().size(), searchesBefore);
            } else {
                EXPECT_EQ(answer.status, std::optional<Uint16>(0x0000));
                EXPECT_EQ(answer.pending, 1);
                EXPECT_EQ(worklistLines().size(), searchesBefore + 1);
            }
            // The next query on the same association (served after the record of this one).
            const FindAnswer next = association.find(plain);
            ASSERT_EQ(next.status, std::optional<Uint16>(0x0000));
            EXPECT_EQ(next.pending, 1);
            if (c.refusedAs != nullptr) {
                EXPECT_EQ(refusals(c.refusedAs), refusalsBefore + 1);
            }
        }
    }
}

// A P-DATA-TF may carry any number of PDVs, and a command set may be cut
// anywhere. Packed every way, against each maximum a peer announces, each
// C-FIND is answered with its pending response and its final one, its
// identifier read as it was sent.
TEST_F(SCPWorklistTest, EveryPackingOfPDVsIsAnswered) {
    using edge::test::Packing;
    push({{"patient_id", "P1"}, {"patient_name", "DOE^JANE"}});
    // Over 600 bytes, read whole only when every PDV arrived intact.
    const std::string identifier = nestedIdentifier(20, false);
    for (const long maxPDU : {4096L, 16384L, 0L}) {
        RawFind association(port_, UID_LittleEndianImplicitTransferSyntax, maxPDU);
        ASSERT_TRUE(association.ready());
        for (const Packing packing : {Packing::CommandApart, Packing::CommandWithOneData, Packing::CommandWithAllData,
                                      Packing::DataInPairs, Packing::CommandInFragments}) {
            SCOPED_TRACE(testing::Message() << edge::test::packingName(packing) << ", peer's maximum " << maxPDU);
            const std::size_t searchesBefore = worklistLines().size();
            const FindAnswer answer = association.findPacked(packing, identifier, 64);
            ASSERT_EQ(answer.status, std::optional<Uint16>(0x0000));
            EXPECT_EQ(answer.pending, 1);
            const auto lines = worklistLines();
            ASSERT_EQ(lines.size(), searchesBefore + 1);
            EXPECT_THAT(lines.back(), HasSubstr("&name=DOE"));
        }
    }
}

TEST_F(SCPWorklistTest, AFindOfAnotherClassOverTheWorklistContextAborts) {
    T_ASC_Network* net = nullptr;
    ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &net).good());
    T_ASC_Parameters* params = nullptr;
    ASSERT_TRUE(ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU).good());
    ASSERT_TRUE(ASC_setAPTitles(params, "US01", "GATEWAY", nullptr).good());
    const std::string peer = "127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(ASC_setPresentationAddresses(params, "localhost", peer.c_str()).good());
    const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
    ASSERT_TRUE(ASC_addPresentationContext(params, 1, UID_FINDModalityWorklistInformationModel, syntaxes, 1).good());
    T_ASC_Association* assoc = nullptr;
    ASSERT_TRUE(ASC_requestAssociation(net, params, &assoc).good());
    ASSERT_EQ(ASC_countAcceptedPresentationContexts(assoc->params), 1);

    T_DIMSE_Message msg{};
    msg.CommandField = DIMSE_C_FIND_RQ;
    T_DIMSE_C_FindRQ& rq = msg.msg.CFindRQ;
    rq.MessageID = 1;
    OFStandard::strlcpy(rq.AffectedSOPClassUID, UID_FINDPatientRootQueryRetrieveInformationModel,
                        sizeof rq.AffectedSOPClassUID);
    rq.Priority = DIMSE_PRIORITY_MEDIUM;
    rq.DataSetType = DIMSE_DATASET_PRESENT;
    DcmDataset query;
    ASSERT_TRUE(query.putAndInsertString(DCM_PatientName, "DOE").good());
    const OFCondition sent = DIMSE_sendMessageUsingMemoryData(assoc, 1, &msg, nullptr, &query, nullptr, nullptr);
    ASSERT_TRUE(sent.good()) << sent.text();

    // No response: the association is aborted.
    T_ASC_PresentationContextID id = 0;
    T_DIMSE_Message reply{};
    const OFCondition received = DIMSE_receiveCommand(assoc, DIMSE_BLOCKING, 0, &id, &reply, nullptr);
    EXPECT_TRUE(received == DUL_PEERABORTEDASSOCIATION || received == DUL_NETWORKCLOSED || received.bad())
        << received.text();
    EXPECT_NE(reply.CommandField, DIMSE_C_FIND_RSP);
    EXPECT_EQ(worklistLines().size(), 0u);
    ASC_dropAssociation(assoc);
    ASC_destroyAssociation(&assoc);
    ASC_dropNetwork(&net);
}

} // namespace
