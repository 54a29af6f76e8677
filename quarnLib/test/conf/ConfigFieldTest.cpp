// Configuration fields: key paths, flags, hints, the order of the value sources,
// macros, writing and change events.
#include "quarnLib/test/conf/TestSchema.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/Field.h"
#include "quarnLib/conf/override/Override.h"
#include "quarnLib/log/parse.h"
#include "quarnLib/plat/env.h"
#include "quarnLib/test/support/CaptureSink.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace conf = quarn::conf;
using quarn::string::Str;



namespace {

// The document and the environment belong to the whole process and the ftest fields are shared by
// the tests, so the fixture empties the document before and after each test. A test changes one
// source at a time by loading a document, setting a variable or building a second ftest::App in an
// inner scope.
class ConfigField : public ::testing::Test {
protected:
    // Holds a bare program name, so no command-line override applies until a test builds its own
    // App.
    ftest::App app_{{"probe"}};
    void SetUp() override { conf::globalDoc().loadJson(nullptr); }
    void TearDown() override {
        conf::globalDoc().loadJson(nullptr);
        // Covers the level and port variables even when an ASSERT leaves a test early. Tests that
        // set another variable, such as the host, timeout or macro ones, have to unset it
        // themselves.
        for (const char* v : {"FERROW_FTEST_LEVEL", "FTEST_LEVEL", "FERROW_FTEST_PORT", "FTEST_PORT"})
            quarn::plat::unsetEnv(v);
    }
};

TEST_F(ConfigField, PathsFlagsHelpAndHints) {
    EXPECT_EQ(ftest::rootKey.path(), "fversion");
    // A path is the section keys and the field's own key joined by dots; a field outside any
    // section, like the one above, has its key alone.
    EXPECT_EQ(ftest::threads.path(), "ftest.svc-a.associations.threads");
    EXPECT_EQ(ftest::token.flags(), 0x5u);
    EXPECT_EQ(ftest::level.flags(), 0x24u);
    EXPECT_EQ(ftest::port.flags(), 0x4u);
    EXPECT_EQ(ftest::level.help(), "[ZOZ] Level");
    EXPECT_EQ(ftest::port.help(), "Port");

    // A hint is the type name, followed by the initial value in parentheses where there is one to
    // show. An empty text still gives "()", which keeps it apart from a field without an initial
    // value such as user. The computed field shows its type alone, since its value changes with
    // each read, and folder shows its text with the macro already expanded.
    const struct {
        const conf::FieldBase& field;
        const char* hint;
    } hints[] = {
        {ftest::threads, "Number (200)"},  {ftest::empty, "String ()"},
        {ftest::level, "log::Level (Info)"}, {ftest::token, "String"},
        {ftest::user, "String"},           {ftest::timeout, "time::Duration (100s)"},
        {ftest::size, "util::Size (1536)"}, {ftest::topics, "Vector<log::Topic> ({ Conn })"},
        {ftest::computed, "Number"},       {ftest::folder, "String (cloud.example/data)"},
    };
    for (const auto& h : hints) EXPECT_EQ(h.field.initialHint(), h.hint) << h.field.path();
}

TEST_F(ConfigField, DuplicateKeyPathEndsTheProcessAlsoByCase) {
    // The path differs from the existing ftest.host by case alone, yet counts as the same key. The
    // death test runs the statement in a child process, so this process never holds the second
    // registration. The outer parentheses keep the commas of the template arguments from splitting
    // the macro's arguments.
    EXPECT_DEATH(({ conf::Field<"HOST", Str, ftest::Sec> again{"dup"}; }),
                 "Failed to evaluate inserted Duplicate config field ftest.HOST");
}

// Lower sources stay set while a higher one is added, so each expectation shows one source winning
// over others that also hold a value. Reordering the steps would lose that.
TEST_F(ConfigField, SourcesAreAskedInOrder) {
    conf::globalDoc().loadJson({{"ftest", {{"level", "Error"}}}});
    EXPECT_EQ(*ftest::level, quarn::log::Level::Error); // document beats the initial value

    quarn::plat::setEnv("FERROW_FTEST_LEVEL", "Fatal");
    EXPECT_EQ(*ftest::level, quarn::log::Level::Fatal); // environment beats the document

    {
        ftest::App app({"probe", "--FTest.Level=warn"});
        EXPECT_EQ(*ftest::level, quarn::log::Level::Warn); // command line beats all, key and value without case
    }
    {
        // The first argument is a longer key that merely begins with the field's path, the second
        // has no "=value" part. The read therefore falls back to the environment's Fatal.
        ftest::App app({"probe", "--ftest.levels=Debug", "--ftest.level"});
        EXPECT_EQ(*ftest::level, quarn::log::Level::Fatal); // neither is an override of ftest.level
    }
    quarn::plat::unsetEnv("FERROW_FTEST_LEVEL");
    // The document still says Error here, so reading None shows that the bare variable name also
    // beats the document.
    quarn::plat::setEnv("FTEST_LEVEL", "None");
    EXPECT_EQ(*ftest::level, quarn::log::Level::None); // the name without the application prefix

    // With both variables gone, the null entry is the one remaining candidate, and the read goes
    // on to the initial value Info.
    conf::globalDoc().loadJson({{"ftest", {{"level", nullptr}}}});
    quarn::plat::unsetEnv("FTEST_LEVEL");
    EXPECT_EQ(*ftest::level, quarn::log::Level::Info); // null counts as absent
}

TEST_F(ConfigField, OverrideThatDoesNotConvertFallsThroughWithADebugRecord) {
    quarn::test::ScopedCapture capture;
    // The skipped overrides are logged at Debug, so a higher level would leave nothing to count.
    quarn::log::options().level = quarn::log::Level::Debug;
    ftest::App app({"probe", "--ftest.port=abc"});
    quarn::plat::setEnv("FERROW_FTEST_PORT", "also bad");
    // Gives the read a usable value below the two bad overrides; 104 proves that it went past both
    // instead of throwing.
    conf::globalDoc().loadJson({{"ftest", {{"port", 104}}}});
    EXPECT_EQ(*ftest::port, 104);
    std::vector<Str> messages;
    for (const auto& r : capture.records())
        if (r.level == quarn::log::Level::Debug) messages.push_back(r.message);
    // One record per bad source for the single read above, in the order in which the sources are
    // asked. Another read of the port before this point would add to the count.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("Failed to override field from commandline ftest.port"));
    EXPECT_TRUE(messages[1].starts_with("Failed to override field from env ftest.port"));
}

// An ordinary read skips an override that does not convert; checkAllOverrides throws for it
// instead, so a mistyped setting can stop a start rather than silently lose effect.
TEST_F(ConfigField, StartCheckRefusesAnOverrideThatDoesNotReadNamingKeyAndValue) {
    // Lives for this test alone and sits in the Auth section, whose fields the messages treat as
    // secret. While it exists, the check covers it together with the shared ftest fields.
    conf::Field<"pin", std::uint32_t, ftest::Auth> pin{"Secret number", 0u};
    // Each row gives a command line and at most one variable. Messages are compared by their
    // beginning, so a row may stop where the converter's own wording starts, as the duration and
    // level rows do.
    const struct {
        const char* why;
        std::vector<std::string> args;
        const char* variable; // set to `value` when not null
        const char* value;
        const char* message; // empty: the check passes
    } cases[] = {
        {"size with a refused unit", {"probe", "--ftest.size=10M"}, nullptr, nullptr,
         "The command-line value '10M' of ftest.size does not read: Unknown unit in size 10M (units: B, KB, KiB, MB, "
         "MiB, GB, GiB, TB, TiB in any case; none is B)"},
        {"size without a number", {"probe", "--ftest.size=abc"}, nullptr, nullptr,
         "The command-line value 'abc' of ftest.size does not read: Not a number in size: abc"},
        {"duration with a refused unit", {"probe"}, "FERROW_FTEST_TIMEOUT", "10mins",
         "The environment value '10mins' of ftest.timeout does not read: "},
        {"number", {"probe"}, "FERROW_FTEST_PORT", "abc",
         "The environment value 'abc' of ftest.port does not read: Not a number: abc"},
        {"number out of range, bare variable name", {"probe"}, "FTEST_PORT", "70000",
         "The environment value '70000' of ftest.port does not read: Number out of range: 70000"},
        {"level", {"probe", "--ftest.level=loud"}, nullptr, nullptr,
         "The command-line value 'loud' of ftest.level does not read: "},
        {"secret, never quoted", {"probe", "--ftest.auth.pin=hunter2"}, nullptr, nullptr,
         "The command-line value of ftest.auth.pin does not read: Failed to convert value [FILTERED] of secret field "
         "ftest.auth.pin"},
        {"values that read", {"probe", "--ftest.size=10MiB", "--ftest.port= 104", "--ftest.auth.pin=7"},
         "FERROW_FTEST_TIMEOUT", "2 min", ""},
        {"nothing given", {"probe"}, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ftest::App app(c.args);
        if (c.variable != nullptr) quarn::plat::setEnv(c.variable, c.value);
        // The error is kept rather than checked inside the catch, so that the variable is unset
        // before an ASSERT can leave the test. FERROW_FTEST_TIMEOUT is not among the names
        // TearDown clears and would reach later tests.
        std::optional<quarn::Error> failed;
        try {
            conf::override::checkAllOverrides();
        } catch (const quarn::Error& e) {
            failed = e;
        }
        if (c.variable != nullptr) quarn::plat::unsetEnv(c.variable);
        if (std::string(c.message).empty()) {
            EXPECT_FALSE(failed) << failed->what();
            continue;
        }
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->is(quarn::error::Code::InvalidParam)) << failed->what();
        EXPECT_TRUE(failed->message().starts_with(c.message)) << failed->message();
        // Checked on each failing row, though it matters for the pin row: its value must not
        // appear anywhere in the message, including the part after the compared beginning.
        EXPECT_EQ(failed->message().find("hunter2"), Str::npos) << failed->message();
        // The reason has to describe the value, not pass on the text of a C++ stream exception.
        EXPECT_EQ(failed->message().find("iostream"), Str::npos) << failed->message();
    }
}

TEST_F(ConfigField, EnvironmentValueThatIsNotUtf8IsSkipped) {
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the variable is passed over and the
    // document's value is read.
    quarn::plat::setEnv("FERROW_FTEST_HOST", "bad\xff\xfe");
    conf::globalDoc().loadJson({{"ftest", {{"host", "from-doc"}}}});
    EXPECT_EQ(*ftest::host, "from-doc");
    quarn::plat::unsetEnv("FERROW_FTEST_HOST");
}

TEST_F(ConfigField, SecretOnTheCommandLineIsUsedAndWarnedAboutOnceWithoutItsValue) {
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = quarn::log::Level::Warn;
    ftest::App app({"probe", "--ftest.auth.user=hunter2"});
    EXPECT_EQ(*ftest::user, "hunter2");
    // The second read is what tests "once": the value is used again, but the count below must stay
    // at one record.
    EXPECT_EQ(*ftest::user, "hunter2");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find("ftest.auth.user"), Str::npos);
    EXPECT_EQ(records[0].message.find("hunter2"), Str::npos);
}

