#pragma once
// quarn::file::Mode: how a file is opened, as one byte of flags.
//
// Bits from the lowest: create, truncate, append, read, write, shareRead,
// shareWrite, deleteOnClose. On this platform the flags mean:
//   create         create the file when it is missing;
//   truncate       empty an existing file, but only together with `create`
//                  (alone it changes nothing and the file must exist);
//   append         the stream's position starts at the file's length (the
//                  descriptor itself is not opened in append mode, so writes at
//                  explicit offsets stay where they are asked to go);
//   read / write   the access; a mode with neither opens the file for its
//                  metadata only and neither creates nor empties it;
//   shareRead / shareWrite  no effect: the system has no sharing modes;
//   deleteOnClose  the name is removed as soon as the file is open, so the data
//                  goes when its last descriptor closes.
//
// The modes in use: 8 read; 19 create, truncate, write; 25 create, read, write;
// 29 create, append, read, write; 40 read, shareRead; 53 create, append, write,
// shareRead; 104 read, shareRead, shareWrite; 153 create, read, write,
// deleteOnClose.

#include <cstdint>

namespace quarn::file {

struct Mode {
    bool create : 1 = false;
    bool truncate : 1 = false;
    bool append : 1 = false;
    bool read : 1 = false;
    bool write : 1 = false;
    bool shareRead : 1 = false;
    bool shareWrite : 1 = false;
    bool deleteOnClose : 1 = false;

    /// The mode of a flag byte (bit 0 is `create`).
    static constexpr Mode fromBits(std::uint8_t bits) noexcept {
        const auto bit = [bits](int n) { return ((bits >> n) & 1U) != 0; };
        return Mode{bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6), bit(7)};
    }
    /// The flag byte of this mode.
    constexpr std::uint8_t bits() const noexcept {
        return static_cast<std::uint8_t>(create | truncate << 1 | append << 2 | read << 3 | write << 4 |
                                         shareRead << 5 | shareWrite << 6 | deleteOnClose << 7);
    }

    /// The C library's flags of the mode: O_CREAT, O_TRUNC and O_APPEND for the
    /// create, truncate and append bits, OR-ed with O_RDWR, O_WRONLY or O_RDONLY
    /// for read and write, write alone or read alone. A mode with neither read
    /// nor write is fatal ("Invalid open mode").
    static int posixFlags(Mode mode) noexcept;

    friend constexpr bool operator==(Mode, Mode) noexcept = default;
};

static_assert(sizeof(Mode) == 1);

} // namespace quarn::file
