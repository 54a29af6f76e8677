/*
 * Screens a stream of PDUs that arrives in slices of any size and queues what goes on to the
 * reader. feed walks the bytes through PDU headers, PDU bodies, item headers and item data; take
 * copies the queue out. Each data set PDV leaves in its own P-DATA-TF as its bytes arrive, while a
 * command set is gathered up to its last fragment, checked and only then queued. Queued pieces may
 * point into the buffer given to feed, so it must stay unchanged until take has drained them.
 * After a failure, feed returns the same error without reading further.
 */
#include "libquarncom/dicom/commandScreen.h"

#include "libquarncom/dcmtk/nesting.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/format.h"

#include <algorithm>
#include <cstring>

namespace edge::dicom {

namespace {

/// The P-DATA-TF PDU, which carries the PDVs of command and data sets.
constexpr unsigned char dataPduType = 0x04;
/// A PDU's header (type, reserved, length) and a PDV item's (length, context, control).
constexpr std::size_t pduHeaderBytes = 6;
constexpr std::size_t itemHeaderBytes = 6;
/// The control header's bits: a command fragment, the last fragment.
constexpr unsigned char commandBit = 0x01;
constexpr unsigned char lastBit = 0x02;

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

void putBigEndian32(unsigned char* to, std::uint32_t v) {
    to[0] = static_cast<unsigned char>(v >> 24);
    to[1] = static_cast<unsigned char>(v >> 16 & 0xFF);
    to[2] = static_cast<unsigned char>(v >> 8 & 0xFF);
    to[3] = static_cast<unsigned char>(v & 0xFF);
}

quarn::Error refusal(const char* what) {
    return quarn::makeError(quarn::error::Code::InvalidRequest, quarn::string::Str(what));
}

} // namespace

// A result below `size` means the queue has run dry; a piece copied in part keeps its rest for the
// next call.
std::size_t CommandScreen::take(unsigned char* into, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size && pieceAt_ < pieces_.size()) {
        Piece& piece = pieces_[pieceAt_];
        const std::size_t n = std::min(size - done, piece.size);
        // Own pieces are held as offsets, not pointers, because appending to out_ can move its
        // storage.
        const unsigned char* from =
            piece.fed != nullptr ? piece.fed : reinterpret_cast<const unsigned char*>(out_.data()) + piece.at;
        std::memcpy(into + done, from, n);
        done += n;
        piece.size -= n;
        if (piece.fed != nullptr) piece.fed += n;
        else piece.at += n;
        if (piece.size == 0) ++pieceAt_;
    }
    pending_ -= done;
    // Reset only once drained: waiting pieces still hold offsets into out_.
    if (pending_ == 0) {
        out_.clear();
        pieces_.clear();
        pieceAt_ = 0;
    }
    return done;
}

// Queues a copy, for bytes that are soon overwritten, such as header_ and command_. Bytes that
// follow on from the last own piece extend it, so a PDU header and its item header form one piece
// of 12 bytes.
void CommandScreen::putOwn(const void* bytes, std::size_t size) {
    if (size == 0) return;
    if (!pieces_.empty() && pieces_.back().fed == nullptr && pieces_.back().at + pieces_.back().size == out_.size())
        pieces_.back().size += size;
    else
        pieces_.push_back(Piece{nullptr, out_.size(), size});
    out_.append(static_cast<const char*>(bytes), size);
    pending_ += size;
}

// Queues the bytes by address, uncopied; a slice that directly follows the last one in memory
// extends its piece.
void CommandScreen::putFed(const unsigned char* bytes, std::size_t size) {
    if (size == 0) return;
    if (!pieces_.empty() && pieces_.back().fed != nullptr && pieces_.back().fed + pieces_.back().size == bytes)
        pieces_.back().size += size;
    else
        pieces_.push_back(Piece{bytes, 0, size});
    pending_ += size;
}

void CommandScreen::putPduHeader(std::uint64_t length) {
    unsigned char header[pduHeaderBytes] = {dataPduType, 0};
    putBigEndian32(header + 2, static_cast<std::uint32_t>(length));
    putOwn(header, sizeof header);
}

