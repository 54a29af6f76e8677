#pragma once
// Data sets whose sequences nest as deep as a test asks, written byte by byte:
// the toolkit cannot make them (its writer recurses as its reader does).
//
//     const std::string file = quarncom::test::nestedFile({.levels = 8000});
//     quarn::file::writeFileAtomic(path, file);

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarncom::test {

/// How the data set is encoded.
enum class Encoding { ImplicitLittle, ExplicitLittle, ExplicitBig };

/// What kind of element each level is, in explicit VR (implicit VR has the
/// dictionary's SQ). Unknown: the outermost level is UN of undefined length,
/// whose items the toolkit reads as implicit VR little endian, so the levels
/// inside it are implicit VR. Document: OB of undefined length outside pixel
/// data, which the toolkit reads as a sequence.
enum class Kind { Sequence, Unknown, Document };

struct Nesting {
    /// Sequences, one inside the next's only item; 0 for none.
    std::size_t levels = 0;
    Encoding encoding = Encoding::ExplicitLittle;
    /// Undefined lengths with delimiters, or defined lengths.
    bool undefinedLengths = true;
    Kind kind = Kind::Sequence;
    /// The tag of each level (Kind::Document has (0042,0011)).
    std::uint16_t group = 0x0008;
    std::uint16_t element = 0x1115;
    std::string sopClass = "1.2.840.10008.5.1.4.1.1.7";
    std::string sopInstance = "1.2.826.0.1.3680043.9.7433.99.1";
    /// The tag of the element in the innermost item (a Study Description by default).
    std::uint16_t innermostGroup = 0x0008;
    std::uint16_t innermostElement = 0x1030;
};

namespace internal {

inline void put16(std::string& out, std::uint16_t v, bool big) {
    const char high = static_cast<char>(v >> 8), low = static_cast<char>(v & 0xFF);
    const char bytes[2] = {big ? high : low, big ? low : high};
    out.append(bytes, 2);
}

inline void put32(std::string& out, std::uint32_t v, bool big) {
    put16(out, static_cast<std::uint16_t>(big ? v >> 16 : v & 0xFFFF), big);
    put16(out, static_cast<std::uint16_t>(big ? v & 0xFFFF : v >> 16), big);
}

/// One element with a value: explicit VR with a 2-byte length, or implicit VR.
inline std::string element(std::uint16_t group, std::uint16_t elem, const char* vr, std::string value, bool implicit,
                           bool big) {
    if (value.size() % 2 != 0) value.push_back('\0');
    std::string out;
    put16(out, group, big);
    put16(out, elem, big);
    if (implicit) {
        put32(out, static_cast<std::uint32_t>(value.size()), big);
    } else {
        out += vr;
        put16(out, static_cast<std::uint16_t>(value.size()), big);
    }
    return out + value;
}

/// The header of a sequence-like element of `length` (0xFFFFFFFF undefined).
inline std::string containerHeader(const Nesting& n, bool implicit, bool big, bool outermost, std::uint32_t length) {
    std::string out;
    if (implicit) {
        put16(out, n.group, big);
        put16(out, n.element, big);
        put32(out, length, big);
        return out;
    }
    const char* vr = "SQ";
    std::uint16_t group = n.group, elem = n.element;
    if (n.kind == Kind::Unknown && outermost) vr = "UN";
    if (n.kind == Kind::Document) group = 0x0042, elem = 0x0011, vr = "OB";
    put16(out, group, big);
    put16(out, elem, big);
    out += vr;
    put16(out, 0, big);
    put32(out, length, big);
    return out;
}

inline std::string itemTag(std::uint16_t elem, std::uint32_t length, bool big) {
    std::string out;
    put16(out, 0xFFFE, big);
    put16(out, elem, big);
    put32(out, length, big);
    return out;
}

} // namespace internal

/// The nested levels alone: one element whose only item holds the next, the
/// innermost item one LO element (a Study Description unless `n` says otherwise).
inline std::string nestedLevels(const Nesting& n) {
    using namespace internal;
    const bool big = n.encoding == Encoding::ExplicitBig;
    const bool implicit = n.encoding == Encoding::ImplicitLittle;
    std::string out;
    if (n.levels == 0) return out;
    // Inside an outermost UN everything is implicit VR little endian.
    const auto levelImplicit = [&](std::size_t level) {
        return implicit || (n.kind == Kind::Unknown && level > 0);
    };
    const auto levelBig = [&](std::size_t level) { return big && !(n.kind == Kind::Unknown && level > 0); };
    const std::size_t inner = n.levels - 1;
    const std::string innermost = element(n.innermostGroup, n.innermostElement, "LO", "innermost",
                                          levelImplicit(inner + 1), levelBig(inner + 1));
    if (n.undefinedLengths) {
        std::string head, tail;
        for (std::size_t level = 0; level < n.levels; ++level) {
            const bool itemBig = levelBig(level + 1);
            head += containerHeader(n, levelImplicit(level), levelBig(level), level == 0, 0xFFFFFFFFu);
            head += itemTag(0xE000, 0xFFFFFFFFu, itemBig);
        }
        for (std::size_t level = n.levels; level-- > 0;) {
            const bool itemBig = levelBig(level + 1);
            tail += itemTag(0xE00D, 0, itemBig);
            tail += itemTag(0xE0DD, 0, itemBig);
        }
        return out + head + innermost + tail;
    }
    // Defined lengths: every header comes first, its length counted from inside.
    std::vector<std::uint32_t> itemLengths(n.levels);
    std::uint32_t inside = static_cast<std::uint32_t>(innermost.size());
    for (std::size_t level = n.levels; level-- > 0;) {
        itemLengths[level] = inside;
        const std::uint32_t sequence = 8 + inside;
        inside = static_cast<std::uint32_t>(
                     containerHeader(n, levelImplicit(level), levelBig(level), level == 0, 0).size()) +
                 sequence;
    }
    std::string head;
    for (std::size_t level = 0; level < n.levels; ++level) {
        head += containerHeader(n, levelImplicit(level), levelBig(level), level == 0, 8 + itemLengths[level]);
        head += itemTag(0xE000, itemLengths[level], levelBig(level + 1));
    }
    return out + head + innermost;
}

/// The data set: SOP Class and Instance UID, then the nested levels.
inline std::string nestedDataSet(const Nesting& n) {
    const bool big = n.encoding == Encoding::ExplicitBig;
    const bool implicit = n.encoding == Encoding::ImplicitLittle;
    return internal::element(0x0008, 0x0016, "UI", n.sopClass, implicit, big) +
           internal::element(0x0008, 0x0018, "UI", n.sopInstance, implicit, big) + nestedLevels(n);
}

/// The transfer syntax UID of an encoding.
inline std::string syntaxOf(Encoding e) {
    switch (e) {
    case Encoding::ImplicitLittle:
        return "1.2.840.10008.1.2";
    case Encoding::ExplicitLittle:
        return "1.2.840.10008.1.2.1";
    case Encoding::ExplicitBig:
        break;
    }
    return "1.2.840.10008.1.2.2";
}

/// A file meta header (with its preamble) for an instance in `syntax`; `extra`
/// goes at its end, counted in its group length. The header is explicit VR
/// little endian, as it should be, or implicit VR when `implicit` (the toolkit
/// reads both); `extra` must be in the same encoding.
inline std::string metaHeader(const Nesting& n, const std::string& syntax, const std::string& extra = {},
                              bool implicit = false) {
    using namespace internal;
    std::string body; // (0002,0001), OB with its 4-byte length in explicit VR
    put16(body, 0x0002, false);
    put16(body, 0x0001, false);
    if (!implicit) {
        body += "OB";
        put16(body, 0, false);
    }
    put32(body, 2, false);
    body += std::string("\0\1", 2);
    body += element(0x0002, 0x0002, "UI", n.sopClass, implicit, false) +
            element(0x0002, 0x0003, "UI", n.sopInstance, implicit, false) +
            element(0x0002, 0x0010, "UI", syntax, implicit, false) +
            element(0x0002, 0x0012, "UI", "1.2.826.0.1.3680043.9.7433.1.1", implicit, false) + extra;
    std::string length;
    put32(length, static_cast<std::uint32_t>(body.size()), false);
    return std::string(128, '\0') + "DICM" + element(0x0002, 0x0000, "UL", length, implicit, false) + body;
}

/// A whole file: preamble, meta header naming the encoding, data set.
inline std::string nestedFile(const Nesting& n) { return metaHeader(n, syntaxOf(n.encoding)) + nestedDataSet(n); }

} // namespace quarncom::test
