#pragma once
// The records of one processing call: the request that the caller builds, and
// the handling that the processing decision gives the new handling.

#include "libquarncom/ProcessingMode.h"
#include "libquarncom/dicom/DicomFormat.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/time/Duration.h"

#include <chrono>

#include <cstdint>
#include <optional>

namespace quarncom::processing {

/// The consumer format added to an instance: a JPEG for at most one frame, an MP4
/// for more.
enum class ConsumerFormat : std::int32_t {
    Jpeg = 0,
    Mp4 = 1,
};

/// The time an external converter (ffmpeg, gdcmconv) is given before its share
/// for the frames and pixel bytes of the instance is added
/// (internal::converterTimeLimit).
inline constexpr quarn::time::Duration defaultConverterTimeBase{std::chrono::seconds(60)};

/// One processing call, built by the caller and passed by constant reference.
struct Request {
    /// The received DICOM file; never changed by the processing.
    quarn::file::Path inputPath;
    /// The configured processing mode.
    ProcessingMode mode = ProcessingMode::retain_original;
    /// Where a rewritten copy is placed; a file already there is replaced.
    quarn::file::Path outputPath;
    /// An existing, empty, private working folder that the caller made for this
    /// call and removes afterwards; every intermediate file is created in it.
    quarn::file::Path tempDir;
    /// The base of an external converter's deadline (internal::converterTimeLimit);
    /// a converter still running then is stopped and the call fails with Timeout.
    quarn::time::Duration converterTimeBase = defaultConverterTimeBase;
};

/// What the new handling does with one instance: moved (never copied) from the
/// decision into the handling, as it owns the re-encoding's parameters.
struct Handling {
    /// Copy of the request's mode.
    ProcessingMode mode = ProcessingMode::retain_original;
    /// The target of the pixel data's re-encoding; empty keeps the transfer syntax.
    std::optional<DicomFormat> dicomFormat;
    /// The consumer format to add; the decision always fills it.
    std::optional<ConsumerFormat> consumerFormat;
};

} // namespace quarncom::processing

template <>
struct quarn::string::EnumNames<quarncom::processing::ConsumerFormat> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"Jpeg", "Mp4"});
};
static_assert(quarn::string::namesEndAt(quarncom::processing::ConsumerFormat::Mp4));