void CommandScreen::putItemHeader(std::uint32_t dataLength, unsigned char context, unsigned char control) {
    unsigned char header[itemHeaderBytes] = {};
    // The length field also counts the context ID and the control header: 100 data bytes give 102.
    putBigEndian32(header, dataLength + 2);
    header[4] = context;
    header[5] = control;
    putOwn(header, sizeof header);
}

quarn::Error CommandScreen::feed(const unsigned char* bytes, std::size_t size) noexcept {
    if (refused_) return refused_;
    refused_ = quarn::guarded([&]() -> quarn::Error {
        while (size > 0) {
            std::size_t n = 0;
            switch (state_) {
            case State::PduHeader:
                // Counted at the first header byte, so a PDU split over several calls counts once.
                if (headerHave_ == 0) ++pdusBegun_;
                n = std::min(size, pduHeaderBytes - headerHave_);
                std::copy_n(bytes, n, header_ + headerHave_);
                headerHave_ += n;
                if (headerHave_ == pduHeaderBytes) {
                    headerHave_ = 0;
                    pduLeft_ = bigEndian32(header_ + 2);
                    pduLength_ = pduHeaderBytes + pduLeft_;
                    if (header_[0] == dataPduType && pduLeft_ > 0) {
                        // Its PDVs go on in P-DATA-TFs of their own.
                        if (pduLeft_ < itemHeaderBytes) return refusal("A P-DATA-TF shorter than a PDV's header");
                        state_ = State::ItemHeader;
                    } else {
                        // PDUs of other types, and an empty P-DATA-TF, keep their header as
                        // received.
                        putOwn(header_, pduHeaderBytes);
                        if (pduLeft_ > 0) state_ = State::PduBody;
                    }
                }
                break;
            case State::PduBody:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(size, pduLeft_));
                // Passed on unread, and so ahead of a command set whose fragments are still being
                // gathered.
                putFed(bytes, n);
                pduLeft_ -= n;
                if (pduLeft_ == 0) state_ = State::PduHeader;
                break;
            case State::ItemHeader:
                n = std::min(size, itemHeaderBytes - headerHave_);
                std::copy_n(bytes, n, header_ + headerHave_);
                headerHave_ += n;
                // Cannot wrap below zero: an item header is begun only with at least 6 bytes left
                // in the PDU, which the PDU header's check and endItem ensure.
                pduLeft_ -= n;
                if (headerHave_ == itemHeaderBytes) {
                    headerHave_ = 0;
                    if (!messageOpen_) {
                        messageOpen_ = true;
                        ++messagesBegun_;
                        messageFirstPdu_ = pdusBegun_;
                        // Stream offset of the item header's first byte, even when the header was
                        // split: with fed_ at 10 and the last 2 bytes arriving now, it began at 6.
                        messageFrom_ = fed_ + n - itemHeaderBytes;
                    }
                    if (const char* refused = startItem()) return refusal(refused);
                    // An item without data ends here, since no further byte may come in this call
                    // to end it.
                    if (itemLeft_ == 0 && !itemEnded())
                        if (quarn::Error e = endItem()) return e;
                }
                break;
            case State::ItemData:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(size, itemLeft_));
                if (commandItem_) {
                    // Tested before appending, so command_ never outgrows the limit; a set of
                    // exactly that size is accepted.
                    if (command_.size() + n > maxCommandBytes)
                        return quarn::makeError(
                            quarn::error::Code::InvalidRequest,
                            quarn::string::format("A command set larger than {} bytes", maxCommandBytes));
                    command_.append(reinterpret_cast<const char*>(bytes), n);
                } else {
                    putFed(bytes, n);
                }
                itemLeft_ -= n;
                pduLeft_ -= n;
                if (itemLeft_ == 0 && !itemEnded())
                    if (quarn::Error e = endItem()) return e;
                break;
            }
            bytes += n;
            size -= n;
            fed_ += n;
        }
        return quarn::Error();
    });
    return refused_;
}

