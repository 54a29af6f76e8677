#pragma once
// quarn::util::Size: a count of bytes (unsigned 64-bit).
//
// Exact text: the decimal count ('1048576'). Display form in messages: binary
// units "TiB", "GiB", "MiB", "kiB", else "B" ('1.50kiB', '1MiB', '512B').
// Read from text with an optional unit: B, KB = 1000, KiB = 1024, MB, MiB, GB,
// GiB, TB, TiB (letters in any case); '2 mib' is 2097152. Any other unit ('10M',
// '1.5k', '10 MBytes') is refused.

#include "quarnLib/string/Str.h"

#include <compare>
#include <cstdint>

namespace quarn::util {

class Size {
public:
    constexpr Size() noexcept = default;
    constexpr explicit Size(std::uint64_t bytes) noexcept : bytes_(bytes) {}

    constexpr std::uint64_t count() const noexcept { return bytes_; }

    constexpr auto operator<=>(const Size&) const noexcept = default;

    /// The count in decimal, without unit.
    string::Str __toString() const;
    /// The count in the largest binary unit it reaches, no blank before the unit.
    string::Str __render() const;
    /// Reads a number (fractions allowed) with an optional unit, blanks allowed
    /// between. A plain decimal's whole part is counted exactly (every count's
    /// exact text reads back), its fraction adds its share of the unit, truncated;
    /// other numbers ('1e3') are read in floating point. A text without a number
    /// that reads fails with the number rule's error, whatever letters follow; a
    /// unit outside the list fails with a FromString error that names the accepted
    /// units, and a count that is negative or does not fit 64 bits with a
    /// FromString error too.
    static void __fromString(string::StrView text, Size& out);

private:
    std::uint64_t bytes_ = 0;
};

/// The display form where it is exact, that is where it reads back to the same
/// count: a whole number of the largest binary unit the count reaches ('20GiB',
/// '1MiB', '512B', '0B'); else the decimal count ('10000000', never '9.54MiB').
/// The --help hints show sizes this way.
string::Str exactDisplayText(Size size);

} // namespace quarn::util
