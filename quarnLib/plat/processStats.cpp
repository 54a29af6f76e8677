/*
 * Collects the memory and thread figures of the calling process. processStats reads the whole
 * status text, parseProcessStatus picks three numbers out of it by key through figure, and the
 * library's own thread count is added from a counter. A file that cannot be opened gives empty
 * text and thus zeros for those three.
 */
#include "quarnLib/plat/processStats.h"

#include "quarnLib/async/Thread.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/utils.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

namespace quarn::plat {

nlohmann::ordered_json ProcessStats::__toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["numThreads"] = numThreads;
    out["physicalMem"] = physicalMem.count();
    out["virtualMem"] = virtualMem.count();
    out["quarnThreads"] = quarnThreads;
    return out;
}

namespace internal {

namespace {

/// The number after "<key>:" on the line of `key`, else 0. A figure too large
/// for 64 bits counts as unreadable.
std::uint64_t figure(string::StrView status, string::StrView key) noexcept {
    for (std::size_t pos = 0; pos < status.size();) {
        auto end = status.find('\n', pos);
        if (end == string::StrView::npos) end = status.size();
        const string::StrView line = status.substr(pos, end - pos);
        pos = end + 1;
        // The colon must follow directly, so that a longer key starting with the same letters does
        // not match.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        const string::StrView rest = string::trim(line.substr(key.size() + 1), " \t");
        std::uint64_t value = 0;
        // Parsing stops at the first non-digit, which drops the unit: "2048 kB" gives 2048, and
        // kibToBytes turns that into 2097152.
        const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        return ec == std::errc() ? value : 0;
    }
    return 0;
}

std::uint64_t kibToBytes(std::uint64_t kib) noexcept {
    // A product that would overflow 64 bits becomes 0, the same value as an unreadable figure,
    // instead of wrapping around.
    return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? 0 : kib * 1024;
}

} // namespace

ProcessStats parseProcessStatus(string::StrView status) noexcept {
    ProcessStats s;
    s.numThreads = figure(status, "Threads");
    s.physicalMem = util::Size(kibToBytes(figure(status, "VmRSS")));
    s.virtualMem = util::Size(kibToBytes(figure(status, "VmSize")));
    return s;
}

} // namespace internal

ErrorOr<ProcessStats> processStats() noexcept {
    return guarded([&]() -> ErrorOr<ProcessStats> {
        std::ifstream in("/proc/self/status", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ProcessStats stats = internal::parseProcessStatus(text);
        stats.quarnThreads = async::internal::runningThreadCount()->load();
        return stats;
    });
}

} // namespace quarn::plat
