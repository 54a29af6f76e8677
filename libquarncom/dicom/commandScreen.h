#pragma once
// The command sets of an association, screened on the bytes the toolkit reads,
// and the P-DATA-TF PDUs handed to the toolkit one PDV each.
//
// The toolkit parses a DIMSE command set while it receives it, recursively, one
// level of the stack per nested sequence, before any code of ours sees it; a
// command set nested thousands deep would overflow the association's thread and
// end the process. CommandScreen follows the PDUs of an association as they are
// read and holds the command set under way until its last fragment is in: one
// that nests deeper than quarncom::maxSequenceNesting, or grows past a size no
// command set has, is refused before the toolkit has any of it.
//
// The toolkit also mishandles packings peers send: several PDVs in one
// P-DATA-TF after a command set (it reads past them), and a command set cut at
// odd offsets (inside element headers). So what the screen hands on is
// rewritten: every data-set PDV in a P-DATA-TF of its own, its bytes as they
// came; a command set whole in one PDV of its own P-DATA-TF where that fits the
// maximum PDU length announced, else in PDVs of an even length as long as it
// allows. Every other PDU passes untouched.
//
// Data sets are most of the bytes: the screen hands them on from the caller's
// buffer, copied once (by take), never held in one of its own. So the bytes fed
// must stay as they are until everything pending has been taken.
//
//     CommandScreen screen(maxPDU);
//     const ssize_t n = ::recv(fd, buffer, ...);       // refilled only once nothing is pending
//     if (quarn::Error e = screen.feed(buffer, n)) ...  // fail the read: the association ends
//     ... screen.take(into, size) gives the bytes for the toolkit ...

#include "quarnLib/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace edge::dicom {

class CommandScreen {
public:
    /// The largest command set let through. A command set holds a few fixed
    /// elements (a few hundred bytes; status details and attribute lists a few
    /// kilobytes), so this is far beyond any a peer sends.
    static constexpr std::size_t maxCommandBytes = std::size_t{1} << 20;

    /// A screen for an association on which this side announced `maxPDU` as
    /// the largest PDU length it receives (0: no limit). No PDU it hands on is
    /// longer than that, nor than the PDU its bytes came in.
    explicit CommandScreen(std::uint32_t maxPDU = 0) noexcept : maxPDU_(maxPDU) {}

    /// Takes the next `size` bytes read from the association, in order; those of
    /// data sets and of PDUs other than P-DATA-TF are handed on from `bytes`
    /// itself, which must stay unchanged until pending() is 0. Refuses
    /// (InvalidRequest) a command set that nests too deep (once its last fragment
    /// is in) or grows larger than maxCommandBytes (as soon as it does), a
    /// P-DATA-TF whose PDVs do not fill it exactly, and a command set whose
    /// fragments change presentation context or are broken by a data-set PDV,
    /// once and for good: every later call fails the same way. The toolkit
    /// refuses the last two itself; held back, they would reach it reordered.
    quarn::Error feed(const unsigned char* bytes, std::size_t size) noexcept;

    /// The bytes ready for the toolkit, taken by take.
    std::size_t pending() const noexcept { return pending_; }
    /// Moves up to `size` of the pending bytes, in order, to `into`; how many.
    std::size_t take(unsigned char* into, std::size_t size) noexcept;

    /// The PDU under way, whose first bytes were fed but not its last: how many
    /// PDUs had begun by its first byte, itself counted (1 for the first PDU of
    /// the association); 0 between PDUs. A new value means a new PDU began.
    std::uint64_t pduUnderWay() const noexcept {
        return state_ != State::PduHeader || headerHave_ > 0 ? pdusBegun_ : 0;
    }
    /// The length of the PDU under way, its 6-byte header counted, once that
    /// header is whole (the length it declares, as the peer sent it); 0 while it
    /// is not, and between PDUs.
    std::uint64_t pduUnderWayLength() const noexcept { return state_ != State::PduHeader ? pduLength_ : 0; }

    /// The DIMSE message under way (a command set or a data set: its PDVs from
    /// the first one to the one with the last-fragment bit) whose first PDV
    /// header was fed but not the last byte of its last PDV: how many messages had
    /// begun by then, itself counted; 0 between messages. A new value means a new
    /// message began.
    std::uint64_t messageUnderWay() const noexcept { return messageOpen_ ? messagesBegun_ : 0; }
    /// The PDU in which the message under way began (as pduUnderWay counts it);
    /// 0 between messages.
    std::uint64_t messageFirstPdu() const noexcept { return messageOpen_ ? messageFirstPdu_ : 0; }
    /// The bytes fed from the first byte of the message under way's first PDV
    /// header on (every PDU's and PDV's header counted); 0 between messages.
    std::uint64_t messageBytes() const noexcept { return messageOpen_ ? fed_ - messageFrom_ : 0; }

private:
    /// Takes the PDV item's header: the refusal, null when there is none.
    const char* startItem();
    /// At the end of a PDV item's data: moves on, and whether that is all (no
    /// refusal, no command set completed); else endItem does the rest.
    bool itemEnded() noexcept;
    quarn::Error endItem();
    void putPduHeader(std::uint64_t length);
    void putItemHeader(std::uint32_t dataLength, unsigned char context, unsigned char control);
    /// Queues bytes for the toolkit: copied into out_, or handed on from the
    /// bytes fed.
    void putOwn(const void* bytes, std::size_t size);
    void putFed(const unsigned char* bytes, std::size_t size);

    enum class State { PduHeader, PduBody, ItemHeader, ItemData };
    std::uint32_t maxPDU_;
    State state_ = State::PduHeader;
    unsigned char header_[6] = {};
    std::size_t headerHave_ = 0;
    /// The PDUs whose first byte was fed.
    std::uint64_t pdusBegun_ = 0;
    /// The length of the PDU under way (header counted) from its header.
    std::uint64_t pduLength_ = 0;
    /// What is left of the PDU's body, and of the PDV item's data.
    std::uint64_t pduLeft_ = 0;
    std::uint64_t itemLeft_ = 0;
    bool commandItem_ = false;
    bool lastItem_ = false;
    /// The bytes fed so far; whether a message is under way, how many began,
    /// the PDU its first PDV came in, and the count of bytes fed before its first
    /// PDV header.
    std::uint64_t fed_ = 0;
    bool messageOpen_ = false;
    std::uint64_t messagesBegun_ = 0;
    std::uint64_t messageFirstPdu_ = 0;
    std::uint64_t messageFrom_ = 0;
    /// The command set under way (its fragments so far) and its presentation context.
    std::string command_;
    bool commandOpen_ = false;
    unsigned char commandContext_ = 0;
    /// The bytes for the toolkit, in order from pieces_[pieceAt_] on: each piece
    /// either of out_ (headers written here, command sets) or of the bytes fed.
    struct Piece {
        const unsigned char* fed; ///< null: the piece is out_ from `at` on
        std::size_t at;
        std::size_t size;
    };
    std::string out_;
    std::vector<Piece> pieces_;
    std::size_t pieceAt_ = 0;
    std::size_t pending_ = 0;
    quarn::Error refused_;
};

} // namespace edge::dicom
