#include "libquarncom/dicom/associateRequest.h"

#include "quarnLib/error/guard.h"

#include <fmt/format.h>

#include <string_view>

namespace edge::dicom {

// Named, so that these helpers cannot meet same-named ones of another file in a unity batch.
namespace associate_rq_check {

// Fixed fields of the A-ASSOCIATE-RQ after its 6-byte header: protocol version,
// reserved, called and calling AE titles, reserved.
constexpr std::size_t kFixedFields = 2 + 2 + 16 + 16 + 32;
constexpr std::size_t kMaxUID = 64;

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

quarn::Error illFormed(std::string_view what) {
    return quarn::makeError(quarn::error::Code::InvalidRequest, fmt::format("ill-formed association request: {}", what));
}

/// One item or sub-item: its type and value.
struct Item {
    unsigned char type;
    std::span<const unsigned char> value;
};

/// Splits `data` into items (type, reserved, 16-bit length, value); false when one
/// does not fit.
template <class F>
bool forEachItem(std::span<const unsigned char> data, F&& f) {
    while (!data.empty()) {
        if (data.size() < 4) return false;
        const std::size_t length = be16(data.data() + 2);
        if (data.size() - 4 < length) return false;
        if (!f(Item{data[0], data.subspan(4, length)})) return false;
        data = data.subspan(4 + length);
    }
    return true;
}

/// What is wrong with a presentation context, or null: it holds its 4 fixed
/// bytes, then abstract and transfer syntaxes of at most 64 bytes, at least one
/// transfer syntax among them (the toolkit fails a request without one after
/// parsing it).
const char* presentationContextProblem(std::span<const unsigned char> value) {
    if (value.size() < 4) return "a presentation context";
    bool transferSyntax = false;
    const bool fits = forEachItem(value.subspan(4), [&](const Item& sub) {
        if (sub.type == 0x40) transferSyntax = true;
        if (sub.type == 0x30 || sub.type == 0x40) return sub.value.size() <= kMaxUID;
        return true;
    });
    if (!fits) return "a presentation context";
    if (!transferSyntax) return "a presentation context without a transfer syntax";
    return nullptr;
}

/// Sub-items of the user information.
bool userInformationFits(std::span<const unsigned char> value) {
    return forEachItem(value, [](const Item& sub) {
        const std::span<const unsigned char> v = sub.value;
        switch (sub.type) {
        case 0x51: // maximum length
            return v.size() == 4;
        case 0x52: // implementation class UID
        case 0x55: // implementation version name
            return v.size() <= kMaxUID;
        case 0x54: { // SCU/SCP role selection: UID length, UID, two roles
            if (v.size() < 4) return false;
            const std::size_t uid = be16(v.data());
            return uid <= kMaxUID && uid <= v.size() - 4;
        }
        case 0x56: { // SOP class extended negotiation: UID length, UID, information
            if (v.size() < 2) return false;
            return be16(v.data()) <= v.size() - 2;
        }
        case 0x58: { // user identity: type, response wanted, primary field, secondary field
            if (v.size() < 6) return false;
            const std::size_t primary = be16(v.data() + 2);
            if (primary > v.size() - 6) return false;
            const std::size_t secondary = be16(v.data() + 4 + primary);
            return 6 + primary + secondary == v.size();
        }
        default:
            return true;
        }
    });
}

} // namespace associate_rq_check

using namespace associate_rq_check;

std::uint64_t pduSize(std::span<const unsigned char, 6> header) noexcept {
    const std::uint64_t length = (std::uint64_t{header[2]} << 24) | (std::uint64_t{header[3]} << 16) |
                                 (std::uint64_t{header[4]} << 8) | std::uint64_t{header[5]};
    return 6 + length;
}

quarn::Error checkAssociateRQ(std::span<const unsigned char> pdu) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        if (pdu.size() < 6 || pdu[0] != kAssociateRQType) return illFormed("not an A-ASSOCIATE-RQ");
        if (pduSize(pdu.first<6>()) != pdu.size()) return illFormed("its length field does not match its size");
        const std::span<const unsigned char> body = pdu.subspan(6);
        if (body.size() < kFixedFields) return illFormed(fmt::format("{} bytes of fixed fields", body.size()));
        if ((be16(body.data()) & 0x0001) == 0) return illFormed("no protocol version 1");
        const char* problem = nullptr;
        const bool fits = forEachItem(body.subspan(kFixedFields), [&](const Item& item) {
            switch (item.type) {
            case 0x10:
                if (item.value.size() > kMaxUID) problem = "an application context name longer than 64 bytes";
                break;
            case 0x20:
                problem = presentationContextProblem(item.value);
                break;
            case 0x50:
                if (!userInformationFits(item.value)) problem = "the user information";
                break;
            default:
                break;
            }
            return problem == nullptr;
        });
        if (problem != nullptr) return illFormed(problem);
        if (!fits) return illFormed("an item runs past the end of the PDU");
        return quarn::Error();
    });
}

} // namespace edge::dicom
