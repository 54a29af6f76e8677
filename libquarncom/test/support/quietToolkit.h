#pragma once
// The toolkit's log silenced for a scope, for tests whose data sets make it warn
// for nearly every case (elements repeated, parsing errors tolerated).
//
//     const quarncom::test::QuietToolkit quiet;

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

namespace quarncom::test {

class QuietToolkit {
public:
    QuietToolkit() : before_(dcmtk::log4cplus::Logger::getRoot().getLogLevel()) {
        dcmtk::log4cplus::Logger::getRoot().setLogLevel(dcmtk::log4cplus::OFF_LOG_LEVEL);
    }
    ~QuietToolkit() { dcmtk::log4cplus::Logger::getRoot().setLogLevel(before_); }
    QuietToolkit(const QuietToolkit&) = delete;
    QuietToolkit& operator=(const QuietToolkit&) = delete;

private:
    dcmtk::log4cplus::LogLevel before_;
};

} // namespace quarncom::test
