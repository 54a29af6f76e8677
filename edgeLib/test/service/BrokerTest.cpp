// The broker: which sections enable a service, the order of init and deinit, and
// what a failing start leaves behind.
#include "edgeLib/service/Broker.h"
#include "edgeLib/test/config/EdgeConfigTest.h"
#include "edgeLib/test/service/StandIns.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace edge {
namespace {

using quarn::error::Code;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

class BrokerTest : public test::EdgeConfigTest {
protected:
    // Replaces the global document, so it has to run before init. The parse throws on malformed
    // text, which fails the test at once.
    void load(const char* text) { quarn::conf::globalDoc().loadJson(Json::parse(text)); }

    /// The messages of the captured records that equal `message` or begin with it and a blank.
    std::vector<std::string> logged(const std::string& message) const {
        // The added blank keeps longer words out: "Loading service" finds "Loading service
        // dicom-scp" but would not find "Loading services".
        std::vector<std::string> out;
        for (const auto& r : capture_.records())
            if (r.message == message || r.message.starts_with(message + " ")) out.push_back(r.message);
        return out;
    }

    // Lives in the fixture, so it can still be read after a broker in a test body has stopped and
    // destroyed its services.
    test::Journal journal_;
    quarn::test::ScopedCapture capture_;
};

TEST_F(BrokerTest, OnlyDocumentValuesOfRegisteredFieldsEnableAService) {
    struct Case {
        const char* what;
        const char* document;
        std::vector<std::string> overrides;
        std::vector<std::string> running;
    };
    // The last two rows show that presence counts, not difference: a port given in the document
    // enables the service even at its initial value, and so does a field one level deeper. An
    // unknown key or a command line override enables nothing.
    const Case cases[] = {
        {"no services section", R"({"net": {"port": 1443}})", {}, {}},
        {"empty sections", R"({"services": {"hl7-inbound": {}, "dicom-scp": {}}})", {}, {}},
        {"keys that are no fields", R"({"services": {"downlink": {"colour": "blue"}}})", {}, {}},
        {"an override alone", R"({})", {"--services.dicom-scp.port=1234"}, {}},
        {"one field at its initial value", R"({"services": {"dicom-scp": {"port": 1112}}})", {}, {"dicom-scp"}},
        {"a nested field", R"({"services": {"dicom-scp": {"upload": {"threads": 2}}}})", {}, {"dicom-scp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.document);
        // Holds the override scopes until the case is over, so that they are in force during init
        // and do not reach the next case.
        std::vector<quarn::Scope<>> pushed;
        for (const auto& arg : c.overrides) pushed.push_back(app_.pushArg(arg));
        // The capture gathers records over the whole test. Without this, the count of "Loading
        // service" lines would include those of earlier cases.
        capture_.sink().clear();

        service::Broker broker(test::standInFactory(journal_));
        broker.init();
        // A broker with nothing to run still counts as initialized, as in the first four cases.
        EXPECT_TRUE(broker.initialized());
        EXPECT_EQ(broker.names(), std::vector<quarn::string::Str>(c.running.begin(), c.running.end()));
        EXPECT_EQ(logged("Loading service").size(), c.running.size());
        broker.deinit();
    }
}

// Two orders are checked here. The log lines follow the order of instanceSectionPaths(), where
// hl7-inbound comes first and downlink last, while the init calls follow the sorted names, where
// dicom-dir comes first.
TEST_F(BrokerTest, InitialisesInNameOrderAndDeinitialisesInTheSameOrder) {
    load(R"({"services": {
        "hl7-outbound-tcp": {"port": 2575}, "downlink": {"path": "/tmp/d"},
        "dicom-scp": {"port": 1112}, "hl7-inbound": {"path": "/tmp/h"}, "dicom-dir": {"path": "/tmp/x"}}})");
    {
        service::Broker broker(test::standInFactory(journal_));
        broker.init();
        EXPECT_THAT(journal_.entries(), ElementsAre("init dicom-dir", "init dicom-scp", "init downlink",
                                                    "init hl7-inbound", "init hl7-outbound-tcp"));
        // The list order names the sections; the start follows the names.
        EXPECT_THAT(logged("Loading service"),
                    ElementsAre("Loading service hl7-inbound", "Loading service hl7-outbound-tcp",
                                "Loading service dicom-scp", "Loading service dicom-dir", "Loading service downlink"));
        // Leaves only the calls made by deinit for the next comparison.
        journal_.clear();
        broker.deinit();
        EXPECT_FALSE(broker.initialized());
        EXPECT_THAT(broker.names(), IsEmpty());
        // The last deinit comes before the first destroy, so no service object is gone while
        // another is still stopping. The broker is still in scope here: the destroying is done by
        // deinit, not by the broker's destructor.
        EXPECT_THAT(journal_.entries(),
                    ElementsAre("deinit dicom-dir", "deinit dicom-scp", "deinit downlink", "deinit hl7-inbound",
                                "deinit hl7-outbound-tcp", "destroy dicom-dir", "destroy dicom-scp",
                                "destroy downlink", "destroy hl7-inbound", "destroy hl7-outbound-tcp"));
    }
}

TEST_F(BrokerTest, AFailingInitStopsEveryServiceAndPropagates) {
    load(R"({"services": {"dicom-dir": {"path": "/tmp/x"}, "dicom-extrouting": {"ae_port": 104},
                          "dicom-scp": {"port": 1112}, "hl7-inbound": {"path": "/tmp/h"}}})");
    service::Broker broker(test::standInFactory(journal_, {"dicom-scp"}));
    try {
        broker.init();
        ADD_FAILURE() << "init did not throw";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(Code::InvalidState));
        EXPECT_EQ(e.message(), "stand-in refuses to start");
    }
    EXPECT_FALSE(broker.initialized());
    EXPECT_THAT(broker.names(), IsEmpty());
    // A failed init is followed at once by a deinit of the same service, and then the general stop
    // runs over the four objects. A service's deinit must therefore bear being called twice, and
    // being called without any init, as for hl7-inbound.
    EXPECT_THAT(journal_.entries(),
                ElementsAre("init dicom-dir", "init dicom-extrouting", "init dicom-scp", "deinit dicom-scp",
                            // then every object, the failed one again and the never started one
                            "deinit dicom-dir", "deinit dicom-extrouting", "deinit dicom-scp", "deinit hl7-inbound",
                            "destroy dicom-dir", "destroy dicom-extrouting", "destroy dicom-scp",
                            "destroy hl7-inbound"));
    // The failure is logged once, with both the service's name and the reason, besides being
    // thrown to the caller.
    const auto failures = logged("Failed to initialize service");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], ::testing::HasSubstr("dicom-scp"));
    EXPECT_THAT(failures[0], ::testing::HasSubstr("stand-in refuses to start"));
}

