#include "libquarncom/dicom/associateRequest.h"

#include "quarnLib/error/guard.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace edge::dicom {

// Named, so that these helpers cannot meet same-named ones of another file in a unity batch.
namespace associate_rq_check {

// Fixed fields of the A-ASSOCIATE-RQ after its 6-byte header: protocol version,
// reserved, called and calling AE titles, reserved.
constexpr std::size_t kFixedFields = 2 + 2 + 16 + 16 + 32;
constexpr std::size_t kMaxUID = 64;

// The items of an A-ASSOCIATE-RQ and their sub-items.
constexpr unsigned char kApplicationContext = 0x10;
constexpr unsigned char kPresentationContext = 0x20;
constexpr unsigned char kAbstractSyntax = 0x30;
constexpr unsigned char kTransferSyntax = 0x40;
constexpr unsigned char kUserInformation = 0x50;
constexpr unsigned char kMaximumLength = 0x51;
constexpr unsigned char kImplementationClassUID = 0x52;
constexpr unsigned char kRoleSelection = 0x54;
constexpr unsigned char kImplementationVersionName = 0x55;
constexpr unsigned char kExtendedNegotiation = 0x56;
constexpr unsigned char kUserIdentity = 0x58;
// The user identity answer of an A-ASSOCIATE-AC: the toolkit reads one in a
// request as a user identity request.
constexpr unsigned char kUserIdentityAnswer = 0x59;
// User identity type 2, username and passcode: the only one with a secondary field.
constexpr unsigned char kUsernameAndPasscode = 2;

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

/// What is wrong with a presentation context, or empty: it holds its 4 fixed
/// bytes, then exactly one abstract syntax and at least one transfer syntax
/// (the toolkit fails a context without one after parsing it), each at most 64
/// bytes, and nothing else.
std::string presentationContextProblem(std::span<const unsigned char> value) {
    if (value.size() < 4) return "a presentation context";
    std::size_t abstractSyntaxes = 0;
    bool transferSyntax = false;
    std::string problem;
    const bool fits = forEachItem(value.subspan(4), [&](const Item& sub) {
        if (sub.type == kAbstractSyntax) ++abstractSyntaxes;
        else if (sub.type == kTransferSyntax) transferSyntax = true;
        else problem = fmt::format("a presentation context holding a sub-item of type {:#04x}", sub.type);
        return problem.empty() && sub.value.size() <= kMaxUID;
    });
    if (!problem.empty()) return problem;
    if (!fits) return "a presentation context";
    if (abstractSyntaxes != 1) return fmt::format("a presentation context with {} abstract syntaxes", abstractSyntaxes);
    if (!transferSyntax) return "a presentation context without a transfer syntax";
    return {};
}

/// Whether a user identity request's fields add up to its value: type, response
/// wanted, primary field, secondary field, the secondary one empty unless the
/// type is username and passcode (the toolkit reads past it otherwise).
bool userIdentityFits(std::span<const unsigned char> v) {
    if (v.size() < 6) return false;
    const std::size_t primary = be16(v.data() + 2);
    if (primary > v.size() - 6) return false;
    const std::size_t secondary = be16(v.data() + 4 + primary);
    if (secondary > 0 && v[0] != kUsernameAndPasscode) return false;
    return 6 + primary + secondary == v.size();
}

/// What is wrong with the user information, or empty. Sub-items the toolkit
/// reads must fit it; at most one user identity request (the toolkit keeps only
/// the last), no user identity answer. Other sub-items are skipped by the
/// toolkit, and pass.
std::string userInformationProblem(std::span<const unsigned char> value) {
    std::size_t identities = 0;
    std::string problem;
    const bool fits = forEachItem(value, [&](const Item& sub) {
        const std::span<const unsigned char> v = sub.value;
        switch (sub.type) {
        case kMaximumLength:
            return v.size() == 4;
        case kImplementationClassUID:
        case kImplementationVersionName:
            return v.size() <= kMaxUID;
        case kRoleSelection: { // UID length, UID, two roles
            if (v.size() < 4) return false;
            const std::size_t uid = be16(v.data());
            return uid <= kMaxUID && uid <= v.size() - 4;
        }
        case kExtendedNegotiation: { // UID length, UID, information
            if (v.size() < 2) return false;
            return be16(v.data()) <= v.size() - 2;
        }
        case kUserIdentity:
            if (++identities > 1) problem = "the user information with more than one user identity";
            return problem.empty() && userIdentityFits(v);
        case kUserIdentityAnswer:
            problem = "the user information with an A-ASSOCIATE-AC's user identity answer";
            return false;
        default:
            return true;
        }
    });
    if (!problem.empty()) return problem;
    if (!fits) return "the user information";
    return {};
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
        std::size_t applicationContexts = 0;
        std::size_t presentationContexts = 0;
        std::size_t userInformations = 0;
        std::string problem;
        const bool fits = forEachItem(body.subspan(kFixedFields), [&](const Item& item) {
            switch (item.type) {
            case kApplicationContext:
                ++applicationContexts;
                if (item.value.size() > kMaxUID) problem = "an application context name longer than 64 bytes";
                break;
            case kPresentationContext:
                ++presentationContexts;
                problem = presentationContextProblem(item.value);
                break;
            case kUserInformation:
                ++userInformations;
                problem = userInformationProblem(item.value);
                break;
            default:
                // An A-ASSOCIATE-AC's presentation context among them, which the
                // toolkit would take for a proposed one.
                problem = fmt::format("an item of type {:#04x}, which an A-ASSOCIATE-RQ does not hold", item.type);
                break;
            }
            return problem.empty();
        });
        if (!problem.empty()) return illFormed(problem);
        if (!fits) return illFormed("an item runs past the end of the PDU");
        if (applicationContexts != 1) return illFormed(fmt::format("{} application context items", applicationContexts));
        if (presentationContexts == 0) return illFormed("no presentation context");
        if (userInformations != 1) return illFormed(fmt::format("{} user information items", userInformations));
        return quarn::Error();
    });
}

} // namespace edge::dicom
