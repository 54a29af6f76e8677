// The file sink: headers, record lines, rotation by size and age, pruning of
// rotated files, and recovery after failures.

#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/log/sink/File.h"
#include "quarnLib/log/sink/FileHeader.h"
#include "quarnLib/log/sink/FileRotation.h"
#include "quarnLib/log/write.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace filesink_test {

namespace fs = std::filesystem;
using quarn::test::readFile;
using quarn::test::writeFile;
using namespace std::chrono_literals;
using quarn::log::Fields;
using quarn::log::Level;
using quarn::log::TimeStamp;
using quarn::log::Topic;
using quarn::log::sink::File;

namespace {

/// 2024-05-01 10:00:00 UTC.
const TimeStamp t0{std::chrono::seconds(1714557600)};
// The sink takes a zero duration as having no age limit.
constexpr auto noLimit = quarn::time::Duration();

/// A clock the test moves by hand.
struct FakeClock {
    TimeStamp now = t0;
    // The returned function refers to this object, so the clock must outlive the sink that uses
    // it. Declaring it before the sink ensures that, and a change of now is seen at the next call.
    File::Clock fn() {
        return [this] { return now; };
    }
};

/// A private folder for one test, where GoogleTest keeps its temporary files.
class TempDir : public quarn::test::TempFolder {
public:
    // ASSERT macros cannot be used in a constructor, so a missing folder ends the test with an
    // exception.
    TempDir() : TempFolder(testing::TempDir(), "filesink") {
        if (!ok()) throw std::runtime_error("mkdtemp failed");
    }
};

/// The names of the entries of a folder, sorted.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string tid() { return std::to_string(quarn::async::internal::currentThreadId()); }

// The time printed in a line comes from the record, while rotation follows the sink's own clock.
// With t0 as the default, lines keep showing 10:00:00 even after a test has moved its clock.
void record(File& sink, std::optional<Level> level, std::optional<Topic> topic, quarn::string::StrView message,
            const Fields& fields = {}, TimeStamp time = t0) {
    sink.write(level, message, topic, fields, std::source_location::current(), time);
}

void info(File& sink, quarn::string::StrView message) { record(sink, Level::Info, std::nullopt, message); }

// Fits only records written on the calling thread with the default time.
std::string line(const std::string& rest) { return tid() + " 2024-05-01 10:00:00 " + rest + "\n"; }

const std::string rule(20, '=');
// Stands at the end of a file that has been rotated away. It is 39 bytes long: 20 dashes, 17
// characters of text and two newlines.
const std::string notice = std::string(20, '-') + "\nRotating log file\n";

// Platform and time zone differ between machines, so they are asked for at run time.
std::string headerTail() {
    return "\nPlatform: " + quarn::log::sink::platformId() + "\nTimezone: " + quarn::log::sink::timezoneInfo() +
           "\n" + rule + "\n";
}
// The two headers share their tail and differ at the top: here the title and "<unknown>" are on
// one line, after a rotation they are on two.
std::string startHeader() { return rule + "\nStarted <unknown>" + headerTail(); }
std::string rotationHeader() { return rule + "\nRotated log\n<unknown>" + headerTail(); }

} // namespace

TEST(FileSinkTest, StartHeaderThenOneLinePerRecord) {
    TempDir dir;
    const fs::path log = dir.path() / "logs" / "sub" / "Ferrow.log";
    // Up to 7 files, 10,000,000 bytes and one day; none of these limits is reached in this test.
    File sink(log, 7, quarn::util::Size(10'000'000), std::chrono::seconds(86400));
    EXPECT_FALSE(fs::exists(log.parent_path())) << "nothing is touched before the first record";

    struct Case {
        std::optional<Level> level;
        std::optional<Topic> topic;
        std::string message;
        Fields fields;
        std::string expected;
    };
    // A missing level or topic leaves no gap, but an empty message still keeps the space after the
    // level. Tabs pass unchanged, newline and carriage return become a backslash and a letter, and
    // other control characters become \xNN.
    const std::vector<Case> cases = {
        {Level::Info, std::nullopt, "Connected", {}, "Info Connected"},
        {std::nullopt, Topic::Conn, "opened", {}, "[Conn] opened"},
        {Level::Warn, Topic::DICOM, "slow", {{"id", "abc"}, {"ms", 12}}, "Warn [DICOM] slow id=abc ms=12"},
        {Level::Info, std::nullopt, "", {}, "Info "},
        {Level::Info, std::nullopt, "a\tb", {{"o", {{"k", 1}}}}, "Info a\tb o={\"k\":1}"},
        // Text from outside cannot make a line of its own.
        {Level::Error, std::nullopt, "x\n2024-05-01 10:00:00 Info forged\r\x01\x7F", {},
         "Error x\\n2024-05-01 10:00:00 Info forged\\r\\x01\\x7F"},
        {Level::Info, std::nullopt, "peer", {{"name", "a\nb"}}, "Info peer name=a\\nb"},
    };
    // The header is expected once, since all cases go through the same open file.
    std::string expected = startHeader();
    for (const auto& c : cases) {
        record(sink, c.level, c.topic, c.message, c.fields);
        expected += line(c.expected);
    }
    EXPECT_EQ(readFile(log), expected);
}

