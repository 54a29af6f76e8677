#pragma once
// The peak memory of this process over a stretch of a test, for tests that
// show that an input does not make the process hold much memory: resident, and
// mapped (an allocation of gigabytes that is never written to stays out of the
// resident size, but not out of what the system must be able to give).
//
//     quarn::test::PeakResident peak; // counts from here
//     ASSERT_TRUE(peak.ok());
//     load(file);
//     EXPECT_LT(peak.growth(), 200u << 20);
//     EXPECT_LT(peak.mappedGrowth(), 200u << 20);

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace quarn::test {

/// A figure of /proc/self/status in bytes ("VmRSS:", "VmHWM:"), 0 where it
/// cannot be read.
inline std::uint64_t statusBytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) != 0) continue;
        try {
            return std::stoull(line.substr(key.size())) * 1024;
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

/// Resets the peak resident size of this process (VmHWM) to its resident size
/// when made (writing "5" to /proc/self/clear_refs) and tells how far the peak
/// has risen above that since.
class PeakResident {
public:
    PeakResident() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        ok_ = clear.good();
        start_ = statusBytes("VmRSS:");
        // The mapped peak cannot be reset: it counts from the higher of the two.
        mappedStart_ = std::max(statusBytes("VmSize:"), statusBytes("VmPeak:"));
        // Where the reset failed the peak may be older than this stretch.
        ok_ = ok_ && start_ > 0 && statusBytes("VmHWM:") <= start_ + (64u << 20);
    }

    /// Whether the peak was reset and can be read.
    bool ok() const { return ok_; }

    /// The peak since the reset, less the resident size then, in bytes.
    std::uint64_t growth() const {
        const std::uint64_t peak = statusBytes("VmHWM:");
        return peak > start_ ? peak - start_ : 0;
    }

    /// How far the peak of mapped memory (VmPeak) has risen since, in bytes;
    /// where the process had mapped more before, only what passes that shows.
    std::uint64_t mappedGrowth() const {
        const std::uint64_t peak = statusBytes("VmPeak:");
        return peak > mappedStart_ ? peak - mappedStart_ : 0;
    }

private:
    bool ok_ = false;
    std::uint64_t start_ = 0;
    std::uint64_t mappedStart_ = 0;
};

} // namespace quarn::test
