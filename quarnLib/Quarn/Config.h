/*
 * Section types give each field its place in the key tree, and the extern fields below are the
 * handles through which other sources read the values. A section names its parent as a template
 * argument, and the names along that chain form the key: "level" in Log is log.level. A field
 * added here also needs its definition, with help text and any default, in Config.cpp.
 */
#pragma once
// The library's own configuration keys: the log section, and the socket and HTTP
// timeouts under net.

#include "quarnLib/conf/Field.h"
#include "quarnLib/conf/FieldFlag.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/log/parse.h"
#include "quarnLib/log/types.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <cstdint>
#include <vector>

namespace quarn::Quarn {

/// Sections of the library's keys.
struct Config : conf::SectionDef<""> {
    struct Log : conf::SectionDef<"log", Config> {};
    struct Net : conf::SectionDef<"net", Config> {
        // Zoz stands on this section and on Http, while under Log it is given field by field, so
        // the net fields below carry no flag of their own.
        struct Timeouts : conf::SectionDef<"timeouts", Net, conf::Zoz> {};
        struct Http : conf::SectionDef<"http", Net, conf::Zoz> {};
    };
};

namespace config {

using conf::Field;
using conf::Zoz;

// LibApp::onConfigChange tells fields apart by address, so all sources must share one object per
// key; extern ensures that. A new log setting that should take effect while running also needs a
// branch there.
extern Field<"level", log::Level, Config::Log, Zoz> logLevel;
extern Field<"topics", std::vector<log::Topic>, Config::Log, Zoz> logTopics;
extern Field<"memory", bool, Config::Log> logMemory;
extern Field<"timestamp", bool, Config::Log> logTimestamp;
extern Field<"prefix", bool, Config::Log> logPrefix;
extern Field<"location", bool, Config::Log, Zoz> logLocation;
extern Field<"thread_name", bool, Config::Log> logThreadName;
extern Field<"console_format", log::ConsoleFormat, Config::Log, Zoz> logConsoleFormat;
extern Field<"console_color", bool, Config::Log> logConsoleColor;
extern Field<"file_path", file::Path, Config::Log> logFilePath;
extern Field<"file_max_count", std::uint32_t, Config::Log> logFileMaxCount;
extern Field<"file_max_size", util::Size, Config::Log> logFileMaxSize;
extern Field<"file_max_interval", time::Duration, Config::Log> logFileMaxInterval;

extern Field<"read", time::Duration, Config::Net::Timeouts> netTimeoutsRead;
extern Field<"write", time::Duration, Config::Net::Timeouts> netTimeoutsWrite;
extern Field<"connect", time::Duration, Config::Net::Timeouts> netTimeoutsConnect;

extern Field<"connect_timeout", time::Duration, Config::Net::Http> httpConnectTimeout;
extern Field<"http_request_timeout", time::Duration, Config::Net::Http> httpRequestTimeout;
extern Field<"max_connections", std::uint32_t, Config::Net::Http> httpMaxConnections;
extern Field<"low_speed_limit", util::Size, Config::Net::Http> httpLowSpeedLimit;
extern Field<"request_timeout", time::Duration, Config::Net::Http> httpLowSpeedTimeout;

} // namespace config
} // namespace quarn::Quarn
