/*
 * Reads files into memory and parses them as JSON, using real files in a temporary folder. The
 * fixture writes a file and returns its path, which the test passes to the byte reader or the JSON
 * loader. The byte reader is first checked alone and then serves as the yardstick for open errors
 * that the loader passes on. Parse errors must instead carry the location handed in by the caller.
 */
#include "quarnLib/file/readAll.h"
#include "quarnLib/json/loadFile.h"
#include "quarnLib/test/support/TempFolder.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quarn::error::Code;
using namespace std::string_view_literals;

/// A private folder for one test, removed with everything in it afterwards.
class LoadFile : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path p = dir_ / name;
        // Binary mode keeps newlines as given. The unnamed stream closes at the end of the
        // statement, so the content is on file before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    quarn::test::TempFolder dir_{{}, "ferrow-json"};
};

TEST_F(LoadFile, ReadAllReturnsEveryByte) {
    std::string content(200 * 1024 + 7, '\0'); // larger than one read, with NUL bytes
    // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so a
    // lost or swapped block changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    const auto r = quarn::file::readAll(write("big.bin", content));
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    EXPECT_EQ(*r, content);
    EXPECT_EQ(*quarn::file::readAll(write("empty", "")), "");
}

TEST_F(LoadFile, ReadAllReportsTheSystemErrorAndThePath) {
    struct Case {
        fs::path path;
        int errorNumber;
        std::string_view step;
    };
    // On Linux a directory can be opened for reading and fails only at the read, so the two cases
    // reach different steps.
    const Case cases[] = {
        {dir_ / "missing.json", ENOENT, "Failed to open"},
        {dir_.path(), EISDIR, "Failed to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto r = quarn::file::readAll(c.path);
        ASSERT_FALSE(r.hasValue());
        EXPECT_EQ(r.error().code(), std::error_code(c.errorNumber, std::system_category()));
        EXPECT_EQ(r.error().message(), std::string(c.step) + " " + c.path.string());
    }
}

TEST_F(LoadFile, ParsesTheWholeFile) {
    const auto r = quarn::json::loadFile(write("report.info", "{\"pages\": 3, \"title\": \"\xc3\xbc\"}\n"));
    ASSERT_TRUE(r.hasValue()) << r.error().what();
    EXPECT_EQ(*r, (json{{"pages", 3}, {"title", "\xc3\xbc"}}));
}

TEST_F(LoadFile, FailuresKeepTheirOwnErrors) {
    const auto missing = quarn::json::loadFile(dir_ / "missing.json");
    const auto direct = quarn::file::readAll(dir_ / "missing.json");
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().code(), direct.error().code());
    EXPECT_EQ(missing.error().message(), direct.error().message());

    // The whole file is read: a NUL byte after the document does not end it.
    for (const std::string_view content : {""sv, "{\"a\": 1"sv, "{} {}"sv, "{} // note"sv, "{\"a\": 1}\n\0 {}"sv}) {
        // The `sv` literals keep their full length, so the embedded NUL reaches the file.
        SCOPED_TRACE(::testing::PrintToString(std::string(content)));
        // Taken on its own line, so the check below can tell this location from that of the call.
        const auto here = std::source_location::current();
        const auto r = quarn::json::loadFile(write("bad.json", std::string(content)), false, here);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::JsonParse)) << r.error().what();
        EXPECT_EQ(r.error().location().line(), here.line());
    }
    // The same text was refused above; the second argument makes the parser accept comments.
    EXPECT_TRUE(quarn::json::loadFile(write("commented.json", "{} // note"), true).hasValue());
}

} // namespace
