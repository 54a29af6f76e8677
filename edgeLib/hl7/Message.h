#pragma once
// edge::hl7::Message: a reader beside a raw HL7 version 2 message. It keeps the
// message as its segment texts and answers one question: the text of field n of
// the first segment with a given name. Nothing else is interpreted (components,
// repetitions, escapes, character sets); messages travel as raw bytes and this
// model is only used to read MSH-10, MSA-1 and MSA-2.
//
//   const auto message = quarn::fromString<edge::hl7::Message>(text);
//   auto controlId = message.getField("MSH", 10);   // ErrorOr<StrView>
//
// Parsing splits at every CR (0x0D) and drops empty pieces; a LF is not a
// separator, so segments of a CR LF message begin with the LF byte and are not
// found by name. Parsing cannot fail.

#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <cstdint>
#include <vector>

namespace edge::hl7 {

class Message {
public:
    Message() = default;

    /// The segment texts in order, without their terminators.
    const std::vector<quarn::string::Str>& segments() const noexcept { return segments_; }

    /// Field `index` of the first segment named `segment`. The field separator is
    /// byte 3 of the first segment, whatever segment is asked for. For "MSH" the
    /// index is reduced by one before the lookup, so that 10 gives MSH-10 and 2
    /// gives the encoding characters (1 gives the piece "MSH" itself); for every
    /// other name, 1 is the first field after the name. An empty field is an
    /// empty view. The view points into this Message.
    ///
    /// Failures are NotFound Errors: "the message has no segments", "the first
    /// segment (MSH) is not long enough length=<n>", "no corresponding segment",
    /// "requested field <i> out of <n> fields" (with the reduced index).
    quarn::ErrorOr<quarn::string::StrView> getField(quarn::string::StrView segment, std::uint64_t index) const noexcept;

    /// The display form: the segments joined by the two characters "\r" (a
    /// backslash and the letter r), so that a message stays on one log line.
    quarn::string::Str __render() const;

    /// The parse hook of the text conversions (quarn::string::convertFromString,
    /// quarn::fromString): the segments of `text`, split at CR, empty ones dropped.
    static void __fromString(quarn::string::StrView text, Message& out);

    bool operator==(const Message&) const = default;

private:
    std::vector<quarn::string::Str> segments_;
};

} // namespace edge::hl7