TEST_F(ConfigField, SecretValueThatDoesNotConvertIsNeverQuoted) {
    // Serves as a marker to search for in the log, and is no boolean, so the conversion to the
    // field below fails.
    const Str secret = "hunter2-no-bool";
    conf::Field<"enabled", bool, ftest::Auth> enabled{"Secret switch", false};
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = quarn::log::Level::Debug;
    // The records of the Error topic are counted further down, so the topic has to be on before
    // the first failure.
    quarn::log::options().enabledTopics[static_cast<std::size_t>(quarn::log::Topic::Error)] = true;
    // Compares the whole message, not its beginning, so a converter's detail that quotes the value
    // cannot slip in at the end.
    const auto expectFiltered = [&](const quarn::Error& e, quarn::error::Code code, const char* path) {
        EXPECT_TRUE(e.is(code)) << e.what();
        EXPECT_EQ(e.message(), Str("Failed to convert value [FILTERED] of secret field ") + path);
    };

    // config.json: the read fails (a boolean from a text, a text from a list).
    conf::globalDoc().loadJson({{"ftest", {{"auth", {{"enabled", secret}, {"token", {secret}}}}}}});
    try {
        (void)*enabled;
        FAIL() << "converted";
    } catch (const quarn::Error& e) {
        expectFiltered(e, quarn::error::Code::FromString, "ftest.auth.enabled");
    }
    try {
        (void)*ftest::token;
        FAIL() << "converted";
    } catch (const quarn::Error& e) {
        expectFiltered(e, quarn::error::Code::FromJson, "ftest.auth.token");
    }
    // Command line and environment: the override is skipped with a Debug record.
    conf::globalDoc().loadJson(nullptr);
    // The same bad text comes from the environment and from the command line, and the document is
    // empty, so the read tries and skips both and ends at the initial value false.
    quarn::plat::setEnv("FERROW_FTEST_AUTH_ENABLED", secret);
    {
        ftest::App app({"probe", "--ftest.auth.enabled=" + secret.std()});
        EXPECT_FALSE(*enabled);
    }
    quarn::plat::unsetEnv("FERROW_FTEST_AUTH_ENABLED");

    std::size_t warnings = 0;
    std::size_t overrides = 0;
    std::size_t errorRecords = 0;
    for (const auto& r : capture.records()) {
        // Applies to each captured record whatever its level or topic, before the sorting into the
        // three counts.
        EXPECT_EQ(r.message.find(secret), Str::npos) << r.message;
        if (r.level == quarn::log::Level::Warn && r.message.starts_with("Throwing from attempted get")) ++warnings;
        if (r.level == quarn::log::Level::Debug && r.message.starts_with("Failed to override field from")) {
            EXPECT_NE(r.message.find("[FILTERED]"), Str::npos) << r.message;
            ++overrides;
        }
        if (r.topic == quarn::log::Topic::Error && r.message.find("convert") != Str::npos) {
            EXPECT_NE(r.message.find("[FILTERED]"), Str::npos) << r.message;
            ++errorRecords;
        }
    }
    // Two document reads threw, which gives two warnings, and one read skipped two overrides.
    // Together these are four failed conversions, matching the four Error records.
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(overrides, 2u);
    EXPECT_EQ(errorRecords, 4u);

    // A field that is not secret keeps its value in the text.
    conf::globalDoc().loadJson({{"ftest", {{"level", "verbose"}}}});
    try {
        (void)*ftest::level;
        FAIL() << "converted";
    } catch (const quarn::Error& e) {
        EXPECT_EQ(e.message(), "Failed to translate verbose to enum quarn::log::Level");
    }
}

