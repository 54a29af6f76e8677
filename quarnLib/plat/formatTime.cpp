#include "quarnLib/plat/formatTime.h"

#include "quarnLib/dev/fatality.h"

#include <array>
#include <ctime>

namespace quarn::plat {

string::Str formatTime(const string::Str& specifier, std::int64_t secondsSinceEpoch) noexcept {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm bt{};
    std::array<char, 80> buf{};
    if (gmtime_r(&t, &bt) == nullptr)
        dev::fatality("Failed to evaluate: gmtime_r(&t, &bt)", std::source_location::current());
    const auto n = std::strftime(&buf[0], buf.size(), specifier.c_str(), &bt);
    if (n == 0 && !specifier.empty())
        dev::fatality("Failed to evaluate: strftime(&buf[0], buf.size(), specifier.c_str(), &bt)",
                      std::source_location::current());
    return string::Str(buf.data(), n);
}

} // namespace quarn::plat
