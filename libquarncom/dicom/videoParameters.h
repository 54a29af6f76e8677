#pragma once
// The frame rate and bit rate of the MP4 video made from a multi-frame instance.

#include <cstdint>
#include <optional>

class DcmDataset;

namespace quarncom {

/// What ffmpeg is told about the video: whole frames per second and the bit rate
/// in kilobits per second.
struct VideoParameters {
    std::uint64_t fps = 0;
    std::uint64_t bitrate = 0;

    bool operator==(const VideoParameters&) const = default;
};

namespace internal {

/// Frames per second from the first of these that gives a rate above 0: Frame
/// Time (0018,1063) in milliseconds, Cine Rate (0018,0040), the mean of Frame Time
/// Vector (0018,1065) in milliseconds (every value must read). A rate that is not
/// finite or does not fit 32 bits counts as none. Only the top level is read.
/// Never throws.
std::optional<double> frameRate(DcmDataset& dataset) noexcept;

/// fps: the frame rate rounded half away from zero, or 15 when there is none or
/// it is below 1. bitrate: (Rows × Columns + fps × 5000) / 250 with the unrounded
/// rate, truncated, rounded down to a multiple of 256, at least 512 (Rows and
/// Columns count 0 when absent or unreadable). Never throws.
VideoParameters videoParameters(DcmDataset& dataset) noexcept;

} // namespace internal
} // namespace quarncom