// Outer blanks go first, then one pair of single quotes, then one pair of double quotes. So '"y"'
// loses both pairs and gives y, while "'z'" has no outer single quotes, loses the double ones and
// keeps 'z'. A lone quote is not a pair and stays, and an empty value is a real, empty override
// rather than a missing one.
TEST_F(ConfigField, QuotesAndBlanksAroundArgumentValues) {
    const struct {
        const char* arg;
        const char* expected;
    } cases[] = {
        {"--ftest.host= 'a b' ", "a b"},
        {"--ftest.host=\"x\"", "x"},
        {"--ftest.host='\"y\"'", "y"},
        {"--ftest.host=\"'z'\"", "'z'"},
        {"--ftest.host='", "'"},
        {"--ftest.host=", ""},
    };
    for (const auto& c : cases) {
        ftest::App app({"probe", c.arg});
        EXPECT_EQ(*ftest::host, c.expected) << c.arg;
    }
}

TEST_F(ConfigField, MissingValueWrongKindAndComputedInitial) {
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = quarn::log::Level::Warn;
    try {
        (void)*ftest::user;
        FAIL() << "no value";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::NotFound));
        EXPECT_EQ(e.message(), "Field has no initial value ftest.auth.user");
    }
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_TRUE(capture.records()[0].message.starts_with("Throwing from attempted get on config field ftest.auth.user"));

    conf::globalDoc().loadJson({{"ftest", {{"port", "letters"}}}});
    // A document value that does not convert makes the read throw, unlike a bad command-line or
    // environment value, which is skipped.
    EXPECT_THROW((void)*ftest::port, quarn::Error); // no fallback to the initial value

    // Compared with the previous read rather than a fixed number, since earlier reads in the same
    // process may have advanced it.
    const auto first = *ftest::computed;
    EXPECT_EQ(*ftest::computed, first + 1); // called at every read
    // A computed initial value does not count as having a value. The port does count, although
    // reading it has just thrown: presence is asked, not whether the value converts.
    EXPECT_FALSE(ftest::computed.hasValue());
    EXPECT_TRUE(ftest::port.hasValue());
}