TEST(FileSinkTest, ExistingFileIsAppendedAfterAnEmptyLine) {
    TempDir dir;
    const fs::path log = dir.path() / "Ferrow.log";
    writeFile(log, "old line\n");
    File sink(log, 7, quarn::util::Size(10'000'000), std::chrono::seconds(86400));
    info(sink, "new");
    // The old text already ends its line, so the one extra newline is what makes the empty line.
    EXPECT_EQ(readFile(log), "old line\n\n" + startHeader() + line("Info new"));
}

TEST(FileSinkTest, NewFileIsPrivateToOwnerAndGroup) {
    TempDir dir;
    const fs::path log = dir.path() / "Ferrow.log";
    // The mask can only be read by setting it, so the second call puts the old value back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    File sink(log, 7, quarn::util::Size(), noLimit);
    info(sink, "x");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The file asks for 0640 and the process mask may take bits away: a mask of 022 leaves 0640,
    // and 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

TEST(FileSinkTest, SymbolicLinkAtTheLogPathIsRefused) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    writeFile(victim, "precious");
    const fs::path log = dir.path() / "Ferrow.log";
    fs::create_symlink(victim, log);
    File sink(log, 7, quarn::util::Size(), noLimit);
    // The message is checked as well as the type, so the exception is caught by hand.
    try {
        info(sink, "x");
        FAIL() << "expected a failure";
    } catch (const quarn::Error& e) {
        EXPECT_NE(e.message().find("Failed to open"), std::string::npos) << e.message();
    }
    // The error alone is not enough: the file behind the link must also be neither emptied nor
    // appended to.
    EXPECT_EQ(readFile(victim), "precious");
}

TEST(FileSinkTest, TimezoneText) {
    struct Case {
        std::optional<std::int64_t> offset;
        const char* text;
    };
    // Seconds are cut off, so 3659 (one hour and 59 seconds) gives +01:00. The sign belongs to the
    // whole offset: -16200 is four and a half hours behind and reads -04:30.
    const Case cases[] = {
        {19800, "UTC+05:30"}, {-16200, "UTC-04:30"}, {0, "UTC+00:00"},   {50400, "UTC+14:00"},
        {-34200, "UTC-09:30"}, {3659, "UTC+01:00"},   {std::nullopt, "<unknown>"},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn::log::sink::timezoneText(c.offset), c.text);
}

