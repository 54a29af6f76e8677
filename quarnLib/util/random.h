#pragma once
// Random bytes from the operating system's non-deterministic source.
//
//   fillRandom(view)   overwrites every byte of the view
//   randomToken()      32 lower-case hexadecimal digits from 16 random bytes
//
// Each thread draws from its own std::random_device; a failure of the device
// leaves as the exception the device throws.

#include "quarnLib/memory/View.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <cstring>

namespace quarn::util {

void fillRandom(memory::View<unsigned char> bytes);

string::Str randomToken();

namespace internal {
/// fillRandom over any source of 32-bit draws: one draw per whole 4-byte word,
/// stored in native byte order, and one more draw whose lowest bytes, lowest
/// first, fill the 1 to 3 bytes that remain. n bytes cost ceil(n / 4) draws.
template <class Gen>
void fillRandomFrom(memory::View<unsigned char> bytes, Gen& draw) {
    const std::uint64_t words = bytes.size() / 4;
    for (std::uint64_t i = 0; i < words; ++i) {
        const auto word = static_cast<std::uint32_t>(draw());
        std::memcpy(bytes.at(4 * i, 4), &word, 4); // bytes need not be aligned as a word
    }
    const std::uint64_t rest = bytes.size() % 4;
    if (rest == 0) return;
    const auto last = static_cast<std::uint32_t>(draw());
    for (std::uint64_t i = 0; i < rest; ++i)
        *bytes.at(4 * words + i, 1) = static_cast<unsigned char>(last >> (8 * i));
}
} // namespace internal

} // namespace quarn::util
