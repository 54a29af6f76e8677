#include "quarnLib/file/OpenMode.h"
#include "quarnLib/file/nativeStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>

namespace openmodetest {

using quarn::file::Mode;
namespace internal = quarn::file::stream::internal;

// Every mode the system uses, with the C library's flags of the mode and the
// flags that the open call really receives (truncate only with create, append
// as a starting position rather than O_APPEND, always close-on-exec).
TEST(OpenMode, FlagTablesOfTheModesInUse) {
    struct Case {
        std::uint8_t bits;
        int posix;
        int open;
    };
    const Case cases[] = {
        {8, O_RDONLY, O_RDONLY | O_CLOEXEC},
        {19, O_CREAT | O_TRUNC | O_WRONLY, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC},
        {25, O_CREAT | O_RDWR, O_CREAT | O_RDWR | O_CLOEXEC},
        {29, O_CREAT | O_APPEND | O_RDWR, O_CREAT | O_RDWR | O_CLOEXEC},
        {40, O_RDONLY, O_RDONLY | O_CLOEXEC},
        {53, O_CREAT | O_APPEND | O_WRONLY, O_CREAT | O_WRONLY | O_CLOEXEC},
        {104, O_RDONLY, O_RDONLY | O_CLOEXEC},
        {153, O_CREAT | O_RDWR, O_CREAT | O_RDWR | O_CLOEXEC},
        {2 | 8, O_TRUNC | O_RDONLY, O_RDONLY | O_CLOEXEC}, // truncate alone keeps the content
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bits));
        const Mode mode = Mode::fromBits(c.bits);
        EXPECT_EQ(mode.bits(), c.bits);
        EXPECT_EQ(Mode::posixFlags(mode), c.posix);
        EXPECT_EQ(internal::openFlags(mode), c.open);
    }
    // Without read or write the file is opened for its metadata only.
    for (const std::uint8_t bits : {0, 1, 2, 3}) EXPECT_EQ(internal::openFlags(Mode::fromBits(bits)), O_PATH | O_CLOEXEC);
}

TEST(OpenMode, BitsFollowTheFlagOrder) {
    const Mode named{.create = true, .append = true, .write = true, .shareRead = true};
    EXPECT_EQ(named.bits(), 53);
    EXPECT_EQ(Mode::fromBits(53), named);
    for (int bits = 0; bits < 256; ++bits) EXPECT_EQ(Mode::fromBits(static_cast<std::uint8_t>(bits)).bits(), bits);
}

TEST(OpenModeDeathTest, ModeWithoutAccessHasNoCFlags) {
    EXPECT_DEATH(Mode::posixFlags(Mode::fromBits(1 | 2 | 4 | 32 | 64 | 128)), "Invalid open mode");
    EXPECT_DEATH(quarn::file::stream::toFile(0, Mode{}), "Invalid open mode");
}

} // namespace openmodetest
