#pragma once
// quarn::log::sink::File: writes every record as one line to a log file and
// rotates that file by age and size.
//
// The file is opened at the first record (its folders are made) and begins with
// a start header. A line is
//   "<thread id> <UTC time> <level> [<topic>] <message> <key>=<value> ..."
// with the level or the topic left out when the record has none. Control
// characters in the message and the fields (tab aside) are written escaped
// ("\n", "\r", "\xNN"), so no text from outside can start a line of its own.
// Each line goes to the file in one write.
//
// Rotation, tested before each record: when rotation is on (maxCount > 1 and a
// size or an age limit set), the file has been open for longer than maxInterval
// (0: no age limit) and is at least maxSize long (0: no size limit), it gets a
// rotation notice, is renamed after its opening time (log/sink/FileRotation.h:
// never replacing a file) and a new file with a rotation header takes its place.
// Of the log's rotated files the maxCount - 2 newest are kept besides the one
// just rotated; other files of the folder are never touched.
//
// Failures: a failed open, or a failed reopen after rotation, is tried again at
// the first record at least reopenInterval later; records in between are lost.
// A failed rotation leaves the file in use and is tried again after
// rotationRetryInterval. A failure is thrown to the caller (log::write reports
// it) at most once per reportInterval; the others are swallowed.
//
// Not thread-safe by itself: write runs under the global lock (log::write), and
// reconfigure takes that lock. A record that arrives while the sink is busy on
// the same thread (an error that logs itself) is skipped.

#include "quarnLib/log/Sink.h"
#include "quarnLib/log/sink/FileHandle.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quarn::log::sink {

class File : public Sink {
public:
    /// The time that drives opening and rotation (the system clock by default).
    using Clock = std::function<TimeStamp()>;
    /// A count of 100-nanosecond ticks, the resolution of opening times.
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

    static constexpr std::chrono::seconds reopenInterval{5};
    static constexpr std::chrono::seconds rotationRetryInterval{60};
    static constexpr std::chrono::seconds reportInterval{60};

    /// Stores the settings; nothing on disk is touched before the first record.
    File(std::filesystem::path path, unsigned int maxCount, util::Size maxSize, time::Duration maxInterval,
         Clock clock = {});
    ~File() override = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /// Writes one record (the location is not written). Throws quarn::Error on
    /// failure, at most once per reportInterval.
    void write(std::optional<Level> level, string::StrView message, std::optional<Topic> topic, const Fields& fields,
               const std::source_location& location, const TimeStamp& time) override;

    /// Rotates the file when due (see above). Throws quarn::Error; the file stays
    /// in use whenever it can be.
    void rotateLogFile(const TimeStamp& now);

    /// New settings. A different path closes the current file (nothing is written
    /// to it) and the next record opens the new one; with the same path the open
    /// file stays and the new limits apply from the next record. Takes the global lock.
    void reconfigure(std::filesystem::path path, unsigned int maxCount, std::uint64_t maxSize,
                     time::Duration maxInterval) noexcept;

private:
    TimeStamp now() const;
    void open(const TimeStamp& now);
    bool rotationDue(const TimeStamp& now) const;
    const string::Str& timeText(const TimeStamp& time);
    void formatLine(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                    const Fields& fields, const TimeStamp& time);

    std::optional<TimeStamp> openedAt_;
    std::filesystem::path path_;
    FileHandle stream_;
    unsigned int maxCount_;
    util::Size maxSize_;
    time::Duration maxInterval_;
    Clock clock_;

    std::optional<TimeStamp> lastOpenAttempt_;
    std::optional<TimeStamp> lastRotationFailure_;
    std::optional<TimeStamp> lastReport_;
    bool busy_ = false;

    std::int64_t cachedSecond_ = 0;
    string::Str cachedTime_;
    string::Str line_;
};

} // namespace quarn::log::sink
