// The library's own configuration keys: every one registers (also from an object
// file that nothing refers to), with its default, hint and help text.
#include "quarnLib/Quarn/Config.h"
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/json/toJson.h"
#include "quarnLib/string/fromString.h"
#include "quarnLib/test/conf/TestSchema.h"

#include <gtest/gtest.h>

#include <map>

namespace conf = quarn::conf;
using quarn::string::Str;

namespace {

// Deliberately no reference to the field objects themselves: they must register
// through the whole-archive link alone.
const conf::FieldBase* byPath(std::string_view path) {
    for (const auto& f : conf::fields())
        if (f.get().path() == path) return &f.get();
    return nullptr;
}

TEST(LibraryFields, AllRegisterWithDefaultsHintsAndHelp) {
    ftest::App app({"probe"});
    conf::globalDoc().loadJson(nullptr);
    EXPECT_EQ(conf::fields(std::nullopt, "log.").size(), 13u);
    EXPECT_EQ(conf::fields(std::nullopt, "net.timeouts.").size(), 3u);
    EXPECT_EQ(conf::fields(std::nullopt, "net.http.").size(), 5u);

    const struct {
        const char* path;
        const char* json; // the default as the display form shows it
        const char* hint;
        std::uint32_t flags;
    } keys[] = {
        {"log.level", R"("Info")", "log::Level (Info)", 0x24},
        {"log.topics", "[]", "Vector<log::Topic> ({  })", 0x24},
        {"log.timestamp", "true", "bool (1)", 0x04},
        {"log.file_max_count", "7", "Number (7)", 0x04},
        {"log.file_max_size", R"("10000000")", "util::Size (10000000)", 0x04},
        {"log.file_max_interval", R"("24h")", "time::Duration (24h)", 0x04},
        {"net.timeouts.connect", R"("2min")", "time::Duration (2min)", 0x24},
        {"net.timeouts.read", R"("1min")", "time::Duration (1min)", 0x24},
        {"net.http.max_connections", "100", "Number (100)", 0x24},
        {"net.http.request_timeout", R"("0s")", "time::Duration (0s)", 0x24},
    };
    const auto display = conf::globalDoc().__toJson(true, false);
    for (const auto& k : keys) {
        SCOPED_TRACE(k.path);
        const conf::FieldBase* f = byPath(k.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->initialHint(), k.hint);
        EXPECT_EQ(f->flags(), k.flags);
        EXPECT_EQ(quarn::json::lookupPath(display, k.path).value().get().dump(), k.json);
    }
    EXPECT_EQ(byPath("log.level")->help(), "[ZOZ] Adjust log output via level [Debug/Info/Error/Warn/None]");
    EXPECT_EQ(byPath("log.memory")->help(), "Prefix log output with memory usage");
    EXPECT_EQ(byPath("log.file_path")->initialHint(), "file::Path"); // no initial value
    EXPECT_FALSE(byPath("log.file_path")->hasStaticInitial());
    EXPECT_TRUE(display["log"]["file_path"].is_null());
}

// The value in a hint reads back to the default, whatever its type.
template <class F>
void expectHintReadsBack(const F& field) {
    SCOPED_TRACE(field.path());
    const Str hint = field.initialHint();
    const auto open = hint.find(" (");
    ASSERT_NE(open, Str::npos);
    ASSERT_TRUE(hint.ends_with(")"));
    const Str text(hint.substr(open + 2, hint.size() - open - 3));
    const auto read = quarn::fromStringChecked<typename F::ValueType>(text);
    ASSERT_TRUE(read.hasValue()) << text;
    EXPECT_EQ(read.value(), field.initial()) << text;
}

TEST(LibraryFields, EveryHintReadsBackToItsDefault) {
    ftest::App app({"probe"});
    using namespace quarn::Quarn::config;
    expectHintReadsBack(logLevel);
    // Not log.topics: the empty list's text "{  }" is a list of one empty name
    // to the topic-list reader (see the topic parse tests).
    expectHintReadsBack(logMemory);
    expectHintReadsBack(logTimestamp);
    expectHintReadsBack(logPrefix);
    expectHintReadsBack(logLocation);
    expectHintReadsBack(logThreadName);
    expectHintReadsBack(logConsoleFormat);
    expectHintReadsBack(logConsoleColor);
    expectHintReadsBack(logFileMaxCount);
    expectHintReadsBack(logFileMaxSize);
    expectHintReadsBack(logFileMaxInterval);
    expectHintReadsBack(netTimeoutsRead);
    expectHintReadsBack(netTimeoutsWrite);
    expectHintReadsBack(netTimeoutsConnect);
    expectHintReadsBack(httpConnectTimeout);
    expectHintReadsBack(httpRequestTimeout);
    expectHintReadsBack(httpMaxConnections);
    expectHintReadsBack(httpLowSpeedLimit);
    expectHintReadsBack(httpLowSpeedTimeout);
    EXPECT_EQ(httpLowSpeedLimit.initialHint(), "util::Size (0B)");
    EXPECT_EQ(netTimeoutsConnect.initialHint(), "time::Duration (2min)");
}

} // namespace
