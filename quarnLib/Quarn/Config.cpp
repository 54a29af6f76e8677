/*
 * Defines the library's configuration fields, each built from its help text and, except for the
 * log file path, a default value. The key, value type, section and flags are template arguments,
 * so they must match the extern declaration in the header exactly or the build fails. LibApp reads
 * the log fields through operator*, at the start and again when a change is reported.
 */
#include "quarnLib/Quarn/Config.h"

namespace quarn::Quarn::config {

using namespace std::chrono_literals;
using time::Duration;

Field<"level", log::Level, Config::Log, Zoz> logLevel{"Adjust log output via level [Debug/Info/Error/Warn/None]",
                                                      log::Level::Info};
Field<"topics", std::vector<log::Topic>, Config::Log, Zoz> logTopics{
    "Adjust log output via one or more topic names, comma delimited", std::vector<log::Topic>{}};
Field<"memory", bool, Config::Log> logMemory{"Prefix log output with memory usage", false};
Field<"timestamp", bool, Config::Log> logTimestamp{"Prefix log output with timestamp", true};
Field<"prefix", bool, Config::Log> logPrefix{"Prefix log output with existing prefixes", true};
Field<"location", bool, Config::Log, Zoz> logLocation{"Prefix log output with caller location", false};
Field<"thread_name", bool, Config::Log> logThreadName{"Prefix log output with thread name", false};
Field<"console_format", log::ConsoleFormat, Config::Log, Zoz> logConsoleFormat{
    "Specify structured or human-friendly format", log::ConsoleFormat::Human};
Field<"console_color", bool, Config::Log> logConsoleColor{
    "Use color on console (disabled if none, tty terminal present, or non human format set)", false};
// The one field without a default, so LibApp::configureFileLog asks hasValue() before reading it.
// An empty path counts the same as none: the file sink is dropped.
Field<"file_path", file::Path, Config::Log> logFilePath{"Write log output to a file at the given path"};
// This and the two limits below are read together with the path, and a change to any of the four
// reconfigures the file sink if one exists.
Field<"file_max_count", std::uint32_t, Config::Log> logFileMaxCount{"Max number of files to keep in log output path",
                                                                    7u};
// Ten million is a decimal count, a little under 10 * 1024 * 1024 = 10485760.
Field<"file_max_size", util::Size, Config::Log> logFileMaxSize{"Max size before a new log is rotated",
                                                               util::Size(10'000'000)};
// One day: 24 * 60 * 60 = 86400 seconds.
Field<"file_max_interval", Duration, Config::Log> logFileMaxInterval{"Rotate log on this interval", Duration(86400s)};

Field<"read", Duration, Config::Net::Timeouts> netTimeoutsRead{"Timeout for socket read operations", Duration(60s)};
Field<"write", Duration, Config::Net::Timeouts> netTimeoutsWrite{"Timeout for socket write operations",
                                                                 Duration(60s)};
Field<"connect", Duration, Config::Net::Timeouts> netTimeoutsConnect{"Timeout for socket connect operations",
                                                                     Duration(120s)};

// A key of its own, apart from net.timeouts.connect: 30 seconds here against 120 there, and
// setting one leaves the other as it is.
Field<"connect_timeout", Duration, Config::Net::Http> httpConnectTimeout{"Timeout for http connect operations",
                                                                         Duration(30s)};
Field<"http_request_timeout", Duration, Config::Net::Http> httpRequestTimeout{
    "Timeout for the duration of an http request", Duration(120s)};
Field<"max_connections", std::uint32_t, Config::Net::Http> httpMaxConnections{
    "Max cached connections in the connection pool", 100u};
Field<"low_speed_limit", util::Size, Config::Net::Http> httpLowSpeedLimit{
    "Lowest bytes/sec average speed before aborting request (0 disables this)", util::Size(0)};
Field<"request_timeout", Duration, Config::Net::Http> httpLowSpeedTimeout{
    "Timeout for low speed limit (0 disables this)", Duration(0s)};

} // namespace quarn::Quarn::config