TEST(FileSinkTest, RotatedNames) {
    // This is 10:00:59.999. The name must use 100059, with the fraction dropped and not rounded up
    // to the next minute.
    const TimeStamp opened = t0 + 59s + 999ms;
    struct Case {
        const char* log;
        unsigned suffix;
        const char* rotated;
    };
    // Only the last extension is replaced, so "a.b.log" keeps "a.b" and "service.txt" ends in
    // ".log". A leading dot does not begin an extension, so ".hidden" stays whole. Suffix 0 adds
    // nothing to the name, and 2 adds "-2".
    const Case cases[] = {
        {"/d/Ferrow.log", 0, "/d/Ferrow-2024-05-01-100059.log"},
        {"/d/Ferrow.log", 2, "/d/Ferrow-2024-05-01-100059-2.log"},
        {"/d/service.txt", 0, "/d/service-2024-05-01-100059.log"},
        {"/d/a.b.log", 0, "/d/a.b-2024-05-01-100059.log"},
        {"/d/.hidden", 0, "/d/.hidden-2024-05-01-100059.log"},
        {"/d/noext", 0, "/d/noext-2024-05-01-100059.log"},
    };
    for (const auto& c : cases) {
        const fs::path rotated = quarn::log::sink::rotatedPath(c.log, opened, c.suffix);
        EXPECT_EQ(rotated, fs::path(c.rotated));
        // Building and recognising names must stay in step, so every built name is also given to
        // the check.
        EXPECT_TRUE(quarn::log::sink::isRotatedName(quarn::log::sink::logStem(c.log), rotated.filename().native()))
            << rotated;
    }

    struct NameCase {
        const char* name;
        bool rotated;
    };
    // The whole name has to match: the exact stem, all digits and separators of the time, digits
    // after an extra dash, and a lower-case ".log" at the very end.
    const NameCase names[] = {
        {"Ferrow-2024-05-01-100059.log", true},      {"Ferrow-2024-05-01-100059-17.log", true},
        {"Ferrow.log", false},                       {"other.log", false},
        {"Other-2024-05-01-100059.log", false},      {"FerrowX-2024-05-01-100059.log", false},
        {"Ferrow-2024-05-01-100059.LOG", false},     {"Ferrow-2024-05-01-100059.log.bak", false},
        {"Ferrow-2024-05-01-100059-.log", false},    {"Ferrow-2024-05-01-10005.log", false},
        {"Ferrow-2024-05-01-100059-1x.log", false},  {"Ferrow-2024x05-01-100059.log", false},
    };
    for (const auto& n : names) EXPECT_EQ(quarn::log::sink::isRotatedName("Ferrow", n.name), n.rotated) << n.name;
}

TEST(FileSinkTest, SizeRotationWhenTheFileReachesTheLimit) {
    TempDir dir;
    FakeClock clock;
    const fs::path log = dir.path() / "Ferrow.log";
    // The name carries the time at which the file was opened, 10:00:00, and not the time of its
    // rotation two seconds later.
    const fs::path rotated = dir.path() / "Ferrow-2024-05-01-100000.log";
    File sink(log, 7, quarn::util::Size(10'000'000), noLimit, clock.fn());
    info(sink, "first");

    // Growing the file this way writes no data. It also changes the length without the sink's
    // knowledge, so the sink has to look at the real size and cannot rely on counting its own
    // writes.
    ASSERT_EQ(::truncate(log.c_str(), 9'999'999), 0);
    clock.now += 1s;
    // The size is checked before the write. At 9,999,999 bytes the record still goes into this
    // file, although it takes the file past the limit.
    info(sink, "below the limit");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"Ferrow.log"});

    // Cuts the file back to exactly the limit, which is already enough for the next record to
    // rotate it.
    ASSERT_EQ(::truncate(log.c_str(), 10'000'000), 0);
    clock.now += 1s;
    info(sink, "at the limit");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Ferrow-2024-05-01-100000.log", "Ferrow.log"}));
    // Only the 39 bytes of the notice were added to the old file. The record that caused the
    // rotation went into the new one.
    EXPECT_EQ(fs::file_size(rotated), 10'000'000 + notice.size());
    const std::string old = readFile(rotated);
    EXPECT_EQ(old.substr(old.size() - notice.size()), notice);
    EXPECT_EQ(readFile(log), rotationHeader() + line("Info at the limit"));

    // The new file counts its age and size from its own start.
    clock.now += 1s;
    info(sink, "next");
    EXPECT_EQ(names(dir.path()).size(), 2u);
}

TEST(FileSinkTest, AgeRotationOnlyWhenStrictlyOlderThanTheLimit) {
    TempDir dir;
    FakeClock clock;
    const fs::path log = dir.path() / "Ferrow.log";
    File sink(log, 7, quarn::util::Size(), std::chrono::hours(1), clock.fn());
    info(sink, "opened");

    // The age now equals the limit, which does not yet rotate the file.
    clock.now = t0 + 1h;
    info(sink, "exactly one hour");
    EXPECT_EQ(names(dir.path()).size(), 1u);

    // The age has to be compared at the clock's full resolution: counted in whole seconds it would
    // still equal one hour.
    clock.now = t0 + 1h + 100ns;
    info(sink, "one tick more");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Ferrow-2024-05-01-100000.log", "Ferrow.log"}));
    EXPECT_EQ(readFile(log), rotationHeader() + line("Info one tick more"));

    // The next age counts from the rotation.
    clock.now = t0 + 2h;
    // This file was opened at t0 + 1h + 100ns, so it is 100ns short of an hour old. One second
    // later it is past the limit, and its rotated name shows its own opening time, 11:00:00.
    info(sink, "within the new hour");
    EXPECT_EQ(names(dir.path()).size(), 2u);
    clock.now = t0 + 2h + 1s;
    info(sink, "past it");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Ferrow-2024-05-01-100000.log",
                                                            "Ferrow-2024-05-01-110000.log", "Ferrow.log"}));
}

