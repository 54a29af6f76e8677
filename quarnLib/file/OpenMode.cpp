/*
 * Translates a Mode into flags for open, choosing the access from read and write first.
 */
#include "quarnLib/file/OpenMode.h"

#include "quarnLib/error/fatality.h"

#include <fcntl.h>

#include <source_location>

namespace quarn::file {

int Mode::posixFlags(Mode mode) noexcept {
    int access = 0;
    if (mode.read && mode.write)
        access = O_RDWR;
    else if (mode.write)
        access = O_WRONLY;
    else if (mode.read)
        access = O_RDONLY;
    else
        error::fatality("Invalid open mode", std::source_location::current());
    // Bits 19 give O_CREAT | O_TRUNC | O_WRONLY; the share and deleteOnClose bits add nothing.
    return (mode.create ? O_CREAT : 0) | (mode.truncate ? O_TRUNC : 0) | (mode.append ? O_APPEND : 0) | access;
}

} // namespace quarn::file
