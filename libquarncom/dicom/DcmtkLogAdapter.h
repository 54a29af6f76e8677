#pragma once
// The service's toolkit log adapter, which keeps the toolkit's network layer and
// its loads of files from flooding the log, and the service's set-up and
// tear-down of the toolkit.

#include "libquarncom/dcmtk/DefaultDcmtkLogAdapter.h"
#include "libquarncom/dicom/RecordWindow.h"

#include <chrono>
#include <functional>

namespace edge::dicom {

/// Forwards toolkit events as its base does, except from the logger "dcmtk.dcmnet":
/// "Requesting Association", "No Acceptable Presentation Contexts" and "Aborting
/// Association" are dropped; "Timeout while waiting for incoming network data" and
/// the messages beginning "setting association receive timeout to" (two kinds, each
/// with its own time stamp) are forwarded at most once in 600 s after the last one
/// of their kind that was forwarded (a RecordWindow each).
///
/// Within one load (quarncom::LoadLogScope), which the toolkit can fill with one
/// event per element of a file (an element out of ascending tag order, say), each
/// kind of event is forwarded once, and then at most once in 600 s, as above.
/// Events are of one kind when they come from one logger and differ only in the
/// tags "(gggg,eeee)" and the numbers they name. When the load ends, each kind that
/// held events back gets one record at the level of its first: "(<logger>) <n>
/// more like "<message>" in this load, not written", with the message of the
/// last that was forwarded; a record that passes after 600 s is preceded by one
/// such record of those held back before it. The kinds of one load are those of
/// its thread alone, so loads running at once count apart. A load that shows
/// more than 64 kinds forwards the further kinds without holding any back.
class DcmtkLogAdapter : public quarncom::internal::DefaultDcmtkLogAdapter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `clock` gives the monotonic time; tests pass their own.
    explicit DcmtkLogAdapter(Clock clock = &std::chrono::steady_clock::now);

    /// The network filter alone.
    bool filter(quarn::string::StrView loggerName, quarn::string::StrView message) override;

    /// The network filter, then the one of loads.
    bool filter(const quarn::log::Selector& selector, quarn::string::StrView loggerName,
                quarn::string::StrView message) override;

private:
    Clock clock_;
    RecordWindow timeoutWindow_;
    RecordWindow receiveTimeoutWindow_;
};

/// The service's start of the toolkit: a DcmtkLogAdapter through quarncom::init
/// (no level), then the peer of an incoming association is known by its address
/// alone (no reverse host-name lookup).
void initToolkit();

/// The service's end of the toolkit: the reverse look-up switch back off, then
/// quarncom::deinit.
void deinitToolkit() noexcept;

} // namespace edge::dicom
