// The structure check of an A-ASSOCIATE-RQ: what the toolkit and its tools send
// passes; items and sub-items that do not fit where they stand, items that an
// A-ASSOCIATE-RQ does not hold (an A-ASSOCIATE-AC's among them) and sub-items
// the toolkit would misread are refused.

#include "libquarncom/dicom/associateRequest.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace associate_request_test {

using quarn::test::HasError;
using quarn::test::IsOk;

// Builds association requests byte by byte and checks which of them checkAssociateRQ accepts.
// Items are strings put together from the inside out: itemOf wraps a value in its type and length,
// the results are joined into the value of an outer item, and rq sets the whole behind the fixed
// fields and the PDU header. Lengths are computed unless a test declares another one, which is how
// items that reach past their container are made. One test holds requests that must pass, one
// those that must be refused, and the last covers the size read from a PDU header.
std::string itemOf(unsigned char type, const std::string& value, std::optional<std::uint16_t> declared = std::nullopt) {
    // A declared length changes only the two length bytes, while the value is still appended
    // whole: itemOf(0x50, kMaxLength, 0x400) announces 1024 bytes and holds 8.
    const std::uint16_t length = declared.value_or(static_cast<std::uint16_t>(value.size()));
    // The header is a list of characters because a plain literal would end at its zero byte. The
    // length goes high byte first, so the 21 characters of kContext's UID give 0x00 0x15.
    return std::string{static_cast<char>(type), '\0', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} +
           value;
}

// A length field inside a sub-item's value, high byte first. It is not tied to the text that
// follows, so u16(40) before "1.2" makes a field that runs past its sub-item.
std::string u16(std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

std::vector<unsigned char> rq(const std::string& items, std::string version = std::string("\x00\x01", 2)) {
    // The fixed fields take 68 bytes: version 2, reserved 2, two titles of 16 padded with spaces,
    // reserved 32. With the header of 6 bytes, the items begin at offset 74.
    std::string body = version + std::string(2, '\0') + std::string("ANY-SCP         RAWPEER         ", 32) +
                       std::string(32, '\0') + items;
    std::string pdu("\x01\x00", 2);
    // The length counts what follows the header's 6 bytes, so a request without items declares 68.
    for (int shift = 24; shift >= 0; shift -= 8) pdu += static_cast<char>((body.size() >> shift) & 0xFF);
    pdu += body;
    return {pdu.begin(), pdu.end()};
}

const std::string kContext = itemOf(0x10, "1.2.840.10008.3.1.1.1");
// The value opens with the context's ID, 1, and three more bytes; its sub-items follow from the
// fifth byte on.
const std::string kPresentation =
    itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x30, "1.2.840.10008.1.1") + itemOf(0x40, "1.2.840.10008.1.2"));
const std::string kMaxLength = itemOf(0x51, std::string("\x00\x00\x40\x00", 4));

// The maximum length is always there, so a case differs from a plain request only in `extra`.
std::string userInfo(const std::string& extra) { return itemOf(0x50, kMaxLength + extra); }

TEST(AssociateRequestTest, WellFormedRequestsPass) {
    const std::string role = itemOf(0x54, u16(17) + "1.2.840.10008.1.1" + std::string("\x01\x00", 2));
    const std::string extended = itemOf(0x56, u16(17) + "1.2.840.10008.1.1" + std::string("\x01", 1));
    const std::string identity = itemOf(0x58, std::string("\x02\x01", 2) + u16(4) + "user" + u16(6) + "secret");
    // A username alone still carries the length of the second field, which must then be 0.
    const std::string usernameOnly = itemOf(0x58, std::string("\x01\x00", 2) + u16(4) + "user" + u16(0));
    const std::string implementation = itemOf(0x52, "1.2.276.0.7230010.3.0.3.6.7") + itemOf(0x55, "OFFIS_DCMTK_367");
    const std::string asyncOperations = itemOf(0x53, std::string("\x00\x01\x00\x01", 4));
    const std::string storage =
        itemOf(0x20, std::string("\x03\x00\x00\x00", 4) + itemOf(0x30, "1.2.840.10008.5.1.4.1.1.7") +
                         itemOf(0x40, "1.2.840.10008.1.2.1") + itemOf(0x40, "1.2.840.10008.1.2"));
    // An unknown type passes here because it is a sub-item of the user information; as an item of
    // the PDU itself, such a type is refused in the next test.
    for (const std::string& items :
         {kContext + kPresentation + userInfo(""), kContext + kPresentation + userInfo(role + extended + identity),
          kContext + kPresentation + storage + userInfo(implementation + asyncOperations + usernameOnly),
          // Sub-items the toolkit skips: common extended negotiation, and one of no known type.
          kContext + kPresentation + userInfo(itemOf(0x57, u16(3) + "1.2" + u16(3) + "1.2" + u16(0)) +
                                              itemOf(0x7F, "private"))}) {
        EXPECT_THAT(edge::dicom::checkAssociateRQ(rq(items)), IsOk());
    }
}

