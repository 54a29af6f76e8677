// The document's operations by key path: finding a field as written, reading
// its value as text and storing text whatever the field's type.
#include "quarnLib/test/conf/TestSchema.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace conf = quarn::conf;
using quarn::string::Str;

namespace {

// Checks lookup, text storage and text reads by dotted key path on the one global document.
// Because that document outlives a test, the fixture empties it before and after each one, so
// stored values cannot leak into the next.
class DocPath : public ::testing::Test {
protected:
    ftest::App app_{{"probe"}};
    void SetUp() override { conf::globalDoc().loadJson(nullptr); }
    void TearDown() override { conf::globalDoc().loadJson(nullptr); }
};

TEST_F(DocPath, FindsOnlyWholeKeyPathsAsWritten) {
    auto& doc = conf::globalDoc();
    // Comparing addresses proves the lookup yields the schema's own field object, not a copy.
    EXPECT_EQ(&doc.findFieldByPath("ftest.port").value().get(), &ftest::port);
    EXPECT_EQ(&doc.findFieldByPath("ftest.svc-a.associations.threads").value().get(), &ftest::threads);

    // Two sections, a wrong case, a misspelling and a trailing dot: none of them names a field.
    for (const char* path : {"ftest", "ftest.svc-a", "FTEST.PORT", "ftest.prot", "ftest.port."}) {
        try {
            (void)doc.findFieldByPath(path);
            ADD_FAILURE() << "found a field at '" << path << "'";
        } catch (const quarn::Error& e) {
            EXPECT_TRUE(quarn::error::is(e.code(), quarn::error::Code::NotFound)) << path;
            EXPECT_EQ(e.message().std(), "Configuration field not found by path " + std::string(path)) << path;
        }
    }
}

TEST_F(DocPath, TextIsStoredAsAJsonStringAndReadBackLeniently) {
    auto& doc = conf::globalDoc();
    // The number under svc-a blocks the path to threads, which the last check needs.
    doc.loadJson(nlohmann::json::parse(R"({"ftest": {"port": 80, "svc-a": 5}})"));

    int events = 0;
    // Adds 1 for port and 100 for another field, so a sum of 1 proves exactly one event, for port.
    const auto watch = doc.watch([&](const conf::FieldBase& f) { events += &f == &ftest::port ? 1 : 100; });
    doc.setFieldByPath("ftest.port", "1112");
    EXPECT_EQ(events, 1);
    {
        const auto lock = conf::lockGlobal();
        // JSON equality tells string from number, so this shows the 80 became text, which the
        // typed read below still turns into 1112.
        EXPECT_EQ(doc.document()["ftest"]["port"], nlohmann::json("1112"));
    }
    EXPECT_EQ(*ftest::port, 1112);
    EXPECT_EQ(doc.getFieldByPath("ftest.port"), "1112");

    // No type check on this path: the text stands until a typed read refuses it.
    doc.set(ftest::port, quarn::string::StrView("not a number"), false);
    // Still 1: this call did not reach the watcher, unlike setFieldByPath above.
    EXPECT_EQ(events, 1);
    EXPECT_EQ(doc.getFieldByPath("ftest.port"), "not a number");

    // A non-object on the way is refused.
    EXPECT_THROW(doc.setFieldByPath("ftest.svc-a.associations.threads", "3"), quarn::Error);
}

TEST_F(DocPath, ValuesComeFromOverridesDocumentOrDefault) {
    auto& doc = conf::globalDoc();
    EXPECT_EQ(doc.getFieldByPath("ftest.host"), "cloud.example");
    EXPECT_EQ(doc.getFieldByPath("ftest.folder"), "cloud.example/data");
    // With neither a stored value nor a default there is no text to return, so the read throws
    // until one is set.
    EXPECT_THROW((void)doc.getFieldByPath("ftest.auth.user"), std::bad_optional_access);
    doc.setFieldByPath("ftest.auth.user", "someone");
    EXPECT_EQ(doc.getFieldByPath("ftest.auth.user"), "someone");
}

} // namespace