TEST_F(ConfigField, Macros) {
    // The program path feeds two macros: %RunDir% becomes /opt/ferrow/bin and %BinaryName% becomes
    // probe.
    ftest::App app({"/opt/ferrow/bin/probe"});
    conf::globalDoc().loadJson({{"ftest", {{"host", "h1"}}}});
    EXPECT_EQ(*ftest::folder, "h1/data"); // %CFG: reads the named field

    quarn::plat::setEnv("FTEST_MACRO_VAR", "v\"a\\l");
    // The double slash expected below comes from the "/" written after the variable plus the one
    // that begins the run directory. The lower-case "env" shows that macro names ignore case.
    conf::globalDoc().loadJson({{"ftest", {{"host", "%env:FTEST_MACRO_VAR%/%RunDir%/%BinaryName%"}}}});
    EXPECT_EQ(*ftest::host, "v\"a\\l//opt/ferrow/bin/probe");
    EXPECT_EQ(*ftest::folder, "v\"a\\l//opt/ferrow/bin/probe/data"); // quotes and backslashes stay as they are
    quarn::plat::unsetEnv("FTEST_MACRO_VAR");

    {
        // A path initial value is expanded like a text.
        conf::Field<"logs", quarn::file::Path, ftest::Sec> logs{"Logs", quarn::file::Path("%RunDir%/logs")};
        EXPECT_EQ((*logs).toGenericUtf8(), "/opt/ferrow/bin/logs");
        // The hint shows the value that `initial` answers, macros expanded.
        EXPECT_EQ(logs.initialHint(), "file::Path (/opt/ferrow/bin/logs)");
    }
    {
        // A default is expanded once, like a document value: a "%CFG:" token that an
        // environment value brings in comes after the field step and stays as it is.
        quarn::plat::setEnv("FTEST_MACRO_VAR", "%CFG:FTEST_HOST%");
        // Gives the host a value that would show up as "h1/x" if the token brought in by the
        // variable were expanded a second time.
        conf::globalDoc().loadJson({{"ftest", {{"host", "h1"}}}});
        conf::Field<"once", Str, ftest::Sec> once{"Once", Str("%ENV:FTEST_MACRO_VAR%/x")};
        EXPECT_EQ(*once, "%CFG:FTEST_HOST%/x");
        EXPECT_EQ(once.initialHint(), "String (%CFG:FTEST_HOST%/x)"); // the same single expansion
        conf::globalDoc().loadJson({{"ftest", {{"host", "h1"}, {"once", "%ENV:FTEST_MACRO_VAR%/y"}}}});
        EXPECT_EQ(*once, "%CFG:FTEST_HOST%/y");
        conf::globalDoc().loadJson(nullptr);
        quarn::plat::unsetEnv("FTEST_MACRO_VAR");
    }
    {
        // A cycle is an error, not an endless expansion: through initial values and
        // through a document value that leads back.
        conf::Field<"loop_a", Str, ftest::Sec> loopA{"Cycle", Str("%CFG:FTEST_LOOP_B%")};
        conf::Field<"loop_b", Str, ftest::Sec> loopB{"Cycle", Str("x%CFG:FTEST_LOOP_A%")};
        // Reading loopA needs loopB, which needs loopA again; the "x" would make the text grow
        // with each round if the cycle went unnoticed.
        EXPECT_THROW((void)*loopA, quarn::Error);
        // The hint never throws: the failed expansion shows as its error text.
        EXPECT_TRUE(loopA.initialHint().starts_with("String ([render error] ")) << loopA.initialHint();
        // The document value replaces loopB's initial text and names its own field, a cycle of
        // length one.
        conf::globalDoc().loadJson({{"ftest", {{"loop_b", "%cfg:ftest_loop_b%"}}}});
        EXPECT_THROW((void)*loopB, quarn::Error);
        conf::globalDoc().loadJson(nullptr);
    }

    conf::globalDoc().loadJson({{"ftest", {{"auth", {{"token", "s3cret"}}}}}});
    EXPECT_EQ(*ftest::token, "s3cret");
    EXPECT_EQ(*ftest::leak, "[%CFG:FTEST_AUTH_TOKEN%]"); // a secret never leaves through a macro
}

