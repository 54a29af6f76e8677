#pragma once
// The MP4 video of a multi-frame instance, made by the external program ffmpeg
// from the instance's frames fed through its standard input.

#include "libquarncom/dicom/videoParameters.h"
#include "libquarncom/dicom/Request.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

#include <vector>

class DcmDataset;

namespace quarncom {

/// Writes the frames of `dataset` (not changed) to a new MP4 file in `tempDir`
/// named "<uuid>.output.mp4" and returns its path. Frames already in a JPEG
/// family transfer syntax (JPEG 2000, baseline, extended, lossless first order,
/// JPEG-LS) are fed as stored; others are first re-encoded on a copy as JPEG
/// baseline at quality 100. ffmpeg is found by internal::externalToolPath and
/// waited for while the calling thread's stop is watched (a stop kills it).
/// ffmpeg must be done by internal::converterTimeLimit over `converterTimeBase`
/// from its start; then it is stopped (SIGTERM, SIGKILL after a grace period).
/// Throws quarn::Error: "Failed to start process" when ffmpeg cannot start,
/// ProcessWait when it ends with a non-zero status (also when it ended early and
/// refused the frames), StopRequested on a stop, Timeout "Process did not end
/// before its deadline and was stopped", and the errors of the frame extraction
/// and the re-encoding.
quarn::file::Path createMp4FromPixelData(DcmDataset& dataset, const quarn::file::Path& tempDir,
                                         quarn::time::Duration converterTimeBase = processing::defaultConverterTimeBase);

namespace internal {

/// What the argument list adds to the fixed options for some inputs.
struct FfmpegInput {
    /// The frames are JPEG (process 1, 2/4 or 14): "-codec:v mjpeg" names their
    /// decoder before "-i". ffmpeg's guess of the image format gives up when its
    /// first look at the input already holds a second image, so without it a
    /// series of small JPEG frames (under about 2 kB, a dark or uniform frame
    /// included) makes no video at all.
    bool jpegFrames = false;
    /// Rows or Columns are odd, which libx264 refuses in yuv420p:
    /// "-vf pad=ceil(iw/2)*2:ceil(ih/2)*2" comes before the output.
    bool padToEven = false;
};

/// The ffmpeg argument list: `program`, the fixed options with `video`'s fps and
/// bitrate, the additions of `input`, and `output` (made absolute) last.
std::vector<quarn::string::Str> ffmpegArguments(const quarn::file::Path& program, const VideoParameters& video,
                                                const FfmpegInput& input, const quarn::file::Path& output);

} // namespace internal
} // namespace quarncom
