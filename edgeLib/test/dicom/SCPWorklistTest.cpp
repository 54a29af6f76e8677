// The listener's worklist C-FIND with its real cloud link, against the simulated
// cloud service and DCMTK's findscu: the request line the cloud receives, one
// Pending response per item with its identifier, the failures that answer
// 0xC000 while the association goes on, a cancel, and the FIND classes that are refused
// at negotiation or abort the association.

#include "edgeLib/service/dicom/SCP.h"
#include "libquarncom/test/support/tools.h"
#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conn/Options.h"
#include "quarnLib/conn/caFile.h"
#include "quarnLib/crypto/legacy/keyFile.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/test/support/CloudSim.h"
#include "quarnLib/test/support/simOptions.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/freePort.h"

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

#include <chrono>
#include <filesystem>
#include <fstream>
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