TEST_F(ConfigField, MacrosThatMultiplyEndWithAnErrorNamingTheField) {
    // Eight fields, each naming its neighbour ten times: read as they stand, the first
    // would be 10^9 bytes long.
    conf::Field<"m1", Str, ftest::Sec> m1{"Chain"};
    conf::Field<"m2", Str, ftest::Sec> m2{"Chain"};
    conf::Field<"m3", Str, ftest::Sec> m3{"Chain"};
    conf::Field<"m4", Str, ftest::Sec> m4{"Chain"};
    conf::Field<"m5", Str, ftest::Sec> m5{"Chain"};
    conf::Field<"m6", Str, ftest::Sec> m6{"Chain"};
    conf::Field<"m7", Str, ftest::Sec> m7{"Chain"};
    conf::Field<"m8", Str, ftest::Sec> m8{"Chain"};
    nlohmann::json section;
    // Each of m1 to m7 becomes ten copies of the next field's token, so every level multiplies the
    // length by ten.
    for (int i = 1; i < 8; ++i) {
        std::string text;
        for (int k = 0; k < 10; ++k) text += "%CFG:FTEST_M" + std::to_string(i + 1) + "%";
        section["m" + std::to_string(i)] = text;
    }
    section["m8"] = std::string(100, 'x');
    conf::globalDoc().loadJson({{"ftest", section}});

    // From m8's 100 bytes the lengths grow to 1,000 for m7, 10,000 for m6 and 100,000 for m5.
    EXPECT_EQ((*m5).size(), 100'000u); // within the bound: expanded in full
    quarn::test::ScopedCapture capture;
    quarn::log::options().level = quarn::log::Level::Warn;
    try {
        (void)*m1;
        FAIL() << "expanded without bound";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::InvalidState)) << e.what();
        // m4 still fits with 1,000,000 bytes. Inserting it into m3 a second time would pass
        // 1,048,576, so the message names that inner pair, not m1, which was the field asked for.
        EXPECT_EQ(e.message(), "Configuration macro expansion would pass 1048576 bytes inserting field ftest.m4 "
                               "in the value of field ftest.m3");
    }
    const auto records = capture.records();
    // The error passes through the nested reads of m3 and m2, yet just the field that was asked
    // for is logged, and the size check below keeps the expanded text out of the record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].message.starts_with("Throwing from attempted get on config field ftest.m1"));
    EXPECT_LT(records[0].message.size(), 500u);

    // Fields that each name the next two: the text stays small, the reads multiply.
