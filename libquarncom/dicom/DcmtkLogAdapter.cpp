#include "libquarncom/dicom/DcmtkLogAdapter.h"

#include "libquarncom/dcmtk/init.h"
#include "libquarncom/dcmtk/loadLog.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/write.h"
#include "quarnLib/string/format.h"

#include <dcmtk/dcmnet/dul.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace edge::dicom {

namespace {

constexpr quarn::string::StrView receiveTimeoutPrefix = "setting association receive timeout to";

/// The most kinds of event one load holds back.
constexpr std::size_t maxKindsPerLoad = 64;

bool isHex(char c) noexcept { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

/// Whether `text` holds a tag "(gggg,eeee)" at `at`.
bool tagAt(quarn::string::StrView text, std::size_t at) noexcept {
    if (text.size() - at < 11 || text[at] != '(' || text[at + 5] != ',' || text[at + 10] != ')') return false;
    for (const std::size_t i : {1, 2, 3, 4, 6, 7, 8, 9})
        if (!isHex(text[at + i])) return false;
    return true;
}

/// The kind of an event of `logger`: its message with every tag "(gggg,eeee)"
/// made "(#,#)" and every number (decimal digits, or "0x" and hex digits) "#".
std::string kindOf(quarn::string::StrView logger, quarn::string::StrView message) {
    std::string kind(logger);
    kind += '\n';
    for (std::size_t at = 0; at < message.size();) {
        if (tagAt(message, at)) {
            kind += "(#,#)";
            at += 11;
        } else if (isDigit(message[at])) {
            kind += '#';
            if (message[at] == '0' && at + 2 < message.size() && (message[at + 1] == 'x' || message[at + 1] == 'X') &&
                isHex(message[at + 2])) {
                at += 2;
                while (at < message.size() && isHex(message[at])) ++at;
            } else {
                while (at < message.size() && isDigit(message[at])) ++at;
            }
        } else {
            kind += message[at++];
        }
    }
    return kind;
}

/// The kinds of event of one load, each with its window and what its record of
/// those held back says.
class LoadRepeats final : public quarncom::LoadLogScope::State {
public:
    /// Whether the event passes (its kind's window says so; a kind beyond the
    /// most one load holds always passes). One that passes after some were held
    /// back is preceded by the record of those.
    bool pass(const quarn::log::Selector& selector, quarn::string::StrView logger, quarn::string::StrView message,
              RecordWindow::TimePoint now) {
        std::string key = kindOf(logger, message);
        auto found = kinds_.find(key);
        if (found == kinds_.end()) {
            if (kinds_.size() >= maxKindsPerLoad) return true;
            found = kinds_.try_emplace(std::move(key)).first;
        }
        Kind& kind = found->second;
        const auto heldBack = kind.window.pass(now);
        if (!heldBack) return false;
        if (*heldBack > 0) writeHeldBack(kind, *heldBack);
        kind.selector = selector;
        kind.logger.assign(logger);
        kind.message.assign(message);
        return true;
    }

    /// The record of each kind that held events back.
    void loadEnded() noexcept override {
        for (auto& [key, kind] : kinds_)
            if (const std::uint64_t heldBack = kind.window.close(); heldBack > 0) writeHeldBack(kind, heldBack);
    }

private:
    struct Kind {
        RecordWindow window;
        /// Of the last event that passed.
        quarn::log::Selector selector;
        std::string logger;
        std::string message;
    };

    static void writeHeldBack(const Kind& kind, std::uint64_t heldBack) noexcept {
        if (!quarn::log::isEnabled(kind.selector)) return;
        try {
            quarn::log::write(kind.selector,
                              quarn::string::format("({}) {} more like \"{}\" in this load, not written", kind.logger,
                                                    heldBack, kind.message),
                              {});
        } catch (...) {
            // Only the text can fail (memory); the count is lost with it.
        }
    }

    std::map<std::string, Kind, std::less<>> kinds_;
};

} // namespace

DcmtkLogAdapter::DcmtkLogAdapter(Clock clock) : clock_(std::move(clock)) {}

bool DcmtkLogAdapter::filter(quarn::string::StrView loggerName, quarn::string::StrView message) {
    if (loggerName != "dcmtk.dcmnet") return true;
    if (message == "Requesting Association" || message == "No Acceptable Presentation Contexts" ||
        message == "Aborting Association")
        return false;
    if (message == "Timeout while waiting for incoming network data") return timeoutWindow_.pass(clock_()).has_value();
    if (message.starts_with(receiveTimeoutPrefix)) return receiveTimeoutWindow_.pass(clock_()).has_value();
    return true;
}

bool DcmtkLogAdapter::filter(const quarn::log::Selector& selector, quarn::string::StrView loggerName,
                             quarn::string::StrView message) {
    if (!filter(loggerName, message)) return false;
    if (!quarncom::LoadLogScope::inLoad()) return true;
    auto* repeats = dynamic_cast<LoadRepeats*>(quarncom::LoadLogScope::state());
    if (repeats == nullptr) {
        auto made = std::make_unique<LoadRepeats>();
        repeats = made.get();
        quarncom::LoadLogScope::keep(std::move(made));
    }
    return repeats->pass(selector, loggerName, message, clock_());
}

void initToolkit() {
    quarncom::init(dcmtk::log4cplus::SharedAppenderPtr(new DcmtkLogAdapter()));
    dcmDisableGethostbyaddr.set(OFTrue);
}

void deinitToolkit() noexcept {
    dcmDisableGethostbyaddr.set(OFFalse);
    quarncom::deinit();
}

} // namespace edge::dicom
