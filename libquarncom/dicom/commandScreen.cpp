#include "libquarncom/dicom/commandScreen.h"

#include "libquarncom/dcmtk/nesting.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/format.h"

#include <algorithm>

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

void appendBigEndian32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF),
                           static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
    out.append(bytes, sizeof bytes);
}

quarn::Error refusal(const char* what) {
    return quarn::makeError(quarn::error::Code::InvalidRequest, quarn::string::Str(what));
}

} // namespace

std::size_t CommandScreen::take(unsigned char* into, std::size_t size) noexcept {
    const std::size_t n = std::min(size, pending());
    std::copy_n(out_.data() + outAt_, n, into);
    outAt_ += n;
    if (outAt_ == out_.size()) {
        out_.clear();
        outAt_ = 0;
    }
    return n;
}

void CommandScreen::putPduHeader(std::uint64_t length) {
    out_.push_back(static_cast<char>(dataPduType));
    out_.push_back('\0');
    appendBigEndian32(out_, static_cast<std::uint32_t>(length));
}

void CommandScreen::putItemHeader(std::uint32_t dataLength, unsigned char context, unsigned char control) {
    appendBigEndian32(out_, dataLength + 2);
    out_.push_back(static_cast<char>(context));
    out_.push_back(static_cast<char>(control));
}

quarn::Error CommandScreen::feed(const unsigned char* bytes, std::size_t size) noexcept {
    if (refused_) return refused_;
    refused_ = quarn::guarded([&]() -> quarn::Error {
        while (size > 0) {
            std::size_t n = 0;
            switch (state_) {
            case State::PduHeader:
                if (headerHave_ == 0) ++pdusBegun_;
                n = std::min(size, pduHeaderBytes - headerHave_);
                std::copy_n(bytes, n, header_ + headerHave_);
                headerHave_ += n;
                if (headerHave_ == pduHeaderBytes) {
                    headerHave_ = 0;
                    pduLeft_ = bigEndian32(header_ + 2);
                    if (header_[0] == dataPduType && pduLeft_ > 0) {
                        // Its PDVs go on in P-DATA-TFs of their own.
                        if (pduLeft_ < itemHeaderBytes) return refusal("A P-DATA-TF shorter than a PDV's header");
                        state_ = State::ItemHeader;
                    } else {
                        out_.append(reinterpret_cast<const char*>(header_), pduHeaderBytes);
                        if (pduLeft_ > 0) state_ = State::PduBody;
                    }
                }
                break;
            case State::PduBody:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(size, pduLeft_));
                out_.append(reinterpret_cast<const char*>(bytes), n);
                pduLeft_ -= n;
                if (pduLeft_ == 0) state_ = State::PduHeader;
                break;
            case State::ItemHeader:
                n = std::min(size, itemHeaderBytes - headerHave_);
                std::copy_n(bytes, n, header_ + headerHave_);
                headerHave_ += n;
                pduLeft_ -= n;
                if (headerHave_ == itemHeaderBytes) {
                    headerHave_ = 0;
                    if (quarn::Error e = startItem()) return e;
                }
                break;
            case State::ItemData:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(size, itemLeft_));
                if (commandItem_) {
                    if (command_.size() + n > maxCommandBytes)
                        return quarn::makeError(
                            quarn::error::Code::InvalidRequest,
                            quarn::string::format("A command set larger than {} bytes", maxCommandBytes));
                    command_.append(reinterpret_cast<const char*>(bytes), n);
                } else {
                    out_.append(reinterpret_cast<const char*>(bytes), n);
                }
                itemLeft_ -= n;
                pduLeft_ -= n;
                if (itemLeft_ == 0)
                    if (quarn::Error e = endItem()) return e;
                break;
            }
            bytes += n;
            size -= n;
        }
        return quarn::Error();
    });
    return refused_;
}

quarn::Error CommandScreen::startItem() {
    // Item length (context ID and control header included), context ID, control header.
    const std::uint32_t length = bigEndian32(header_);
    if (length < 2 || length - 2 > pduLeft_) return refusal("A PDV that does not fit its P-DATA-TF");
    const unsigned char context = header_[4];
    const unsigned char control = header_[5];
    itemLeft_ = length - 2;
    commandItem_ = (control & commandBit) != 0;
    lastItem_ = (control & lastBit) != 0;
    if (commandItem_) {
        if (commandOpen_ && context != commandContext_)
            return refusal("A command set whose fragments change presentation context");
        commandOpen_ = true;
        commandContext_ = context;
    } else {
        if (commandOpen_) return refusal("A data set PDV inside a command set");
        // A P-DATA-TF of its own: never longer than the one the PDV came in.
        putPduHeader(std::uint64_t{length} + 4);
        out_.append(reinterpret_cast<const char*>(header_), itemHeaderBytes);
    }
    state_ = State::ItemData;
    if (itemLeft_ == 0) return endItem();
    return quarn::Error();
}

quarn::Error CommandScreen::endItem() {
    state_ = pduLeft_ == 0 ? State::PduHeader : State::ItemHeader;
    if (state_ == State::ItemHeader && pduLeft_ < itemHeaderBytes)
        return refusal("A P-DATA-TF whose PDVs do not fill it");
    if (!commandItem_ || !lastItem_) return quarn::Error();
    // The command set is whole: walked once, then handed on whole where the
    // announced maximum allows (a PDU's length counts its PDVs' headers), else
    // in PDVs of an even length as long as it allows.
    const quarn::memory::View<const unsigned char> received(reinterpret_cast<const unsigned char*>(command_.data()),
                                                            command_.size());
    if (quarn::Error e = quarncom::checkNesting(received, EXS_LittleEndianImplicit)) return e;
    std::size_t piece = command_.size();
    if (maxPDU_ != 0 && command_.size() + itemHeaderBytes > maxPDU_)
        piece = std::max<std::size_t>((std::max<std::size_t>(maxPDU_, itemHeaderBytes) - itemHeaderBytes) & ~std::size_t{1}, 2);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(piece, command_.size() - at);
        const bool last = at + n == command_.size();
        putPduHeader(n + itemHeaderBytes);
        putItemHeader(static_cast<std::uint32_t>(n), commandContext_,
                      static_cast<unsigned char>(commandBit | (last ? lastBit : 0)));
        out_.append(command_, at, n);
        at += n;
    } while (at < command_.size());
    command_.clear();
    commandOpen_ = false;
    return quarn::Error();
}

} // namespace edge::dicom