const char* CommandScreen::startItem() {
    // Item length (context ID and control header included), context ID, control header.
    const std::uint32_t length = bigEndian32(header_);
    // pduLeft_ no longer includes this item header, so with 100 bytes left a length of up to 102
    // fits.
    if (length < 2 || length - 2 > pduLeft_) return "A PDV that does not fit its P-DATA-TF";
    const unsigned char context = header_[4];
    const unsigned char control = header_[5];
    itemLeft_ = length - 2;
    commandItem_ = (control & commandBit) != 0;
    lastItem_ = (control & lastBit) != 0;
    if (commandItem_) {
        // The first fragment fixes the context for the rest, which may be spread over several
        // PDUs.
        if (commandOpen_ && context != commandContext_)
            return "A command set whose fragments change presentation context";
        commandOpen_ = true;
        commandContext_ = context;
    } else {
        if (commandOpen_) return "A data set PDV inside a command set";
        // A P-DATA-TF of its own: never longer than the one the PDV came in.
        putPduHeader(std::uint64_t{length} + 4);
        // The item header goes on as received. For a length of 102 the new PDU announces 106:
        // these 6 bytes and 100 of data.
        putOwn(header_, itemHeaderBytes);
    }
    state_ = State::ItemData;
    return nullptr;
}

// Sets the next state and returns false when endItem has work: too few bytes are left for another
// item header, or a command set is complete.
bool CommandScreen::itemEnded() noexcept {
    state_ = pduLeft_ == 0 ? State::PduHeader : State::ItemHeader;
    // The last fragment of either kind closes the message, so a command set and the data set after
    // it count as two.
    if (lastItem_) messageOpen_ = false;
    return (state_ != State::ItemHeader || pduLeft_ >= itemHeaderBytes) && (!commandItem_ || !lastItem_);
}

quarn::Error CommandScreen::endItem() {
    if (state_ == State::ItemHeader && pduLeft_ < itemHeaderBytes)
        return refusal("A P-DATA-TF whose PDVs do not fill it");
    if (!commandItem_ || !lastItem_) return quarn::Error();
    // The command set is whole: walked once, then handed on whole where the
    // announced maximum allows (a PDU's length counts its PDVs' headers), else
    // in PDVs of an even length as long as it allows.
    const quarn::memory::View<const unsigned char> received(reinterpret_cast<const unsigned char*>(command_.data()),
                                                            command_.size());
    // Command sets are in implicit VR little endian whatever transfer syntax the context has.
    // Nothing of the set has been queued yet, so a refusal here withholds it entirely.
    if (quarn::Error e = quarncom::checkNesting(received, EXS_LittleEndianImplicit)) return e;
    // With a maximum of 16384, a command set of 20000 bytes leaves as PDVs of 16378 and 3622
    // bytes. A maximum of 0 sets no limit, and one too small for any data still gives pieces of 2,
    // so the loop advances.
    std::size_t piece = command_.size();
    if (maxPDU_ != 0 && command_.size() + itemHeaderBytes > maxPDU_)
        piece = std::max<std::size_t>((std::max<std::size_t>(maxPDU_, itemHeaderBytes) - itemHeaderBytes) & ~std::size_t{1}, 2);
    std::size_t at = 0;
    // Runs at least once, so that an empty command set still gets its last fragment.
    do {
        const std::size_t n = std::min(piece, command_.size() - at);
        const bool last = at + n == command_.size();
        putPduHeader(n + itemHeaderBytes);
        // The control header is built anew, as the received fragment bounds no longer hold: 0x01
        // for each piece but the final one, which gets 0x03.
        putItemHeader(static_cast<std::uint32_t>(n), commandContext_,
                      static_cast<unsigned char>(commandBit | (last ? lastBit : 0)));
        putOwn(command_.data() + at, n);
        at += n;
    } while (at < command_.size());
    // putOwn has copied the bytes into out_, so the buffer is free for the next command set.
    command_.clear();
    commandOpen_ = false;
    return quarn::Error();
}

} // namespace edge::dicom
