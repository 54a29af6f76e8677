// The library's own configuration keys: every one registers (also from an object
// file that nothing refers to), with its default, hint and help text.
#include "quarnLib/conf/Doc.h"
#include "quarnLib/conf/registry.h"
#include "quarnLib/json/toJson.h"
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

} // namespace
