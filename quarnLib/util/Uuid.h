#pragma once
// quarn::Uuid: a 128-bit identifier, its 16 bytes in the order its text is written,
// and whether it holds one at all (a default Uuid is the null identifier).

#include "quarnLib/string/Str.h"

#include <array>

namespace quarn {

class Uuid {
public:
    using Bytes = std::array<unsigned char, 16>;

    /// The null identifier: holds no value.
    Uuid() noexcept = default;
    /// An identifier of these bytes.
    explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes), set_(true) {}

    /// A new random (version 4) identifier from the kernel's random source.
    /// Throws quarn::Error when that source fails.
    static Uuid generate();

    bool isSet() const noexcept { return set_; }
    const Bytes& bytes() const noexcept { return bytes_; }

    /// 8-4-4-4-12 lower-case hexadecimal digits. Throws a quarn::Error of code
    /// ToString for the null identifier.
    string::Str __toString() const;

    /// Hexadecimal digit pairs, "-" ignored anywhere. Any other character, fewer than
    /// 16 bytes or digits beyond the 16th give the all-zero identifier. `out` holds
    /// an identifier afterwards in every case.
    static void __fromString(string::StrView text, Uuid& out) noexcept;

    bool operator==(const Uuid&) const noexcept = default;

private:
    Bytes bytes_{};
    bool set_ = false;
};

} // namespace quarn
