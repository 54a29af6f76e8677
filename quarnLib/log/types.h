#pragma once
// What a log record is logged under: levels, topics, selectors, and the record's fields.

#include "quarnLib/string/Str.h"
#include "quarnLib/string/enumNames.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>

namespace quarn::log {

enum class Level : std::uint8_t { Debug, Info, Warn, Error, Fatal, None };

enum class ConsoleFormat : std::uint8_t { Human, Structured };

enum class Topic : std::uint32_t {
    Test, TestDetail, TestSequence, Env, CodepathCheck, NetServer, NetAcceptor, NetSocket, NetStream,
    TLS, StackTrace, TaskExecutor, ThreadPool, Thread, Timer, TimerExecutor, Signal, App, PlatService,
    PathMonitor, Sentry, HttpClient, HttpServer, HttpParse, Error, Process, Conn, Service, HL7Inbound,
    HL7Outbound, ExternalRouting, Downlink, DicomFolder, DICOM, Dcmtk, Reserved35, FerrowStatus,
    FerrowConfig, HealthCheck, Redis, Cache, Db, Health, SQL, AWS, S3, Q7, SQS, Session, Rpc, RpcDebug,
    All, Always,
};

/// Topics with an enabled flag: every topic but Always (All is the switch for all of them).
inline constexpr std::size_t flaggedTopicCount = static_cast<std::size_t>(Topic::Always);

/// What one log call is logged under: a level, a topic, or both.
using Selector = std::variant<Level, Topic, std::pair<Level, Topic>>;

/// A selector split into its parts.
struct Filter {
    std::optional<Level> level;
    std::optional<Topic> topic;

    explicit Filter(const Selector& s) noexcept;
};

/// Named JSON values of a record, in key order.
using Fields = std::map<quarn::string::Str, nlohmann::json>;

} // namespace quarn::log

template <>
struct quarn::string::EnumNames<quarn::log::Level> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names =
        std::to_array<std::string_view>({"Debug", "Info", "Warn", "Error", "Fatal", "None"});
};
static_assert(quarn::string::namesEndAt(quarn::log::Level::None));

template <>
struct quarn::string::EnumNames<quarn::log::ConsoleFormat> {
    static constexpr std::int64_t first = 0;
    static constexpr auto names = std::to_array<std::string_view>({"Human", "Structured"});
};
static_assert(quarn::string::namesEndAt(quarn::log::ConsoleFormat::Structured));

template <>
struct quarn::string::EnumNames<quarn::log::Topic> {
    static constexpr std::int64_t first = 0;
    // Slot 35 is reserved: it has no name and no text converts to it.
    static constexpr auto names = std::to_array<std::string_view>({
        "Test", "TestDetail", "TestSequence", "Env", "CodepathCheck", "NetServer", "NetAcceptor",
        "NetSocket", "NetStream", "TLS", "StackTrace", "TaskExecutor", "ThreadPool", "Thread", "Timer",
        "TimerExecutor", "Signal", "App", "PlatService", "PathMonitor", "Sentry", "HttpClient",
        "HttpServer", "HttpParse", "Error", "Process", "Conn", "Service", "HL7Inbound", "HL7Outbound",
        "ExternalRouting", "Downlink", "DicomFolder", "DICOM", "Dcmtk", "", "FerrowStatus",
        "FerrowConfig", "HealthCheck", "Redis", "Cache", "Db", "Health", "SQL", "AWS", "S3", "Q7", "SQS",
        "Session", "Rpc", "RpcDebug", "All", "Always",
    });
};
static_assert(quarn::string::namesEndAt(quarn::log::Topic::Always));
