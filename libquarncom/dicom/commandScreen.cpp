#include "libquarncom/dicom/commandScreen.h"

#include "libquarncom/dcmtk/nesting.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/string/format.h"

#include <algorithm>

namespace edge::dicom {

namespace {

/// The P-DATA-TF PDU, which carries the PDVs of command and data sets.
constexpr unsigned char dataPduType = 0x04;

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

} // namespace

quarn::Error CommandScreen::feed(const unsigned char* bytes, std::size_t size) noexcept {
    if (refused_) return refused_;
    refused_ = quarn::guarded([&]() -> quarn::Error {
        while (size > 0) {
            std::size_t n = 0;
            switch (state_) {
            case State::PduHeader:
                n = std::min(size, sizeof header_ - headerHave_);
                std::copy_n(bytes, n, header_ + headerHave_);
                headerHave_ += n;
                if (headerHave_ == sizeof header_) {
                    headerHave_ = 0;
                    pduLeft_ = bigEndian32(header_ + 2);
                    if (pduLeft_ > 0) state_ = header_[0] == dataPduType ? State::ItemHeader : State::PduBody;
                }
                break;
            case State::PduBody:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(size, pduLeft_));
                pduLeft_ -= n;
                break;
            case State::ItemHeader:
                n = static_cast<std::size_t>(std::min<std::uint64_t>({size, sizeof header_ - headerHave_, pduLeft_}));
                std::copy_n(bytes, n, header_ + headerHave_);
                headerHave_ += n;
                pduLeft_ -= n;
                if (headerHave_ == sizeof header_) {
                    headerHave_ = 0;
                    // Item length (PDV ID and header byte included), PDV ID, header byte.
                    const std::uint32_t length = bigEndian32(header_);
                    itemLeft_ = length >= 2 ? length - 2 : 0;
                    commandItem_ = (header_[5] & 0x01) != 0;
                    lastItem_ = (header_[5] & 0x02) != 0;
                    state_ = State::ItemData;
                    if (itemLeft_ == 0) {
                        if (quarn::Error e = screenCommand(lastItem_)) return e;
                        state_ = State::ItemHeader;
                    }
                }
                break;
            case State::ItemData:
                n = static_cast<std::size_t>(std::min<std::uint64_t>({size, itemLeft_, pduLeft_}));
                if (commandItem_) {
                    if (command_.size() + n > maxCommandBytes)
                        return quarn::makeError(
                            quarn::error::Code::InvalidRequest,
                            quarn::string::format("A command set larger than {} bytes", maxCommandBytes));
                    command_.append(reinterpret_cast<const char*>(bytes), n);
                }
                itemLeft_ -= n;
                pduLeft_ -= n;
                if (itemLeft_ == 0) {
                    // The toolkit parses each fragment as its PDU arrives whole,
                    // so what has arrived of the command set is checked at once.
                    if (quarn::Error e = screenCommand(lastItem_)) return e;
                    state_ = State::ItemHeader;
                }
                break;
            }
            bytes += n;
            size -= n;
            if (state_ != State::PduHeader && pduLeft_ == 0) {
                // The PDU is over (an item that runs past it is the toolkit's to refuse).
                headerHave_ = 0;
                state_ = State::PduHeader;
            }
        }
        return quarn::Error();
    });
    return refused_;
}

quarn::Error CommandScreen::screenCommand(bool last) {
    if (!commandItem_) return quarn::Error();
    const quarn::memory::View<const unsigned char> received(reinterpret_cast<const unsigned char*>(command_.data()),
                                                            command_.size());
    if (quarn::Error e = quarncom::checkNesting(received, EXS_LittleEndianImplicit)) return e;
    if (last) command_.clear();
    return quarn::Error();
}

} // namespace edge::dicom
