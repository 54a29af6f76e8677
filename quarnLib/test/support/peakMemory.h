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
//
// PeakHeld counts what the program holds under the sanitizers' allocators too.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_TEST_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's allocator interface (GCC ships the runtime, not its
// header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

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

#ifdef QUARN_TEST_SANITIZER_ALLOCATOR
namespace internal {

/// The bytes allocated and not yet freed, and their peak, as the sanitizer's
/// allocation hooks count them from the first PeakHeld on.
inline std::atomic<std::int64_t> heldBytes{0};
inline std::atomic<std::int64_t> heldPeak{0};

inline void countAllocation(const volatile void*, std::size_t size) {
    const std::int64_t now = heldBytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                             static_cast<std::int64_t>(size);
    std::int64_t peak = heldPeak.load(std::memory_order_relaxed);
    while (now > peak && !heldPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

inline void countFree(const volatile void* p) {
    // Called before the block goes: its size is still known.
    if (p != nullptr)
        heldBytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

/// Installs the hooks once; whether they are.
inline bool countHeldBytes() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(countAllocation, countFree) != 0;
    return installed;
}

} // namespace internal
#endif

/// The peak of the memory this process holds over a stretch of a test. With
/// the system's allocator it is the resident peak (PeakResident). Under a
/// sanitizer the resident size says little about the program: its allocator
/// keeps freed blocks resident in quarantine (up to 256 MB) and its shadow grows
/// with every byte touched; there it is the peak of the bytes allocated and not
/// yet freed, as the sanitizer's allocation hooks count them (blocks allocated
/// before the first PeakHeld and freed during the stretch lower the count, so
/// the peak may be counted from below the true start, never above it).
///
///     quarn::test::PeakHeld peak; // counts from here
///     ASSERT_TRUE(peak.ok());
///     EXPECT_LT(peak.growth(), 300u << 20);
class PeakHeld {
public:
    PeakHeld() {
#ifdef QUARN_TEST_SANITIZER_ALLOCATOR
        ok_ = internal::countHeldBytes();
        start_ = internal::heldBytes.load();
        internal::heldPeak.store(start_);
#else
        ok_ = resident_.ok();
#endif
    }

    bool ok() const { return ok_; }

    /// How far the peak has risen above the start, in bytes.
    std::uint64_t growth() const {
#ifdef QUARN_TEST_SANITIZER_ALLOCATOR
        const std::int64_t peak = internal::heldPeak.load();
        return peak > start_ ? static_cast<std::uint64_t>(peak - start_) : 0;
#else
        return resident_.growth();
#endif
    }

private:
    bool ok_ = false;
#ifdef QUARN_TEST_SANITIZER_ALLOCATOR
    std::int64_t start_ = 0;
#else
    PeakResident resident_;
#endif
};

} // namespace quarn::test
