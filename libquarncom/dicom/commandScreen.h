#pragma once
// The command sets of an association, screened on the bytes the toolkit reads.
//
// The toolkit parses a DIMSE command set while it receives it, recursively, one
// level of the stack per nested sequence, before any code of ours sees it; a
// command set nested thousands deep would overflow the association's thread and
// end the process. CommandScreen follows the PDUs of an association as they are
// read, keeps the bytes of the command set under way, and refuses it as soon as
// what has arrived nests deeper than quarncom::maxSequenceNesting, or grows past
// a size no command set has, before the toolkit has a whole PDU to parse.
//
//     CommandScreen screen;
//     const ssize_t n = ::recv(...);
//     if (quarn::Error e = screen.feed(bytes, n)) ...   // fail the read: the association ends

#include "quarnLib/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace edge::dicom {

class CommandScreen {
public:
    /// The largest command set let through. A command set holds a few fixed
    /// elements (a few hundred bytes; status details and attribute lists a few
    /// kilobytes), so this is far beyond any a peer sends.
    static constexpr std::size_t maxCommandBytes = std::size_t{1} << 20;

    /// Takes the next `size` bytes read from the association, in order. Refuses
    /// (InvalidRequest) a command set that nests too deep or is larger than
    /// maxCommandBytes, once and for good: every later call fails the same way.
    /// Bytes of data sets and of other PDUs only move the screen on.
    quarn::Error feed(const unsigned char* bytes, std::size_t size) noexcept;

private:
    quarn::Error screenCommand(bool last);

    enum class State { PduHeader, PduBody, ItemHeader, ItemData };
    State state_ = State::PduHeader;
    unsigned char header_[6] = {};
    std::size_t headerHave_ = 0;
    /// What is left of the PDU's body, and of the PDV item's data.
    std::uint64_t pduLeft_ = 0;
    std::uint64_t itemLeft_ = 0;
    bool commandItem_ = false;
    bool lastItem_ = false;
    /// The command set under way: its fragments so far.
    std::string command_;
    quarn::Error refused_;
};

} // namespace edge::dicom
