// The probe reads and writes every key of the library.
#include "tools/config-probe/access.h"

#include "quarnLib/Quarn/Config.h"

namespace probe {
namespace {

using namespace quarn::Quarn::config;

// Its constructor runs while static objects are made and puts one get/set pair per listed field
// into the table, under the field's address. For a registered key that no Registration lists, the
// commands get and set fail with NotImplemented.
const Registration library{logLevel,           logTopics,          logMemory,          logTimestamp,
                           logPrefix,          logLocation,        logThreadName,      logConsoleFormat,
                           logConsoleColor,    logFilePath,        logFileMaxCount,    logFileMaxSize,
                           logFileMaxInterval, netTimeoutsRead,    netTimeoutsWrite,   netTimeoutsConnect,
                           httpConnectTimeout, httpRequestTimeout, httpMaxConnections, httpLowSpeedLimit,
                           httpLowSpeedTimeout};

} // namespace
} // namespace probe
