/*
 * Constructs, renders and logs error values and converts standard exceptions into them. A stack
 * trace is taken during construction, and the constructor with a log selector then also writes the
 * record; makeError, and through it fromStdException, takes that path, while the constructors from
 * a code without a selector write none. fromException rethrows a held exception to reach
 * fromStdException. The text form is put together on demand from code, message, location and
 * trace.
 */
#include "quarnLib/error/Error.h"

#include "quarnLib/error/QuietErrors.h"
#include "quarnLib/error/StackTrace.h"
#include "quarnLib/error/fatality.h"
#include "quarnLib/error/logHook.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/string/toString.h"

#include <nlohmann/json.hpp>

#include <new>
#include <stdexcept>
#include <typeinfo>

namespace quarn {

Error::Error(std::source_location location) noexcept : location_(location) {}

Error::Error(std::error_code code, std::source_location location) : code_(code), location_(location) {
    captureStackTrace();
}

Error::Error(std::error_code code, string::Str message, std::source_location location)
    : message_(std::move(message)), code_(code), location_(location) {
    captureStackTrace();
}

Error::Error(error::Code code, string::Str message, std::source_location location)
    : Error(error::makeCode(code), std::move(message), location) {}

Error::Error(const std::exception& e, std::source_location location)
    : Error(fromStdException(e, std::nullopt, location)) {
    // When e is itself a quarn::Error, the copy made above may lack a trace and gets one here if
    // the topic is on; a trace already present is kept.
    captureStackTrace();
}

Error::Error(std::error_code code, string::Str message, std::optional<log::Selector> logAs,
             std::source_location location) noexcept
    : message_(std::move(message)), code_(code), location_(location) {
    // Comes before logging, so that the object given to the log already has its trace.
    captureStackTrace();
    logCreated(logAs);
}

void Error::throwIfError() const {
    if (failed()) throw Error(*this);
}

const char* Error::what() const noexcept {
    // An empty cache means that the text is not built yet. It is stored in the object because the
    // returned pointer must stay valid after the call.
    if (whatCache_.empty()) {
        try {
            whatCache_ = __toString();
        } catch (...) {
            return "quarn::Error (text not available)";
        }
    }
    return whatCache_.c_str();
}

string::Str Error::__toString() const {
    if (code_.value() == 0) return toStringDelimiter<' '>("NoError", message_, location_);
    string::Str text = toStringDelimiter<' '>(code_, message_, location_);
    if (trace_) text += toString(" ", trace_);
    return text;
}

void Error::captureStackTrace() {
    if (code_.value() == 0 || trace_) return;
    if (!error::logTopicOn(log::Topic::StackTrace)) return;
    trace_ = std::make_shared<error::StackTrace>();
}

void Error::logCreated(const std::optional<log::Selector>& logAs) const noexcept {
    // A quiet scope silences both routes below. The Error topic wins over logAs, so one error
    // gives at most one record even when both would pass.
    if (error::QuietErrors::active()) return;
    std::optional<log::Selector> selector;
    if (error::logTopicOn(log::Topic::Error))
        selector = log::Topic::Error;
    else if (logAs && error::logPasses(*logAs))
        selector = logAs;
    if (selector) error::logWrite(*selector, toStringNoFatality(*this), location_);
}

Error makeError(error::Code code, string::Str message, std::optional<log::Selector> logAs,
                std::source_location location) noexcept {
    return Error(error::makeCode(code), std::move(message), std::move(logAs), location);
}

namespace {
template <class E>
bool isA(const std::exception& e) {
    return dynamic_cast<const E*>(&e) != nullptr;
}

// Derived types are tested before their bases, because dynamic_cast matches a base as well:
// std::out_of_range is a std::logic_error and would come out as StdLogic if that test ran first. A
// standard type without a line of its own falls to its base, so std::system_error gives
// StdRuntime. The nlohmann exceptions derive directly from std::exception, so the std tests do not
// take them.
error::Code codeOf(const std::exception& e) {
    using C = error::Code;
    namespace nd = nlohmann::detail;
    if (isA<std::bad_alloc>(e)) return C::StdBadAlloc;
    if (isA<std::bad_cast>(e)) return C::StdBadCast;
    if (isA<std::bad_typeid>(e)) return C::StdBadTypeId;
    if (isA<std::domain_error>(e)) return C::StdDomain;
    if (isA<std::invalid_argument>(e)) return C::StdInvalidArgument;
    if (isA<std::length_error>(e)) return C::StdLength;
    if (isA<std::out_of_range>(e)) return C::StdOutOfRange;
    if (isA<std::overflow_error>(e)) return C::StdOverflow;
    if (isA<std::range_error>(e)) return C::StdRange;
    if (isA<std::underflow_error>(e)) return C::StdUnderflow;
    if (isA<std::runtime_error>(e)) return C::StdRuntime;
    if (isA<std::logic_error>(e)) return C::StdLogic;
    if (isA<nd::parse_error>(e)) return C::JsonParse;
    if (isA<nd::invalid_iterator>(e)) return C::JsonInvalidIterator;
    if (isA<nd::type_error>(e)) return C::JsonType;
    if (isA<nd::out_of_range>(e)) return C::JsonOutOfRange;
    if (isA<nd::other_error>(e)) return C::Json;
    return C::StdException;
}
} // namespace

Error Error::fromStdException(const std::exception& e, std::optional<error::Code> code,
                              std::source_location location) noexcept {
    // A library error keeps its own code even when the caller gives one, and it is not logged a
    // second time.
    if (const auto* own = dynamic_cast<const Error*>(&e)) return *own;
    const error::Code c = code.value_or(codeOf(e));
    return makeError(c, toMessage(e.what()), std::nullopt, location);
}

Error Error::fromException(const std::exception_ptr& e, std::optional<error::Code> code,
                           std::source_location location) noexcept {
    try {
        if (!e) throw 0; // nothing held: as unknown as a foreign exception
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fromStdException(ex, code, location);
    } catch (...) {
        // fatality does not return, so this branch needs no result; the 0 thrown for an empty
        // pointer ends here too.
        error::fatality(toMessage("Failed to analyze re-thrown exception ptr"), std::source_location::current());
    }
}

} // namespace quarn