#define FTEST_WIDE(i) conf::Field<"w" #i, Str, ftest::Sec> w##i{"Wide"};
    FTEST_WIDE(0) FTEST_WIDE(1) FTEST_WIDE(2) FTEST_WIDE(3) FTEST_WIDE(4) FTEST_WIDE(5) FTEST_WIDE(6)
    FTEST_WIDE(7) FTEST_WIDE(8) FTEST_WIDE(9) FTEST_WIDE(10) FTEST_WIDE(11) FTEST_WIDE(12) FTEST_WIDE(13)
    FTEST_WIDE(14) FTEST_WIDE(15) FTEST_WIDE(16) FTEST_WIDE(17) FTEST_WIDE(18) FTEST_WIDE(19) FTEST_WIDE(20)
#undef FTEST_WIDE
    nlohmann::json wide;
    // Each field is the next one followed by the one after it, so lengths follow the Fibonacci
    // numbers: w20 and w19 have 1 byte, w18 has 2, w17 has 3, and w10 has 89.
    for (int i = 0; i < 19; ++i)
        wide["w" + std::to_string(i)] =
            "%CFG:FTEST_W" + std::to_string(i + 1) + "%%CFG:FTEST_W" + std::to_string(i + 2) + "%";
    wide["w19"] = "%CFG:FTEST_W20%";
    wide["w20"] = "x";
    conf::globalDoc().loadJson({{"ftest", wide}});
    // Counting w10 itself, this takes 232 field reads, under the bound of 1000.
    EXPECT_EQ(*w10, std::string(89, 'x')); // within the bound
    // In full, w0 would be 10,946 bytes, far below the size bound, but would take 28,656 reads.
    // The count of reads is therefore what has to stop it.
    try {
        (void)*w0;
        FAIL() << "read without bound";
    } catch (const quarn::Error& e) {
        EXPECT_TRUE(e.is(quarn::error::Code::InvalidState)) << e.what();
        EXPECT_TRUE(e.message().starts_with("Configuration macro expansion passes 1000 field reads at field ftest.w"))
            << e.message();
    }
}

