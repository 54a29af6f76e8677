/*
 * Fills buffers with random bytes and writes 16 of them as a token, with every draw going through
 * fillRandomFrom.
 */
#include "quarnLib/util/random.h"

#include <fmt/format.h>

#include <array>
#include <random>

namespace quarn::util {

void fillRandom(memory::View<unsigned char> bytes) {
    // One device per thread, so the draws need no lock.
    thread_local std::random_device device;
    internal::fillRandomFrom(bytes, device);
}

string::Str randomToken() {
    std::array<unsigned char, 16> bytes{};
    fillRandom(memory::View<unsigned char>(bytes.data(), bytes.size()));
    // Leading zeros are kept (7 gives "07"), which fixes the length at 32.
    return string::Str(fmt::format("{:02x}", fmt::join(bytes, "")));
}

} // namespace quarn::util