TEST(FileSinkTest, WhenRotationIsDue) {
    struct Case {
        const char* what;
        unsigned maxCount;
        std::uint64_t maxSize;
        std::chrono::seconds maxInterval;
        std::chrono::seconds age;
        std::uint64_t length;
        bool rotates;
    };
    // When both limits are set, both must be reached: an age of 60s against 60s is not enough,
    // however large the file is. A zero limit is left out, and the other then decides alone. A
    // count below 2 leaves no place for a rotated file beside the current one.
    const Case cases[] = {
        {"both limits reached", 7, 1000, 60s, 61s, 1000, true},
        {"large but recent", 7, 1000, 60s, 60s, 5000, false},
        {"old but small", 7, 1000, 60s, 3600s, 999, false},
        {"count 1 switches rotation off", 1, 1000, 60s, 3600s, 5000, false},
        {"count 0 switches rotation off", 0, 1000, 60s, 3600s, 5000, false},
        {"no limits at all", 7, 0, 0s, 3600s, 5000, false},
        {"size only", 7, 1000, 0s, 0s, 1000, true},
        {"age only", 7, 0, 60s, 61s, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeClock clock;
        const fs::path log = dir.path() / "Ferrow.log";
        File sink(log, c.maxCount, quarn::util::Size(c.maxSize), c.maxInterval, clock.fn());
        info(sink, "opened");
        // Sets the length that the case asks for, whatever the header and first record took; a
        // length of 0 empties the file.
        ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(c.length)), 0);
        clock.now += c.age;
        // Rotation is decided when a record arrives, so moving the clock has no effect until this
        // one is written.
        info(sink, "probe");
        EXPECT_EQ(names(dir.path()).size(), c.rotates ? 2u : 1u);
    }
}

TEST(FileSinkTest, PruningKeepsTheNewestRotatedFilesOfThisLogOnly) {
    // Each of these misses the rotated name pattern in one way, such as another stem, other
    // capitals or an extra ending, and must survive every count.
    const std::vector<std::string> foreign = {
        "other.log", "Other-2024-01-01-000000.log", "Ferrow.LOG", "Ferrow-2024-01-01-000000.log.bak",
        "Ferrow-notadate.log", "FerrowX-2024-01-01-000000.log",
    };
    // Older rotations of this log, oldest first (their times set below).
    const std::vector<std::string> older = {
        "Ferrow-2024-01-01-000000.log",
        "Ferrow-2024-01-02-000000.log",
        "Ferrow-2024-01-02-000000-1.log",
        "Ferrow-2024-01-03-000000.log",
    };
    for (unsigned maxCount : {2u, 3u, 5u, 7u}) {
        SCOPED_TRACE(maxCount);
        TempDir dir;
        FakeClock clock;
        for (const auto& name : foreign) writeFile(dir.path() / name, "foreign");
        // The name matches the pattern fully, so only the kind of entry can protect it.
        fs::create_directory(dir.path() / "Ferrow-2024-01-04-000000.log");
        // A month in the past makes these files older than anything this run creates, and the
        // steps of one hour below give them a clear order.
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
        for (std::size_t i = 0; i < older.size(); ++i) {
            writeFile(dir.path() / older[i], "older");
            fs::last_write_time(dir.path() / older[i], base + std::chrono::hours(i));
        }

        File sink(dir.path() / "Ferrow.log", maxCount, quarn::util::Size(), std::chrono::seconds(1), clock.fn());
        info(sink, "opened");
        // Two seconds exceed the limit of one, so the next record rotates the file, and the older
        // ones are pruned at that point.
        clock.now += 2s;
        info(sink, "rotates");

        std::vector<std::string> expected = foreign;
        expected.push_back("Ferrow-2024-01-04-000000.log"); // a folder is never touched
        expected.push_back("Ferrow.log");
        expected.push_back("Ferrow-2024-05-01-100000.log");
        // The count includes the current file and the one just rotated, which leaves maxCount - 2
        // older ones: 0 for 2, 1 for 3, 3 for 5, and for 7 all four, as there are no more. The
        // counts start at 2, so the unsigned subtraction cannot wrap.
        const std::size_t kept = std::min<std::size_t>(maxCount - 2, older.size());
        expected.insert(expected.end(), older.end() - static_cast<std::ptrdiff_t>(kept), older.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(dir.path()), expected);
    }
}

