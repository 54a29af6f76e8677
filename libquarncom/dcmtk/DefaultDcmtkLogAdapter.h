#pragma once
// The toolkit's log events in the system's log.
//
// quarncom::init installs an adapter as the only appender of the toolkit's root
// logger. Each event is written on topic Dcmtk (with the level mapped from the
// toolkit's) as "(<logger name>) <message>", when that record is enabled and the
// filter lets it through. Toolkit records can carry patient data: the topic is
// off unless configured.

#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>

namespace quarncom::internal {

/// Forwards every toolkit event that the level mapping lets through:
///
///     toolkit level        record
///     50000 and above      Fatal, topic Dcmtk
///     40000 to 49999       Error, topic Dcmtk
///     30000 to 39999       Warn,  topic Dcmtk
///     20000 to 29999       Info,  topic Dcmtk
///     below 20000, -1      topic Dcmtk alone
///
/// Reference-counted by the toolkit's shared pointers.
class DefaultDcmtkLogAdapter : public dcmtk::log4cplus::Appender {
public:
    DefaultDcmtkLogAdapter() = default;
    ~DefaultDcmtkLogAdapter() override;

    /// Called by the toolkit when the appender is closed (at the toolkit's log
    /// shutdown): writes "close() requested on DCMTK log adapter" on topic Dcmtk.
    void close() override;

    /// Whether an event of `loggerName` with `message` is written; asked only for
    /// records that the log configuration would write. Always true here.
    virtual bool filter(quarn::string::StrView loggerName, quarn::string::StrView message);

    /// As above, for an event that would be written with `selector`: the filter
    /// that append asks. Here the one above decides.
    virtual bool filter(const quarn::log::Selector& selector, quarn::string::StrView loggerName,
                        quarn::string::StrView message);

    /// Maps, filters and writes one event (the toolkit calls it, one event at a time).
    void append(const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override;
};

} // namespace quarncom::internal
