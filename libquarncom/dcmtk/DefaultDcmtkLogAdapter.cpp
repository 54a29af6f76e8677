/*
 * Passes DCMTK log events on to the program's own log. Each event has its level mapped to a
 * selector, is dropped early if that selector is disabled or the filter refuses it, and is then
 * written as one line of text.
 */
#include "libquarncom/dcmtk/DefaultDcmtkLogAdapter.h"

#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"

#include <dcmtk/oflog/spi/logevent.h>

#include <nlohmann/json.hpp>

namespace quarncom::internal {

namespace {

// Tests run from the highest threshold down, since each is only a lower bound: 45000 misses FATAL
// at 50000 and stops at ERROR.
quarn::log::Selector selectorFor(dcmtk::log4cplus::LogLevel level) noexcept {
    using quarn::log::Level;
    constexpr auto topic = quarn::log::Topic::Dcmtk;
    if (level >= dcmtk::log4cplus::FATAL_LOG_LEVEL) return std::pair(Level::Fatal, topic);
    if (level >= dcmtk::log4cplus::ERROR_LOG_LEVEL) return std::pair(Level::Error, topic);
    if (level >= dcmtk::log4cplus::WARN_LOG_LEVEL) return std::pair(Level::Warn, topic);
    if (level >= dcmtk::log4cplus::INFO_LOG_LEVEL) return std::pair(Level::Info, topic);
    return topic;
}

quarn::string::StrView view(const dcmtk::log4cplus::tstring& s) noexcept {
    return {s.c_str(), s.length()};
}

} // namespace

DefaultDcmtkLogAdapter::~DefaultDcmtkLogAdapter() {
    // Must be called from this destructor: once the base destructor runs, a virtual call no longer
    // reaches this class's close().
    destructorImpl();
}

void DefaultDcmtkLogAdapter::close() {
    closed = true;
    if (quarn::log::isEnabled(quarn::log::Topic::Dcmtk))
        quarn::log::write(quarn::log::Topic::Dcmtk, "close() requested on DCMTK log adapter", {});
}

bool DefaultDcmtkLogAdapter::filter(quarn::string::StrView, quarn::string::StrView) {
    return true;
}

// Drops the selector, so a subclass that overrides only the two-argument form still decides for
// append.
bool DefaultDcmtkLogAdapter::filter(const quarn::log::Selector&, quarn::string::StrView loggerName,
                                    quarn::string::StrView message) {
    return filter(loggerName, message);
}

void DefaultDcmtkLogAdapter::append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) {
    const quarn::log::Selector selector = selectorFor(event.getLogLevel());
    if (!quarn::log::isEnabled(selector)) return;
    const quarn::string::StrView logger = view(event.getLoggerName());
    const quarn::string::StrView message = view(event.getMessage());
    if (!filter(selector, logger, message)) return;
    quarn::string::Str text;
    // The 3 covers the two parentheses and the space.
    text.reserve(logger.size() + message.size() + 3);
    text.append("(").append(logger).append(") ").append(message);
    quarn::log::write(selector, text, {});
}

} // namespace quarncom::internal
