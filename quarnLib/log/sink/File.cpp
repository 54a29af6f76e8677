/*
 * Handles a record in one pass: open the file if none is open, rotate it if its limits are
 * reached, build the line and write it. The steps share the stream, its opening time and three
 * time marks that space out repeated opens, rotations and reports. A rotation error does not keep
 * the record from being written; the first failure of the pass is thrown at its end, if a report
 * is due. One clock reading drives the waits of a pass, while the record's own time goes into the
 * line.
 */
#include "quarnLib/log/sink/File.h"

#include "quarnLib/async/internal/ExclusiveMutex.h"
#include "quarnLib/log/sink/FileHeader.h"
#include "quarnLib/log/sink/FileRotation.h"
#include "quarnLib/log/sink/sanitize.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/enumNames.h"
#include "quarnLib/string/render.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"
#include "quarnLib/time/formatTime.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

namespace quarn::log::sink {

namespace {
/// Whether an attempt after `last` is allowed at `now`. A clock that went back
/// allows it at once rather than blocking for the size of the jump.
bool attemptDue(const std::optional<TimeStamp>& last, const TimeStamp& now, std::chrono::seconds interval) noexcept {
    // With an interval of 5 s and a last attempt at second 10, second 14 must wait, second 15 may
    // go ahead, and so may second 9.
    return !last || now < *last || now - *last >= interval;
}

void throwIfFailed(Error e) {
    if (e.failed()) throw std::move(e);
}

/// Marks the sink busy for the scope of one record.
class BusyScope {
public:
    // The destructor clears the flag on every way out, also when write throws; otherwise the sink
    // would skip all later records.
    explicit BusyScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~BusyScope() { flag_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& flag_;
};
} // namespace

File::File(std::filesystem::path path, unsigned int maxCount, util::Size maxSize, time::Duration maxInterval,
           Clock clock)
    : path_(std::move(path)), maxCount_(maxCount), maxSize_(maxSize), maxInterval_(maxInterval),
      clock_(std::move(clock)) {}

TimeStamp File::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

void File::write(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                 const Fields& fields, const std::source_location&, const TimeStamp& time) {
    // A record made while this sink is at work on this thread (an error that logs
    // itself) would find the sink half-way through opening or rotating.
    if (busy_) return;
    const BusyScope busy(busy_);
    const TimeStamp current = now();
    std::optional<Error> failure;
    try {
        if (!stream_.isOpen()) open(current);
        // Tested again because open returns without an error, and without a file, while the wait
        // after a failed attempt lasts.
        if (stream_.isOpen()) {
            try {
                rotateLogFile(current);
            } catch (const Error& e) {
                failure = e;
            }
        }
        // The record still goes to whichever file is open after a failed rotation.
        if (stream_.isOpen()) {
            formatLine(level, message, topic, fields, time);
            // An earlier rotation failure is kept in preference to this one, since it came first.
            if (Error e = stream_.write(line_); e.failed() && !failure) failure = std::move(e);
        }
    } catch (const Error& e) {
        if (!failure) failure = e;
    }
    if (failure && attemptDue(lastReport_, current, reportInterval)) {
        lastReport_ = current;
        throw *failure;
    }
}

void File::open(const TimeStamp& current) {
    // An empty openedAt_ means that this path has not been tried yet, so the first record opens at
    // once. Afterwards the last attempt decides.
    if (openedAt_ && !attemptDue(lastOpenAttempt_, current, reopenInterval)) return;
    // Both marks are set before the steps that can throw, so a failed open starts the wait as
    // well.
    lastOpenAttempt_ = current;
    openedAt_ = current;
    std::error_code ec;
    // Must be asked before the open below creates the file. The link itself is looked at, so a
    // link to nothing also counts as existing.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) throw Error(ec, toMessage("Failed make path", path_.parent_path()));
    }
    throwIfFailed(stream_.open(path_));
    // If only the header fails, the stream stays open and the next record goes to it without
    // another header.
    throwIfFailed(stream_.write(startHeader(existed)));
}

bool File::rotationDue(const TimeStamp& current) const {
    // The age is tested first: while it keeps the file, no length is read.
    if (maxInterval_.count() != 0) {
        // Both limits must be reached when both are set. With one hour and 1000 bytes, a file two
        // hours old with 999 bytes stays, and with 1000 bytes it is due; at an age of exactly one
        // hour it still stays.
        const auto age = std::chrono::duration_cast<Ticks>(current - *openedAt_);
        if (maxInterval_.chrono() >= age) return false;
    }
    if (maxSize_.count() != 0) {
        const auto length = stream_.length();
        if (!length.hasValue()) throw length.error();
        if (length.value() < maxSize_.count()) return false;
    }
    return true;
}

void File::rotateLogFile(const TimeStamp& current) {
    if (!openedAt_ || !stream_.isOpen()) return;
    // Also ensures that maxCount_ is at least 2 further down, so the unsigned maxCount_ - 2 cannot
    // wrap around.
    if (maxCount_ <= 1 || (maxInterval_.count() == 0 && maxSize_.count() == 0)) return;
    if (!attemptDue(lastRotationFailure_, current, rotationRetryInterval)) return;

    // Always throws, so no step after a call to it is reached. The mark it sets holds back the
    // next rotation attempt.
    auto failed = [&](Error e) {
        lastRotationFailure_ = current;
        throw std::move(e);
    };
    bool due = false;
    try {
        due = rotationDue(current);
    } catch (const Error& e) {
        failed(e);
    }
    if (!due) return;

    // Written while the old file is still open, as its last lines. If the rename then fails, the
    // notice stays in the file that goes on in use.
    if (Error e = stream_.write(rotationNotice()); e.failed()) failed(std::move(e));
    const TimeStamp opened = *openedAt_;
    // The handle must be released first, because its open refuses to work while it holds a file.
    stream_.close();
    auto moved = moveToRotatedName(path_, opened);
    // The path is opened again whatever the rename did: a new file after a
    // rotation, else the old file, which goes on in use.
    if (Error e = stream_.open(path_); e.failed()) {
        // The stream is closed now, so the next record goes through open, which counts its wait
        // from this mark.
        lastOpenAttempt_ = current;
        if (!moved.hasValue()) failed(moved.error());
        throw e;
    }
    // openedAt_ keeps the old time here, so the file's age goes on counting from its first
    // opening.
    if (!moved.hasValue()) failed(moved.error());
    lastRotationFailure_.reset();
    openedAt_ = now();
    Error header = stream_.write(rotationHeader());
    // With maxCount_ 5 this keeps 3 older files, besides the one just renamed and the one now
    // open. Pruning runs even when the header failed, and the header's error is then thrown first.
    Error pruned = pruneRotated(path_, moved.value(), maxCount_ - 2);
    throwIfFailed(std::move(header));
    throwIfFailed(std::move(pruned));
}

void File::reconfigure(std::filesystem::path path, unsigned int maxCount, std::uint64_t maxSize,
                       time::Duration maxInterval) noexcept {
    const auto lock = lockGlobal();
    if (path != path_) {
        // Forgetting the old path's marks lets the next record open the new path without a wait.
        openedAt_.reset();
        stream_.close();
        lastOpenAttempt_.reset();
        lastRotationFailure_.reset();
    }
    path_ = std::move(path);
    maxInterval_ = maxInterval;
    maxCount_ = maxCount;
    maxSize_ = util::Size(maxSize);
}

const string::Str& File::timeText(const TimeStamp& time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // Records within the same second reuse the text. The empty text marks a cache not yet filled,
    // since 0 is a valid second.
    if (cachedTime_.empty() || seconds != cachedSecond_) {
        cachedTime_ = time::formatTime("%Y-%m-%d %H:%M:%S", seconds);
        cachedSecond_ = seconds;
    }
    return cachedTime_;
}

void File::formatLine(std::optional<Level> level, string::StrView message, std::optional<Topic> topic,
                      const Fields& fields, const TimeStamp& time) {
    line_.clear();
    const fmt::format_int threadId(async::internal::currentThreadId());
    line_.append(threadId.data(), threadId.size());
    line_ += ' ';
    line_ += timeText(time);
    if (level) {
        line_ += ' ';
        line_ += string::enumName(*level);
    }
    if (topic) {
        line_ += " [";
        line_ += string::enumName(*topic);
        line_ += ']';
    }
    line_ += ' ';
    line_ += escapeControls(message);
    if (!fields.empty()) {
        line_ += ' ';
        const auto text = toStringChecked(fields);
        line_ += escapeControls(text.hasValue() ? text.value() : toStringNoFatality(text.error()));
    }
    // Added after the escaping, so this is the line's only raw line break.
    line_ += '\n';
}

} // namespace quarn::log::sink