TEST_F(ConfigField, WritingRaisesTheChangeEventEveryTime) {
    std::vector<Str> changed;
    const auto scope = conf::globalDoc().watch([&](const conf::FieldBase& f) { changed.push_back(f.path()); });
    ftest::rootKey = 3u;
    // Writes the value already stored; the event is raised again, so watchers cannot take it as
    // proof of a difference.
    ftest::rootKey = 3u;
    EXPECT_EQ(*ftest::rootKey, 3u);
    EXPECT_EQ(changed, (std::vector<Str>{"fversion", "fversion"}));

    changed.clear();
    conf::globalDoc().loadJson({{"ftest", {{"svc-a", "text"}}}});
    // Drops whatever loading the document may have reported, so the check below sees the failed
    // write alone.
    changed.clear();
    EXPECT_THROW(ftest::threads = 5u, quarn::Error); // the path runs into a text
    EXPECT_TRUE(changed.empty());
    {
        // The document is read directly here, so the global lock is held, in a block of its own
        // that ends before the next field operations. The text must have survived the refused
        // write.
        const auto lock = conf::lockGlobal();
        EXPECT_EQ(conf::globalDoc().document()["ftest"]["svc-a"], "text");
    }

    ftest::user.unset(); // nothing to remove: no event
    EXPECT_TRUE(changed.empty());
    // The loaded document has no host entry, yet the reset raises an event, unlike the unset
    // above, which found nothing to remove.
    ftest::host.resetToInitial();
    EXPECT_EQ(changed, (std::vector<Str>{"ftest.host"}));
}

TEST_F(ConfigField, UnsetByPathRemovesTheSubtree) {
    conf::globalDoc().loadJson({{"ftest", {{"svc-a", {{"associations", {{"threads", 9}}}, {"other", 1}}}, {"host", "h"}}}});
    // The path names a section, not a field, so the whole branch goes, including "other", while
    // the sibling host stays.
    conf::globalDoc().unsetByPath("ftest.svc-a", false);
    // Held to the end of the test because d refers to the live document, not to a copy.
    const auto lock = conf::lockGlobal();
    const auto& d = conf::globalDoc().document();
    EXPECT_FALSE(d["ftest"].contains("svc-a"));
    EXPECT_EQ(d["ftest"]["host"], "h");
}

} // namespace
