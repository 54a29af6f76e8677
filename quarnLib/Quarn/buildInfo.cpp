/*
 * Returns build texts that are macros expanded here, so a new value means recompiling this source,
 * not its callers.
 */
#include "quarnLib/Quarn/buildInfo.h"

#include "buildInfo.inc"

namespace quarn::Quarn::build {

string::StrView version() noexcept { return FERROW_BUILD_VERSION; }
string::StrView timestamp() noexcept { return FERROW_BUILD_TIMESTAMP; }
string::StrView commit() noexcept { return FERROW_BUILD_COMMIT; }
string::StrView config() noexcept { return FERROW_BUILD_CONFIG; }

} // namespace quarn::Quarn::build
