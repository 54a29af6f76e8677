/*
 * Runs an external program on an instance's data and bounds how long it may take. The time limit
 * is worked out from the image's attributes, and start turns it into one deadline shared by the
 * later calls on that process. The order is start, feed as often as needed, then finish, which
 * closes the input. The process layer returns its failures as Errors, which are thrown here, feed
 * picking the one that best explains a broken input.
 */
#include "libquarncom/dicom/converter.h"

#include "libquarncom/dcmtk/tags.h"
#include "libquarncom/dicom/frames.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <utility>

namespace quarncom::internal {

namespace {

/// How long a program whose input broke is given to end before its status is
/// looked at; one that is still running then is reported by the write's Error.
constexpr auto brokenInputGrace = std::chrono::seconds(2);

constexpr auto timePerFrame = std::chrono::milliseconds(100);
constexpr auto timePerMiB = std::chrono::seconds(1);
constexpr auto longestTimeLimit = std::chrono::hours(24);

} // namespace

// A relative name such as -y.mp4 in the working directory /data becomes /data/-y.mp4, which no
// longer starts with a dash.
quarn::file::Path absoluteArgument(const quarn::file::Path& path) {
    return quarn::file::Path(std::filesystem::absolute(path.fsPath()).lexically_normal());
}

// Nothing is quoted, so an argument containing a blank looks like two; the text is for showing,
// not for running.
quarn::string::Str commandText(const std::vector<quarn::string::Str>& arguments) {
    quarn::string::Str text;
    for (const auto& a : arguments) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

quarn::time::Duration converterTimeLimit(quarn::time::Duration base, std::uint64_t frames,
                                         std::uint64_t pixelBytes) noexcept {
    using Seconds = std::chrono::duration<long double>;
    // Adding one byte less than a MiB and cutting the fraction in the cast below rounds up:
    // 1,500,000 bytes give 2.43, hence 2 s, while 0 bytes give 0 s.
    const long double mib = (static_cast<long double>(pixelBytes) + (1 << 20) - 1) / (1 << 20);
    const Seconds total = Seconds(base.chrono()) + Seconds(timePerFrame) * static_cast<long double>(frames) +
                          Seconds(timePerMiB) * static_cast<long double>(static_cast<std::uint64_t>(mib));
    // Clamped while still in floating point, so a huge frame count cannot overflow the integer
    // nanoseconds; 24 hours are 8.64e13 of them. A negative sum becomes 0.
    const Seconds bounded = std::clamp(total, Seconds(0), Seconds(longestTimeLimit));
    return quarn::time::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(bounded));
}

quarn::time::Duration converterTimeLimit(DcmDataset& dataset, quarn::time::Duration base) noexcept {
    // This function is noexcept, so an exception from reading the frame count has to become an
    // Error here; it then counts as one frame.
    auto frames = quarn::guarded([&]() -> quarn::ErrorOr<std::uint64_t> { return getNumberOfFrames(dataset); });
    const std::uint64_t count = frames.hasValue() ? *frames : 1;
    const long double rows = getTagLax<VR::US>(dataset, DCM_Rows).value_or(0);
    const long double columns = getTagLax<VR::US>(dataset, DCM_Columns).value_or(0);
    const long double samples = getTagLax<VR::US>(dataset, DCM_SamplesPerPixel).value_or(1);
    const long double bits = getTagLax<VR::US>(dataset, DCM_BitsAllocated).value_or(8);
    // Bits are rounded up to whole bytes, so 12 bits take 2. For example, 100 frames of 512 x 512
    // with 1 sample of 16 bits are 52,428,800 bytes or 50 MiB, which adds 10 s + 50 s to the base.
    const long double bytes = static_cast<long double>(count) * rows * columns * samples * std::ceil(bits / 8);
    // Past about 2^63 bytes the limit is at its bound anyway.
    const std::uint64_t pixelBytes = bytes < 9.2e18L ? static_cast<std::uint64_t>(bytes) : 9'200'000'000'000'000'000u;
    const quarn::time::Duration limit = converterTimeLimit(base, count, pixelBytes);
    QUARN_LOG(quarn::log::Topic::DICOM,
              quarn::string::format("Converter deadline {} s for {} frames, {} pixel bytes",
                                    std::chrono::duration_cast<std::chrono::seconds>(limit.chrono()).count(), count,
                                    pixelBytes));
    return limit;
}

Converter Converter::start(std::vector<quarn::string::Str> arguments, quarn::time::Duration timeLimit,
                           std::source_location location) {
    // Taken before the program is created, so the time spent starting it counts against the limit.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit.chrono();
    auto process = quarn::plat::Process::create(std::move(arguments), std::nullopt, {}, location);
    if (!process.hasValue()) throw std::move(process).error();
    process->setDeadline(deadline);
    return Converter(std::move(*process));
}

void Converter::feed(quarn::memory::View<const unsigned char> bytes) {
    quarn::Error written = process_.write(bytes);
    if (!written) return;
    // A missed deadline or a stop has ended the program already: that is the cause.
    if (quarn::error::is(written.code(), quarn::error::Code::Timeout) ||
        quarn::error::is(written.code(), quarn::error::Code::StopRequested))
        throw written;
    // A program may close its input shortly before it exits, hence the short wait. If it ended
    // with status 0 or is still running afterwards, its exit explains nothing and the write's
    // Error is thrown below.
    if (auto status = process_.wait(quarn::time::Duration(brokenInputGrace)); status.hasValue() && *status != 0) {
        // The program has ended and been reaped: join reports its exit status.
        if (quarn::Error ended = process_.join()) throw ended;
    }
    throw written;
}

void Converter::finish() {
    // Must come before join: a program that reads to the end of its input would otherwise not see
    // that end, and join would wait for it in vain.
    if (quarn::Error closed = process_.closeInput()) throw closed;
    if (quarn::Error joined = process_.join()) throw joined;
}

} // namespace quarncom::internal
