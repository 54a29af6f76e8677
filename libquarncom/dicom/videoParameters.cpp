#include "libquarncom/dicom/videoParameters.h"

#include "libquarncom/dcmtk/tags.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quarncom::internal {

namespace {

/// The fps used when the instance gives no rate of at least 1.
constexpr double defaultFps = 15;
/// The lowest bit rate handed to ffmpeg, in kilobits per second.
constexpr std::uint64_t minimumBitrate = 512;

/// A rate that can be handed on: finite, above 0 and within 32 bits.
std::optional<double> usable(double rate) noexcept {
    if (!std::isfinite(rate) || rate <= 0 || rate > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return rate;
}

/// The mean of every value of Frame Time Vector, or none when the element is
/// absent, has no values or one of them does not read.
std::optional<double> meanFrameTime(DcmDataset& dataset) noexcept {
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_FrameTimeVector, element, OFFalse).bad() || element == nullptr)
        return std::nullopt;
    const unsigned long count = element->getVM();
    if (count == 0) return std::nullopt;
    double sum = 0;
    for (unsigned long i = 0; i < count; ++i) {
        Float64 value = 0;
        if (element->getFloat64(value, i).bad()) return std::nullopt;
        sum += value;
    }
    return sum / static_cast<double>(count);
}

std::uint16_t dimension(DcmDataset& dataset, const DcmTagKey& key) noexcept {
    auto value = getTagOpt<VR::US>(dataset, key);
    return value.hasValue() && value->has_value() ? **value : 0;
}

} // namespace

std::optional<double> frameRate(DcmDataset& dataset) noexcept {
    if (const auto frameTime = getTagLax<VR::DS>(dataset, DCM_FrameTime); frameTime && *frameTime > 0) {
        if (auto rate = usable(1000 / *frameTime)) return rate;
    }
    if (const auto cineRate = getTagOpt<VR::IS>(dataset, DCM_CineRate);
        cineRate.hasValue() && cineRate->has_value() && **cineRate > 0) {
        if (auto rate = usable(**cineRate)) return rate;
    }
    if (const auto mean = meanFrameTime(dataset); mean && *mean > 0) return usable(1000 / *mean);
    return std::nullopt;
}

VideoParameters videoParameters(DcmDataset& dataset) noexcept {
    double rate = frameRate(dataset).value_or(defaultFps);
    if (rate < 1) rate = defaultFps;
    const double pixels = static_cast<double>(dimension(dataset, DCM_Rows)) * dimension(dataset, DCM_Columns);
    auto bitrate = static_cast<std::uint64_t>((pixels + rate * 5000) / 250);
    bitrate &= ~std::uint64_t{0xFF};
    if (bitrate <= minimumBitrate) bitrate = minimumBitrate;
    return VideoParameters{static_cast<std::uint64_t>(std::round(rate)), bitrate};
}

} // namespace quarncom::internal