TEST(ServiceTypes, NamesSectionsAndExactLookup) {
    EXPECT_THAT(service::instanceSectionPaths(),
                ElementsAre("services.hl7-inbound", "services.hl7-inbound-tcp", "services.hl7-outbound-tcp",
                            "services.hl7-outbound", "services.dicom-scp", "services.dicom-dir",
                            "services.dicom-extrouting", "services.downlink"));
    // The name is what follows the last dot: "a.b.c" gives "c", a path without a dot is returned
    // whole, and a trailing dot gives an empty name.
    const std::pair<const char*, const char*> paths[] = {
        {"services.dicom-scp", "dicom-scp"}, {"dicom-scp", "dicom-scp"}, {"a.b.c", "c"}, {"", ""}, {"x.", ""}};
    for (const auto& [path, name] : paths) EXPECT_EQ(service::nameFromSectionPath(path), name) << path;

    // Lookup neither folds case, trims blanks, completes a prefix nor strips the section path; a
    // miss gives null instead of throwing.
    for (const char* name : {"DICOM-SCP", "dicom-scp ", " dicom-scp", "dicom", "", "services.dicom-scp"})
        EXPECT_EQ(service::createInstance(name), nullptr) << "'" << name << "'";
    for (const auto& type : service::ServiceTypes) {
        const auto instance = service::createInstance(type.name);
        ASSERT_NE(instance, nullptr) << type.name;
        EXPECT_EQ(instance->name, type.name);
    }
}

TEST_F(BrokerTest, AServiceThatCannotStartFailsTheBrokersStartClearly) {
    // The downlink service needs its folder.
    load(R"({"services": {"downlink": {"routing_threads": 1}}})");
    service::Broker broker;
    try {
        broker.init();
        ADD_FAILURE() << "init did not throw";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(Code::NotFound));
        EXPECT_THAT(std::string(e.message()), ::testing::HasSubstr("services.downlink.path"));
    }
    EXPECT_FALSE(broker.initialized());
    EXPECT_THAT(broker.names(), IsEmpty());
}

} // namespace
} // namespace edge
