// Shortcuts as desktop entries and as symbolic links.

#include "quarnLib/plat/shortcut.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/test/support/CaptureSink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace plat = quarn::plat;
namespace fs = std::filesystem;
using quarn::error::Code;

// The process id keeps test processes that run at the same time apart. Tests within one process
// share the same path, so each must remove the folder for the next to begin with an empty one.
class ShortcutFolder : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("shortcut-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Yields an empty string when the file cannot be opened, so a missing file shows up as a
    // failed comparison.
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

// Expected values carry two layers of escaping. Inside quotes a backslash goes before a double
// quote, backtick, dollar or backslash; the string rules of the file then double each backslash.
// So a quote ends up behind two backslashes, and a single backslash becomes four.
TEST(DesktopExec, QuotingAndEscapes) {
    struct Case {
        const char* program;
        const char* exec; // as written in the file
    };
    // Blanks, parentheses, semicolons and apostrophes bring in the quotes. A percent sign is
    // doubled but needs none, and UTF-8 letters pass unchanged.
    const Case cases[] = {
        {"/opt/ferrow/bin/ferrow", "/opt/ferrow/bin/ferrow"},
        {"/opt/my app/run", "\"/opt/my app/run\""},
        {"/opt/a\"b`c$d\\e", "\"/opt/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e\""},
        {"/opt/100%/run", "/opt/100%%/run"},
        {"/opt/it's (new)/run;x", "\"/opt/it's (new)/run;x\""},
        {"/opt/d\xc3\xa9j\xc3\xa0", "/opt/d\xc3\xa9j\xc3\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(plat::internal::desktopExecArgument(c.program), c.exec);
    }
}

TEST(DesktopExec, ProgramOfAnExecValue) {
    // Values after the string escapes have been undone.
    struct Case {
        const char* exec;
        const char* program;
    };
    // The program is the first word; flags and field codes such as %f after it are dropped. One
    // layer of escapes is left here, so an escaped quote has one backslash and %% turns into a
    // single percent.
    const Case cases[] = {
        {"/usr/bin/app --flag %f", "/usr/bin/app"},
        {"\"/opt/my app/run\" %U", "/opt/my app/run"},
        {"\"/a\\\"b\\\\c\"", "/a\"b\\c"},
        {"/opt/100%%/run", "/opt/100%/run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        const auto got = plat::internal::desktopExecProgram(c.exec);
        ASSERT_TRUE(got.hasValue());
        EXPECT_EQ(got.value(), c.program);
    }
    // An unclosed quote, an empty value and a leading blank give no program and are refused.
    for (const char* bad : {"\"/unterminated", "", " leading blank"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(plat::internal::desktopExecProgram(bad).error().is(Code::InvalidParam));
    }
}

// Writes a target and reads it back, which checks that escaping and unescaping undo each other.
// The link path is the same in each round, so the later rounds also replace an existing entry.
TEST_F(ShortcutFolder, DesktopEntryRoundTrip) {
    for (const std::string target : {"/usr/bin/ferrow", "/opt/we\"ird $dir\\x/100% (1)/run", "/opt/d\xc3\xa9j\xc3\xa0"}) {
        SCOPED_TRACE(target);
        const fs::path link = dir_ / "Ferrow Gateway.desktop";
        ASSERT_FALSE(plat::createShortcut(quarn::file::Path(link), target).failed());
        const std::string content = read(link);
        // The file name without its suffix becomes Name, blank included. The check ends at Exec=
        // because the rest differs with the target.
        EXPECT_TRUE(content.starts_with("[Desktop Entry]\nType=Application\nName=Ferrow Gateway\nExec=")) << content;
        const auto back = plat::shortcutTarget(quarn::file::Path(link));
        ASSERT_TRUE(back.hasValue());
        EXPECT_EQ(back.value(), target);
    }
}

TEST_F(ShortcutFolder, DesktopEntryWrittenElsewhere) {
    const fs::path link = dir_ / "other.desktop";
    // The lines with /wrong are lures: an Exec in another group, TryExec, and a localised Exec.
    // The real key has blanks around its equals sign. Its four backslashes become two by the
    // string rules and one by the quoting rules, and %F is dropped.
    std::ofstream(link) << "[Desktop Action New]\nExec=/wrong\n[Desktop Entry]\nName=x\nTryExec=/wrong\n"
                           "Exec[de]=/wrong\nExec = \"/opt/a\\\\\\\\b c\" %F\n";
    const auto target = plat::shortcutTarget(quarn::file::Path(link));
    ASSERT_TRUE(target.hasValue());
    EXPECT_EQ(target.value(), "/opt/a\\b c");
}

TEST_F(ShortcutFolder, SymbolicLinkReplacesAnOldOne) {
    // Without the .desktop suffix a symbolic link is made. Its target need not exist, so any path
    // will do.
    const quarn::file::Path link(dir_ / "ferrow");
    ASSERT_FALSE(plat::createShortcut(link, "/usr/bin/old").failed());
    ASSERT_FALSE(plat::createShortcut(link, "/usr/bin/ferrow").failed());
    EXPECT_EQ(fs::read_symlink(link.fsPath()), "/usr/bin/ferrow");
    EXPECT_EQ(plat::shortcutTarget(link).value(), "/usr/bin/ferrow");
    // Counts the folder's entries; a temporary file left from the replacement would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1); // no leftovers
}

TEST_F(ShortcutFolder, FailuresAreReportedAndLogged) {
    quarn::test::ScopedCapture capture;
    // Failures must still be logged at this level; the counts at the end rely on it.
    quarn::log::options().level = quarn::log::Level::Warn;
    struct Case {
        const char* name;
        fs::path link;
        std::string target;
        std::error_code code;
    };
    // A missing folder is reported with the system's ENOENT, while a target refused for its
    // content gives InvalidParam. The newline row would otherwise put a second Exec line into the
    // entry.
    const Case cases[] = {
        {"missing folder, entry", dir_ / "no" / "x.desktop", "/bin/true", {ENOENT, std::system_category()}},
        {"missing folder, link", dir_ / "no" / "x", "/bin/true", {ENOENT, std::system_category()}},
        {"newline", dir_ / "x.desktop", "/bin/true\nExec=/bin/evil", quarn::error::makeCode(Code::InvalidParam)},
        {"not UTF-8", dir_ / "x.desktop", "/bin/\xff", quarn::error::makeCode(Code::InvalidParam)},
        {"empty", dir_ / "x", "", quarn::error::makeCode(Code::InvalidParam)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = plat::createShortcut(quarn::file::Path(c.link), c.target);
        EXPECT_EQ(result.code(), c.code) << result.what();
        EXPECT_FALSE(fs::exists(c.link));
    }
    EXPECT_FALSE(plat::shortcutTarget(quarn::file::Path(dir_ / "none.desktop")).hasValue());
    // Without the suffix this reads a link, and the system's own error comes through.
    EXPECT_EQ(plat::shortcutTarget(quarn::file::Path(dir_ / "none")).error().code(),
              std::error_code(ENOENT, std::system_category()));
    std::ofstream(dir_ / "noexec.desktop") << "[Desktop Entry]\nName=x\n";
    EXPECT_TRUE(plat::shortcutTarget(quarn::file::Path(dir_ / "noexec.desktop")).error().is(Code::NotFound));
    int created = 0, loaded = 0;
    for (const auto& r : capture.records()) {
        created += r.message.starts_with("Failed to create shortcut") ? 1 : 0;
        loaded += r.message.starts_with("Failed to load shortcut") ? 1 : 0;
    }
    // One record for each row of the table above.
    EXPECT_EQ(created, 5);
    // One record for each failed read: the missing entry, the missing link, and the entry without
    // an Exec key.
    EXPECT_EQ(loaded, 3);
}

} // namespace
