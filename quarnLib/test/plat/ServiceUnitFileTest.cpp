// The unit file: systemd quoting of the command line and the refusals.

#include "quarnLib/plat/Process.h"
#include "quarnLib/plat/service/unitFile.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using quarn::string::Str;

// Words are quoted even when they need it not, and an empty word becomes a pair of quotes, or the
// argument would vanish. Backslash, percent and dollar are doubled because systemd gives each a
// meaning in a command line: 100% is written as 100%%, which it reads back as 100%.
TEST(ServiceUnitFileTest, QuotesWordsAsSystemdReadsThem) {
    const struct {
        const char* word;
        const char* quoted;
    } cases[] = {
        {"--daemon", "\"--daemon\""},
        {"", "\"\""},
        {"/var/lib/my data", "\"/var/lib/my data\""},
        {"a\\b", "\"a\\\\b\""},
        {"100%", "\"100%%\""},
        {"$HOME", "\"$$HOME\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        const auto quoted = quarn::plat::quoteUnitWord(c.word);
        ASSERT_TRUE(quoted.hasValue()) << c.word;
        EXPECT_EQ(quoted.value(), c.quoted);
    }
    // Quotes of both kinds and control characters, DEL (0x7f) among them, are refused, not
    // escaped.
    for (const char* bad : {"a\"b", "a'b", "a\nb", "a\rb", "a\tb", "a\x7f"}) {
        const auto quoted = quarn::plat::quoteUnitWord(bad);
        ASSERT_FALSE(quoted.hasValue()) << bad;
        EXPECT_TRUE(quoted.error().is(quarn::error::Code::InvalidParam));
    }
}

// Names are held to a narrower set than command words: the UTF-8 letter that quoteUnitWord lets
// through is refused here, as are blanks, slashes and a leading dot. The last check refuses a name
// for its length alone.
TEST(ServiceUnitFileTest, ServiceNames) {
    for (const char* good : {"ferrow", "ferrow-gw_2", "a.b", "x@y", "A:b"})
        EXPECT_TRUE(quarn::plat::isValidServiceName(good)) << good;
    for (const char* bad : {"", ".hidden", "a/b", "..", "a b", "a\nb", "caf\xc3\xa9"})
        EXPECT_FALSE(quarn::plat::isValidServiceName(bad)) << bad;
    EXPECT_FALSE(quarn::plat::isValidServiceName(Str(241, 'a')));
}

TEST(ServiceUnitFileTest, WholeFile) {
    // Of the two dependencies, "network" has no unit suffix and gains .service, while "b.target"
    // stays as it is; both appear under After and Requires.
    const auto text = quarn::plat::makeUnitFile(
        {"Ferrow", "Imaging gateway", "/opt/ferrow/ferrow", {"--daemon", "--dataDir=/var/lib/ferrow"}, {"network", "b.target"}});
    ASSERT_TRUE(text.hasValue()) << text.error().what();
    EXPECT_EQ(text.value(), "# Imaging gateway\n"
                            "[Unit]\n"
                            "Description=Ferrow\n"
                            "After=network.service b.target\n"
                            "Requires=network.service b.target\n"
                            "\n[Service]\n"
                            "Type=notify\n"
                            "ExecStart=\"/opt/ferrow/ferrow\" \"--daemon\" \"--dataDir=/var/lib/ferrow\"\n"
                            "Restart=on-failure\n"
                            "UMask=0077\n"
                            "\n[Install]\n"
                            "WantedBy=multi-user.target\n");

    // A newline in the display name would begin a directive of its own, and one in the description
    // would end the comment line. The other rows bring a bad argument, a relative executable and a
    // dependency with a path in it.
    const quarn::plat::UnitFileContent refused[] = {
        {"Ferrow\nExecStartPre=/bin/evil", "", "/opt/ferrow", {}, {}},
        {"Ferrow", "line\nbreak", "/opt/ferrow", {}, {}},
        {"Ferrow", "", "/opt/ferrow", {"--dataDir=/tmp/\"q"}, {}},
        {"Ferrow", "", "ferrow", {}, {}},
        {"Ferrow", "", "/opt/ferrow", {}, {"../x"}},
    };
    for (const auto& c : refused) {
        const auto result = quarn::plat::makeUnitFile(c);
        ASSERT_FALSE(result.hasValue()) << c.displayName << c.description;
        EXPECT_TRUE(result.error().is(quarn::error::Code::InvalidParam));
    }
}

// systemd's own check accepts the file, also with characters that need quoting.
TEST(ServiceUnitFileTest, PassesSystemdVerify) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
    const quarn::test::TempFolder dir({}, "svc-unit");
    ASSERT_TRUE(dir.ok());
    // The argument joins a blank, a percent, a dollar and a backslash in one word. /bin/true
    // serves as a command because verify also checks that the executable exists.
    const auto text = quarn::plat::makeUnitFile(
        {"Ferrow", "Gateway", "/bin/true", {"--daemon", "--dataDir=/var/lib/my data/100%/$x\\y"}, {}});
    ASSERT_TRUE(text.hasValue());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // systemd-analyze reads the file. The .service suffix tells verify the unit type.
    std::ofstream(dir / "ferrow-verify.service") << text.value();

    auto process = quarn::plat::Process::create({analyze, "verify", (dir / "ferrow-verify.service").string()},
                                                std::nullopt, {});
    ASSERT_TRUE(process.hasValue()) << process.error().what();
    // Waits for systemd-analyze to end; its outcome is the test's verdict.
    const quarn::Error e = process.value().join();
    EXPECT_FALSE(e.failed()) << e.what();
}

} // namespace
