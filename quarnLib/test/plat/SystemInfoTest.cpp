// Facts about the running executable, the machine and the terminal.

#include "quarnLib/plat/systemInfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

namespace plat = quarn::plat;
namespace fs = std::filesystem;

TEST(SystemInfo, RunningExecutable) {
    // The expected path is the kernel's own link to the running program, so the check holds
    // wherever the tests are built.
    const auto path = plat::modulePath();
    ASSERT_TRUE(path.hasValue());
    EXPECT_EQ(path.value().fsPath(), fs::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(path.value().fsPath().is_absolute());
    const auto name = plat::getBinaryName();
    ASSERT_TRUE(name.hasValue());
    // This is the file name of the test executable; renaming the binary means changing this text
    // too.
    EXPECT_EQ(name.value(), "quarnLib_plat_tests");
}

// The key must match in full at the start of a line: PRETTY_NAMES and a commented-out PRETTY_NAME
// both count as absent. Quotes around the value are removed, and so is a carriage return at the
// end of the line.
TEST(SystemInfo, PrettyNameOfOsRelease) {
    struct Case {
        const char* name;
        const char* text;
        // Holds nothing when the text has no such key, which differs from a key with an empty
        // value.
        std::optional<std::string> pretty;
    };
    // A dollar sign inside single quotes stays as it is, while a backslash in a bare or
    // double-quoted value is dropped and the character after it kept. Of the bytes 01 and 1b only
    // the bytes themselves vanish, so the printable rest of the colour sequence, "[31m", remains
    // in the name.
    const Case cases[] = {
        {"double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"single quotes", "PRETTY_NAME='Arch $Linux'", "Arch $Linux"},
        {"bare with escapes", "PRETTY_NAME=Plain\\ Linux\r\n", "Plain Linux"},
        {"escapes in double quotes", "PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$x\"", "say \"hi\" \\ $x"},
        {"control characters dropped", "PRETTY_NAME=\"Bad\x01 \x1b[31mName\"", "Bad [31mName"},
        {"absent", "NAME=Debian\nPRETTY_NAMES=x\n# PRETTY_NAME=y\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = plat::internal::prettyName(c.text);
        // The result is rebuilt as an optional std::string so that both sides have one type and an
        // absent name compares equal to nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.pretty);
    }
}

// A missing name falls back to distro=Linux whether the release file lacks the key or could not be
// given at all. With neither a kernel release nor a file text, the distro part is left out as
// well.
TEST(SystemInfo, PlatformText) {
    EXPECT_EQ(plat::internal::platformText("6.1.0-18-amd64", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Linux 6.1.0-18-amd64 arch=x64 distro=Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(plat::internal::platformText("6.1.0", "ID=x\n"), "Linux 6.1.0 arch=x64 distro=Linux");
    EXPECT_EQ(plat::internal::platformText("6.1.0", std::nullopt), "Linux 6.1.0 arch=x64 distro=Linux");
    EXPECT_EQ(plat::internal::platformText(std::nullopt, std::nullopt), "Linux arch=x64");

    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    // The distribution differs between machines, so only the part up to "distro=" is compared,
    // with the release taken from uname.
    EXPECT_TRUE(plat::osId().starts_with(std::string("Linux ") + u.release + " arch=x64 distro="))
        << plat::osId();
}

// Gives a test its own folder for a machine-id file. The process id in the folder name keeps test
// processes running at the same time apart.
class MachineIdFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("machine-id-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before the path is handed out. Each call replaces the previous content.
    quarn::file::Path write(const std::string& content) {
        const auto file = dir_ / "machine-id";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        return quarn::file::Path(file);
    }
    fs::path dir_;
};

TEST_F(MachineIdFile, ContentAndFailures) {
    // Hex digits of either case are accepted and the line end is ignored; the printed form is
    // lowercase with dashes after 8, 12, 16 and 20 digits.
    const auto id = plat::internal::machineIdFrom(write("0123456789abcdef0123456789ABCDEF\n"));
    ASSERT_TRUE(id.hasValue());
    EXPECT_EQ(quarn::toString(id.value()), "01234567-89ab-cdef-0123-456789abcdef");

    // Content that is no identifier is not a failure: the call succeeds with a Uuid of zero bytes.
    // A file that cannot be read is the case that gives an error.
    const auto malformed = plat::internal::machineIdFrom(write("not an identifier\n"));
    ASSERT_TRUE(malformed.hasValue());
    EXPECT_EQ(malformed.value(), quarn::Uuid(quarn::Uuid::Bytes{}));

    EXPECT_TRUE(plat::internal::machineIdFrom(quarn::file::Path(dir_ / "missing")).error().failed());

    // A machine or container may have no such file, so the real lookup is only tried where it
    // exists.
    if (fs::exists("/etc/machine-id")) {
        EXPECT_TRUE(plat::machineId().hasValue());
    }
}

TEST(SystemInfo, ConsoleSizeWithoutTerminal) {
    // The test's standard output is not a terminal when run by the test driver;
    // point it at /dev/null to be sure.
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // Text still buffered for stdout must go out before the descriptor is swapped, or it would end
    // up in /dev/null.
    std::fflush(stdout);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
    // The size is only stored here and compared after stdout is restored, so that a failure
    // message reaches the real output.
    const auto size = plat::consoleColumnsAndRows();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Columns come first: 80 columns and 100 rows are the values used when no terminal answers.
    EXPECT_EQ(size, (std::pair<std::uint32_t, std::uint32_t>(80, 100)));
}

TEST(SystemInfo, ConsoleSizeOfATerminalThatKnowsOnlyItsColumns) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 40; // rows unknown, as after "stty cols 40" on a fresh pseudo-terminal
    // The pseudo-terminal starts with the size given here, so the slave reports 40 columns and 0
    // rows.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0) << std::strerror(errno);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    std::fflush(stdout);
    ::dup2(slave, STDOUT_FILENO);
    const auto narrow = plat::consoleColumnsAndRows();
    size.ws_row = 30;
    // Setting the size on the master changes what the slave reports, so stdout now sees 30 rows
    // without being redirected again.
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    const auto both = plat::consoleColumnsAndRows();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(slave);
    ::close(master);
    // Each dimension falls back by itself: the unknown row count becomes 100 while the known 40
    // columns are kept.
    EXPECT_EQ(narrow, (std::pair<std::uint32_t, std::uint32_t>(40, 100)));
    EXPECT_EQ(both, (std::pair<std::uint32_t, std::uint32_t>(40, 30)));
}

TEST(SystemInfo, NormalizeRedirectedPath) {
    const fs::path dir = fs::path(testing::TempDir()) / ("redirect-" + std::to_string(::getpid()));
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "file") << "x";
    fs::create_directory_symlink(dir / "real", dir / "alias");
    // The path goes through the link twice: alias leads to real, ".." from there is the folder
    // holding both, and the second alias leads to real again. The result must name the file with
    // no link or ".." left.
    const auto resolved = plat::internal::normalizeRedirectedPath(quarn::file::Path(dir / "alias" / ".." / "alias" / "file"));
    ASSERT_TRUE(resolved.hasValue());
    // The temporary folder may itself be reached through a link, so the expected path starts from
    // its canonical form.
    EXPECT_EQ(resolved.value().fsPath(), fs::canonical(dir) / "real" / "file");

    const auto missing = plat::internal::normalizeRedirectedPath(quarn::file::Path(dir / "nothing"));
    ASSERT_FALSE(missing.hasValue());
    // The error keeps the errno value of the failed open, so callers can tell a missing file from
    // other failures.
    EXPECT_EQ(missing.error().code(), std::error_code(ENOENT, std::system_category()));
    EXPECT_TRUE(missing.error().message().starts_with("Failed to open")) << missing.error().message();
    fs::remove_all(dir);
}

} // namespace
