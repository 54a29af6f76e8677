/*
 * Turns the frames of an instance into an H.264 MP4 by piping them to ffmpeg.
 * createMp4FromPixelData decides whether ffmpeg gets the frames as stored or from a JPEG baseline
 * copy, has ffmpegArguments build a command line to match, then starts the process, feeds it the
 * frames in order and finishes it. Re-encoding works on a clone, so the caller's pixel data keeps
 * its representation.
 */
#include "libquarncom/dicom/mp4.h"

#include "libquarncom/dicom/converter.h"
#include "libquarncom/dicom/externalTool.h"
#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/tags.h"
#include "libquarncom/dicom/frames.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/util/Uuid.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djrploss.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>

namespace quarncom {

namespace {

/// Transfer syntaxes whose frames ffmpeg reads as they are stored: JPEG 2000
/// (both kinds), JPEG baseline, JPEG lossless first order, JPEG extended,
/// JPEG-LS near-lossless and lossless.
constexpr std::array<std::string_view, 7> directFeedSyntaxes = {
    "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.70",
    "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.80",
};

/// Of those, the ones ffmpeg decodes as JPEG (baseline, lossless first order, extended).
constexpr std::array<std::string_view, 3> jpegSyntaxes = {
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.51"};

/// The JPEG baseline quality of frames that are re-encoded before feeding.
constexpr int transcodeQuality = 100;

// An absent or unreadable value counts as not odd, so a missing size leads to no padding rather
// than to an exception.
bool isOdd(const quarn::ErrorOr<std::optional<Uint16>>& value) {
    return value.hasValue() && value->has_value() && (**value % 2) == 1;
}

} // namespace

namespace internal {

std::vector<quarn::string::Str> ffmpegArguments(const quarn::file::Path& program, const VideoParameters& video,
                                                const FfmpegInput& input, const quarn::file::Path& output) {
    using quarn::string::Str;
    const Str fps = quarn::toString(video.fps);
    const Str bitrate = quarn::toString(video.bitrate) + "k";
    // Twice the bitrate, which is two seconds of video at the maximum rate: a bitrate of 2000
    // gives "2000k" and a buffer of "4000k".
    const Str bufferSize = quarn::toString(video.bitrate * 2) + "k";
    std::vector<Str> arguments = {program.toGenericUtf8(), "-nostdin", "-loglevel", "error", "-f", "image2pipe"};
    // ffmpeg applies options to the next file named, so this codec, placed before "-i", selects
    // the decoder of the input. The "-codec:v" after "-i" selects the encoder.
    if (input.jpegFrames) {
        arguments.emplace_back("-codec:v");
        arguments.emplace_back("mjpeg");
    }
    // "-i -" reads the frames from standard input. The same fps is given as input and output rate,
    // so that each frame fed becomes one frame of the video.
    arguments.insert(arguments.end(), {
        "-framerate", fps, "-i", "-", "-b:v", bitrate, "-threads", "0", "-codec:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline",
        "-level:v", "3.0", "-preset", "medium", "-movflags", "faststart", "-r", fps, "-maxrate:v", bitrate,
        "-bufsize:v", bufferSize,
    });
    // yuv420p stores colour at half the width and height, so libx264 needs even sizes. The filter
    // rounds up: 513 by 512 becomes ceil(513/2)*2 = 514 by 512, and an even side stays as it is.
    if (input.padToEven) {
        arguments.emplace_back("-vf");
        arguments.emplace_back("pad=ceil(iw/2)*2:ceil(ih/2)*2");
    }
    // Must come last, since the output options apply to the file named after them.
    arguments.push_back(absoluteArgument(output).toGenericUtf8());
    return arguments;
}

} // namespace internal

quarn::file::Path createMp4FromPixelData(DcmDataset& dataset, const quarn::file::Path& tempDir,
                                         quarn::time::Duration converterTimeBase) {
    using namespace quarn;
    const std::uint64_t frames = getNumberOfFrames(dataset);
    const VideoParameters video = internal::videoParameters(dataset);
    auto output = internal::absoluteArgument(tempDir) / (Uuid::generate().__toString() + ".output.mp4");
    QUARN_LOG(log::Topic::DICOM, string::format(FMT_COMPILE("For FFmpeg, using fps={} and bitrate={}k, exporting to {}"),
                                                video.fps, video.bitrate, output));

    // The frames as stored when ffmpeg reads them so, else from a JPEG baseline copy.
    const std::string_view syntax = DcmXfer(dataset.getCurrentXfer()).getXferID();
    const bool direct =
        std::find(directFeedSyntaxes.begin(), directFeedSyntaxes.end(), syntax) != directFeedSyntaxes.end();
    internal::FfmpegInput input;
    // Also set when the frames are re-encoded, because the copy is JPEG baseline. Uncompressed
    // input thus gives true, JPEG 2000 ending in .4.90 is fed directly and gives false, and .4.70
    // is fed directly and gives true.
    input.jpegFrames = !direct || std::find(jpegSyntaxes.begin(), jpegSyntaxes.end(), syntax) != jpegSyntaxes.end();
    input.padToEven = isOdd(getTagOpt<VR::US>(dataset, DCM_Rows)) || isOdd(getTagOpt<VR::US>(dataset, DCM_Columns));
    auto arguments = internal::ffmpegArguments(internal::externalToolPath("ffmpeg"), video, input, output);
    QUARN_LOG(log::Topic::DICOM, string::format(FMT_COMPILE("FFmpeg command is '{}'"), internal::commandText(arguments)));

    DcmDataset* source = &dataset;
    // Declared outside the branch, because source may point to it until the last frame has been
    // fed.
    std::unique_ptr<DcmDataset> copy;
    if (direct) {
        QUARN_LOG(log::Topic::DICOM, string::format(FMT_COMPILE("Feeding frames directly to FFmpeg frames={}"), frames));
    } else {
        std::unique_ptr<DcmObject> clone(dataset.clone());
        // clone keeps ownership until the cast is known to have worked. When it fails, copy is
        // null and clone still frees the object; when it succeeds, release leaves copy as the
        // single owner.
        copy.reset(dynamic_cast<DcmDataset*>(clone.get()));
        if (!copy) throw makeError(error::Code::DcmtkLib, "dataset clone() failed");
        clone.release();
        const DJ_RPLossy lossy(transcodeQuality);
        throwIfDcmtkErr(copy->chooseRepresentation(EXS_JPEGProcess1, &lossy));
        source = copy.get();
    }

    const time::Duration limit = internal::converterTimeLimit(dataset, converterTimeBase);
    // Started only after the re-encoding, so the time spent on that does not use up the limit of
    // the process.
    auto converter = internal::Converter::start(std::move(arguments), limit);
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        // Joins one frame at a time and frees it at the end of each pass, so a long run is not
        // held in memory twice. An instance that is not direct takes its frames from the baseline
        // copy.
        const auto bytes = extractEncapsulatedFrame(*source, frame);
        converter.feed(memory::View<const unsigned char>(bytes.data(), bytes.size()));
    }
    // The path may be handed out only after this: with faststart, ffmpeg moves the index to the
    // front once all frames are encoded, so the file is not complete earlier.
    converter.finish();
    return output;
}

} // namespace quarncom