TEST(AssociateRequestTest, WhatDoesNotFitIsRefused) {
    // One character more than the 64 a UID may have.
    const std::string longUID(65, '1');
    struct Case {
        const char* what;
        std::vector<unsigned char> pdu;
    };
    const std::vector<Case> cases = {
        {"short fixed fields", [] {
             // The request of 74 bytes is cut to 30 and its length set to 24, which is 30 less the
             // header. The declared length therefore agrees with the bytes, and what remains wrong
             // is that the 68 bytes of fixed fields are not all there.
             auto p = rq("");
             p.resize(30);
             p[5] = 24;
             return p;
         }()},
        {"no protocol version 1", rq(kContext + kPresentation + userInfo(""), std::string("\x00\x02", 2))},
        {"an item past the PDU", rq(kContext + kPresentation + itemOf(0x50, kMaxLength, 0x400))},
        {"an application context over 64 bytes", rq(itemOf(0x10, longUID) + kPresentation + userInfo(""))},
        {"a presentation context under 4 bytes", rq(kContext + itemOf(0x20, "ab") + userInfo(""))},
        {"an abstract syntax over 64 bytes",
         rq(kContext + itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x30, longUID)) + userInfo(""))},
        {"a presentation context without a transfer syntax",
         rq(kContext + itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x30, "1.2.840.10008.1.1")) +
            userInfo(""))},
        {"a transfer syntax past its context",
         rq(kContext + itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x40, "1.2", 40)) + userInfo(""))},
        {"a maximum length of 2 bytes", rq(kContext + kPresentation + itemOf(0x50, itemOf(0x51, "ab")))},
        {"a role UID past its sub-item", rq(kContext + kPresentation + userInfo(itemOf(0x54, u16(40) + "1.2\x01\x00")))},
        {"an extended negotiation UID past its sub-item",
         rq(kContext + kPresentation + userInfo(itemOf(0x56, u16(40) + "1.2")))},
        {"a user identity whose fields do not add up",
         rq(kContext + kPresentation + userInfo(itemOf(0x58, std::string("\x01\x00", 2) + u16(16) + "user" + u16(0))))},
        // What an A-ASSOCIATE-RQ does not hold, or not in that shape.
        {"an A-ASSOCIATE-AC's presentation context alone",
         rq(kContext + itemOf(0x21, std::string("\x01\x00\x03\x00", 4)) + userInfo(""))},
        {"an A-ASSOCIATE-AC's presentation context beside a good one",
         rq(kContext + kPresentation + itemOf(0x21, std::string("\x03\x00\x03\x00", 4)) + userInfo(""))},
        {"an A-ASSOCIATE-AC's presentation context with a transfer syntax",
         rq(kContext + itemOf(0x21, std::string("\x01\x00\x00\x00", 4) + itemOf(0x40, "1.2.840.10008.1.2")) +
            userInfo(""))},
        {"an item of a type no PDU uses", rq(kContext + kPresentation + userInfo("") + itemOf(0x77, "unknown"))},
        {"a sub-item as an item", rq(kContext + itemOf(0x40, "1.2.840.10008.1.2") + kPresentation + userInfo(""))},
        {"no application context", rq(kPresentation + userInfo(""))},
        {"two application contexts", rq(kContext + kContext + kPresentation + userInfo(""))},
        {"no presentation context", rq(kContext + userInfo(""))},
        {"no user information", rq(kContext + kPresentation)},
        {"two user informations", rq(kContext + kPresentation + userInfo("") + userInfo(""))},
        {"a presentation context without an abstract syntax",
         rq(kContext + itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x40, "1.2.840.10008.1.2")) +
            userInfo(""))},
        {"a presentation context with two abstract syntaxes",
         rq(kContext +
            itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x30, "1.2.840.10008.1.1") +
                             itemOf(0x30, "1.2.840.10008.1.1") + itemOf(0x40, "1.2.840.10008.1.2")) +
            userInfo(""))},
        {"a presentation context holding another sub-item",
         rq(kContext +
            itemOf(0x20, std::string("\x01\x00\x00\x00", 4) + itemOf(0x30, "1.2.840.10008.1.1") +
                             itemOf(0x40, "1.2.840.10008.1.2") + kMaxLength) +
            userInfo(""))},
        {"two user identities",
         rq(kContext + kPresentation +
            userInfo(itemOf(0x58, std::string("\x01\x00", 2) + u16(1) + "a" + u16(0)) +
                     itemOf(0x58, std::string("\x01\x00", 2) + u16(1) + "b" + u16(0))))},
        {"a user identity answer", rq(kContext + kPresentation + userInfo(itemOf(0x59, u16(2) + "ok")))},
        {"a secondary field beside a username alone",
         rq(kContext + kPresentation + userInfo(itemOf(0x58, std::string("\x01\x00", 2) + u16(4) + "user" + u16(4) + "more")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text matched is common to all refusals and does not tell which rule applied. A new
        // case should therefore be well formed apart from the one thing it is about, or it may
        // pass for another reason.
        EXPECT_THAT(edge::dicom::checkAssociateRQ(c.pdu),
                    HasError(quarn::error::Code::InvalidRequest, ::testing::HasSubstr("ill-formed association request")));
    }
}

TEST(AssociateRequestTest, ThePduSizeIsItsHeaderAndItsDeclaredLength) {
    // 0x03E8 is 1000, and the 6 bytes of the header make it 1006.
    const unsigned char header[6] = {0x01, 0x00, 0x00, 0x00, 0x03, 0xE8};
    EXPECT_EQ(edge::dicom::pduSize(std::span<const unsigned char, 6>(header)), 1006u);
    // The largest length plus 6 is 4294967301, which needs more than 32 bits; a 32-bit sum would
    // wrap round to 5.
    const unsigned char largest[6] = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(edge::dicom::pduSize(std::span<const unsigned char, 6>(largest)), std::uint64_t{6} + 0xFFFFFFFFu);
}

} // namespace associate_request_test