TEST(FileSinkTest, RotationsWithinOneSecondLoseNoFile) {
    TempDir dir;
    FakeClock clock;
    const fs::path log = dir.path() / "Ferrow.log";
    // A file of the first rotated name from an earlier run.
    writeFile(dir.path() / "Ferrow-2024-05-01-100000.log", "earlier run");
    // Each record rotates the file of the one before, all within one second.
    File sink(log, 10, quarn::util::Size(), std::chrono::milliseconds(100), clock.fn());
    // The records come at 0, 200, 400 and 600ms, and each file is 200ms old against a limit of
    // 100ms when the next one arrives. All files are opened within 10:00:00 and would share one
    // name, which is already taken, so they get the suffixes 1, 2 and 3.
    for (const char* message : {"a", "b", "c", "d"}) {
        info(sink, message);
        clock.now += 200ms;
    }

    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{"Ferrow-2024-05-01-100000-1.log", "Ferrow-2024-05-01-100000-2.log",
                                        "Ferrow-2024-05-01-100000-3.log", "Ferrow-2024-05-01-100000.log",
                                        "Ferrow.log"}));
    EXPECT_EQ(readFile(dir.path() / "Ferrow-2024-05-01-100000.log"), "earlier run");
    // Only this file was opened by the start of the sink and has the start header. The later ones
    // were opened by a rotation and have the other header.
    EXPECT_EQ(readFile(dir.path() / "Ferrow-2024-05-01-100000-1.log"), startHeader() + line("Info a") + notice);
    EXPECT_EQ(readFile(dir.path() / "Ferrow-2024-05-01-100000-2.log"), rotationHeader() + line("Info b") + notice);
    EXPECT_EQ(readFile(dir.path() / "Ferrow-2024-05-01-100000-3.log"), rotationHeader() + line("Info c") + notice);
    EXPECT_EQ(readFile(log), rotationHeader() + line("Info d"));
}

TEST(FileSinkTest, ReconfigureKeepsOrSwitchesTheFile) {
    TempDir dir;
    FakeClock clock;
    const fs::path first = dir.path() / "a.log";
    const fs::path second = dir.path() / "b" / "b.log";
    File sink(first, 7, quarn::util::Size(), noLimit, clock.fn());
    info(sink, "one");

    // Same path, new limits: no reopen, no header; the next record uses the limits.
    sink.reconfigure(first, 7, 1, noLimit);
    // The size limit is now one byte and the file already holds more, so it is rotated before this
    // record is written.
    info(sink, "two");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a-2024-05-01-100000.log", "a.log"}));
    EXPECT_EQ(readFile(dir.path() / "a-2024-05-01-100000.log"), startHeader() + line("Info one") + notice);

    // A new path: the old file is left as it is, the new one gets its folder and a start header.
    sink.reconfigure(second, 7, 0, noLimit);
    // Holds the rotation header and "two". It serves both to show that the file is left alone and
    // as the beginning of the text expected at the end.
    const std::string before = readFile(first);
    info(sink, "three");
    EXPECT_EQ(readFile(first), before);
    EXPECT_EQ(readFile(second), startHeader() + line("Info three"));

    // Back to an existing file: an empty line before its new start header.
    sink.reconfigure(first, 7, 0, noLimit);
    info(sink, "four");
    EXPECT_EQ(readFile(first), before + "\n" + startHeader() + line("Info four"));
}

