#pragma once
// The plug-in's exports (declared for C in api/installer.h) and their object slot.
//
// Each export stores the installer's context, binds the calling thread to the
// library for the call, clears the error flag, pops its arguments into buffers of
// fixed sizes (a longer entry is cut to the buffer), converts them from UTF-16
// (text that is not valid UTF-16 fails the call), checks that an object is
// loaded (all but Load) and acts on it. Every failure sets the error flag to 1
// and ends the call; Get then pushes "". Nothing is thrown to the installer and
// nothing is written to its console.

#include "FerrowConfig/FerrowConfig/FerrowConfig.h"
#include "FerrowConfig/api/Slot.h"
#include "FerrowConfig/api/installer.h"

namespace edge::api {

/// Characters of each argument buffer.
inline constexpr int pathBufferSize = 4096;
inline constexpr int keyBufferSize = 4096;
inline constexpr int setKeyBufferSize = 1024;
inline constexpr int valueBufferSize = 4096;
inline constexpr int shortcutBufferSize = 261;

/// The plug-in's object; empty until the first Load.
Slot<FerrowConfig>& objectSlot() noexcept;

/// Destroys the object, if any; the slot is empty afterwards. Runs when the
/// library is unloaded or the process ends, whichever comes first, and again
/// harmlessly after that. (glibc keeps a library mapped after dlclose while a
/// thread that used it, the one that loaded it among them, has thread-local
/// destructors of it pending; the object then goes at the process's end.)
void unloadPlugin() noexcept;

} // namespace edge::api