TEST(FileSinkTest, FailedOpenIsRetriedAndReportedSparingly) {
    TempDir dir;
    FakeClock clock;
    // A file where the log's folder should be: the folder cannot be made.
    const fs::path blocker = dir.path() / "logs";
    // Even an empty regular file is enough, since no folder can be made at a path that is already
    // a file.
    writeFile(blocker, "");
    const fs::path log = blocker / "Ferrow.log";
    File sink(log, 7, quarn::util::Size(), noLimit, clock.fn());

    try {
        info(sink, "lost 1");
        FAIL() << "the first failure is reported";
    } catch (const quarn::Error& e) {
        EXPECT_NE(e.message().find("Failed make path"), std::string::npos) << e.message();
    }
    // Further failures within the report interval stay silent, attempts or not.
    for (auto at : {1s, 5s, 30s}) {
        clock.now = t0 + at;
        EXPECT_NO_THROW(info(sink, "lost"));
    }
    // A failure at exactly this distance from the last report is thrown again.
    clock.now = t0 + File::reportInterval;
    EXPECT_THROW(info(sink, "lost 2"), quarn::Error);

    // Once the folder can be made, the next attempt opens the file; not before.
    fs::remove(blocker);
    // The last attempt was one second ago, at the time of the second report. The cause is gone,
    // but this record is dropped without an attempt and without an error.
    clock.now += 1s;
    EXPECT_NO_THROW(info(sink, "waits for the next attempt"));
    EXPECT_FALSE(fs::exists(log));
    // The pause since the last attempt is now one second longer than required. The file then
    // contains only "kept", because records dropped meanwhile are not stored for later.
    clock.now += File::reopenInterval;
    EXPECT_NO_THROW(info(sink, "kept"));
    EXPECT_EQ(readFile(log), startHeader() + line("Info kept"));
}

TEST(FileSinkTest, FailedRotationReopensTheLogLater) {
    TempDir dir;
    FakeClock clock;
    const fs::path folder = dir.path() / "logs";
    const fs::path log = folder / "Ferrow.log";
    File sink(log, 7, quarn::util::Size(), std::chrono::seconds(60), clock.fn());
    info(sink, "opened");
    // The folder disappears under the open file: the rename and the reopen fail.
    fs::remove_all(folder);
    // On Linux a deleted file that is still open accepts writes, so the failure shows only because
    // the age of 61s makes a rotation due.
    clock.now += 61s;
    EXPECT_THROW(info(sink, "lost"), quarn::Error);

    // Only the folder is put back; the sink has to create the log itself.
    fs::create_directory(folder);
    clock.now += File::reopenInterval;
    EXPECT_NO_THROW(info(sink, "kept"));
    // A file opened after a failed rotation begins with a start header and not a rotation header,
    // and the lost record does not come back.
    EXPECT_EQ(readFile(log), startHeader() + line("Info kept"));
}

TEST(FileSinkTest, RecordsArriveThroughTheRegistry) {
    TempDir dir;
    FakeClock clock;
    const fs::path log = dir.path() / "Ferrow.log";
    // The sink is built from these arguments and handed back, so that the test can unregister it
    // and later register the same object again.
    auto sink = quarn::log::registerSink<File>(log, 7u, quarn::util::Size(), noLimit, clock.fn());
    ASSERT_TRUE(sink.hasValue());
    quarn::log::write(std::pair(Level::Warn, Topic::Conn), "through write", quarn::log::Fields{{"n", 1}});
    quarn::log::unregisterSink(sink.value());
    const std::string text = readFile(log);
    // The line is stamped by the write call and not by the fake clock, so only its end can be
    // compared.
    EXPECT_NE(text.find(" Warn [Conn] through write n=1\n"), std::string::npos) << text;

    // A failing file is reported once, not for every record.
    sink.value()->reconfigure(dir.path() / "Ferrow.log" / "not-a-folder.log", 7, 0, noLimit);
    // The new path lies below a regular file, so every attempt to open it fails.
    quarn::log::registerSink(sink.value());
    testing::internal::CaptureStderr();
    // The clock stands still, so all three failures fall within one report interval. The sink
    // throws for the first, which is reported on standard error, and keeps silent for the others.
    for (int i = 0; i < 3; ++i) quarn::log::write(Level::Info, "lost", {});
    const std::string reports = testing::internal::GetCapturedStderr();
    quarn::log::unregisterSink(sink.value());
    std::size_t count = 0;
    // Each search begins one character after the last match, so the loop moves on and counts every
    // occurrence once.
    for (auto at = reports.find("Failed to write to log sink"); at != std::string::npos;
         at = reports.find("Failed to write to log sink", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << reports;
}

} // namespace filesink_test
