#pragma once
// Data sets made at random for the search of loads that cost the toolkit more
// memory or time than their bytes: nesting, items of defined and undefined
// length, private blocks under creators of any length with many elements each,
// elements out of order and repeated, long values, encapsulated pixel data, in
// Implicit and Explicit VR Little Endian and deflated. A data set is a tree of
// runs of like elements, so that a million elements take a few runs to hold;
// it is encoded as bytes followed by runs of zeros, so that a long value of a
// deflated data set costs the deflate nothing to hold.
//
//     std::mt19937 rng(std::seed_seq{seed, index});
//     const RandomDataSet d = makeRandomDataSet(rng, RandomLimits{});
//     const ZeroRuns bytes = encode(d);
//     const std::string wire = d.deflated ? deflateRuns(bytes.runs()) : bytes.flat();

#include "libquarncom/test/support/nested.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarncom::test {

/// Bytes, each stretch followed by a count of zero bytes.
class ZeroRuns {
public:
    void add(std::string_view bytes) {
        if (runs_.empty() || runs_.back().second != 0) runs_.emplace_back();
        runs_.back().first.append(bytes);
        size_ += bytes.size();
    }
    void zeros(std::uint64_t n) {
        if (n == 0) return;
        if (runs_.empty()) runs_.emplace_back();
        runs_.back().second += n;
        size_ += n;
    }
    std::uint64_t size() const { return size_; }
    const std::vector<std::pair<std::string, std::uint64_t>>& runs() const { return runs_; }
    /// All of it, the zeros written out.
    std::string flat() const {
        std::string out;
        out.reserve(static_cast<std::size_t>(size_));
        for (const auto& [bytes, zeros] : runs_) out.append(bytes).append(static_cast<std::size_t>(zeros), '\0');
        return out;
    }

private:
    std::vector<std::pair<std::string, std::uint64_t>> runs_;
    std::uint64_t size_ = 0;
};

struct ElementRun;

/// `count` like items of one sequence.
struct ItemRun {
    std::vector<ElementRun> elements{};
    std::size_t count = 1;
    bool undefinedLength = true;
};

/// `count` like elements of one data set or item: tags (group, element + i *
/// step), step 0 the same tag repeated. Each holds its value (`value` then
/// `zeros` zero bytes), or is a sequence of `items` (VR SQ, or UN of undefined
/// length whose items are Implicit VR), or encapsulated pixel data of
/// `fragments` fragments of `fragmentBytes` bytes.
struct ElementRun {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    std::size_t count = 1;
    int step = 1;
    /// The VR written in Explicit VR.
    std::string vr = "LO";
    std::string value{};
    std::uint64_t zeros = 0;
    bool sequence = false;
    bool undefinedLength = false;
    std::vector<ItemRun> items{};
    std::size_t fragments = 0;
    std::uint32_t fragmentBytes = 0;

    std::uint16_t elementAt(std::size_t i) const {
        return static_cast<std::uint16_t>(element + static_cast<long>(i) * step);
    }
};

struct RandomDataSet {
    bool implicit = false;
    bool deflated = false;
    std::vector<ElementRun> elements{};

    /// The transfer syntax of its encoding.
    E_TransferSyntax syntax() const {
        return implicit ? EXS_LittleEndianImplicit
                        : deflated ? EXS_DeflatedLittleEndianExplicit : EXS_LittleEndianExplicit;
    }
    const char* syntaxUid() const {
        return implicit ? "1.2.840.10008.1.2" : deflated ? "1.2.840.10008.1.2.1.99" : "1.2.840.10008.1.2.1";
    }
};

/// How large a random data set may grow: its bytes other than long values'
/// zeros, those zeros, its elements (items and fragments counted as elements),
/// and the bytes the toolkit copies of creators into the elements of their
/// blocks.
struct RandomLimits {
    std::uint64_t bytes = 24u << 20;
    std::uint64_t zeros = 48u << 20;
    std::uint64_t elements = 800000;
    std::uint64_t creatorCopies = 320u << 20;
};

namespace internal {

inline bool longLength(const std::string& vr) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::any_of(std::begin(kLong), std::end(kLong), [&](const char* v) { return vr == v; });
}

inline std::uint64_t headerBytes(const ElementRun& e, bool implicit) {
    if (implicit) return 8;
    return e.fragments > 0 || longLength(e.vr) ? 12 : 8;
}

/// Whether the items of `e` are encoded in Implicit VR.
inline bool itemsImplicit(const ElementRun& e, bool implicit) { return implicit || e.vr == "UN"; }

inline std::uint64_t itemBytes(const ItemRun& item, bool implicit);

/// The bytes of one element of `e`.
inline std::uint64_t elementBytes(const ElementRun& e, bool implicit) {
    std::uint64_t n = headerBytes(e, implicit);
    if (e.fragments > 0) return n + 8 + e.fragments * (8 + std::uint64_t{e.fragmentBytes}) + 8;
    if (!e.sequence) return n + e.value.size() + e.zeros;
    for (const ItemRun& item : e.items) n += item.count * itemBytes(item, itemsImplicit(e, implicit));
    return n + (e.undefinedLength ? 8 : 0);
}

inline std::uint64_t levelBytes(const std::vector<ElementRun>& level, bool implicit) {
    std::uint64_t n = 0;
    for (const ElementRun& e : level) n += e.count * elementBytes(e, implicit);
    return n;
}

inline std::uint64_t itemBytes(const ItemRun& item, bool implicit) {
    return 8 + levelBytes(item.elements, implicit) + (item.undefinedLength ? 8 : 0);
}

inline std::string header32(std::uint16_t group, std::uint16_t element, const std::string& vr, std::uint32_t length,
                            bool implicit) {
    std::string out;
    put16(out, group, false);
    put16(out, element, false);
    if (implicit) {
        put32(out, length, false);
    } else if (longLength(vr)) {
        out += vr;
        put16(out, 0, false);
        put32(out, length, false);
    } else {
        out += vr;
        put16(out, static_cast<std::uint16_t>(length), false);
    }
    return out;
}

inline void encodeLevel(const std::vector<ElementRun>& level, bool implicit, bool sorted, ZeroRuns& out);

inline void encodeElement(const ElementRun& e, std::size_t i, bool implicit, bool sorted, ZeroRuns& out) {
    const std::uint16_t element = e.elementAt(i);
    if (e.fragments > 0) {
        out.add(header32(e.group, element, "OB", 0xFFFFFFFF, implicit));
        out.add(itemTag(0xE000, 0, false));
        const std::string fragment = itemTag(0xE000, e.fragmentBytes, false) + std::string(e.fragmentBytes, 'p');
        for (std::size_t f = 0; f < e.fragments; ++f) out.add(fragment);
        out.add(itemTag(0xE0DD, 0, false));
        return;
    }
    if (!e.sequence) {
        out.add(header32(e.group, element, e.vr, static_cast<std::uint32_t>(e.value.size() + e.zeros), implicit));
        out.add(e.value);
        out.zeros(e.zeros);
        return;
    }
    const std::uint64_t length = elementBytes(e, implicit) - headerBytes(e, implicit);
    out.add(header32(e.group, element, e.vr, e.undefinedLength ? 0xFFFFFFFF : static_cast<std::uint32_t>(length),
                     implicit));
    const bool inner = itemsImplicit(e, implicit);
    for (const ItemRun& item : e.items) {
        const std::uint64_t itemLength = itemBytes(item, inner) - 8 - (item.undefinedLength ? 8 : 0);
        for (std::size_t k = 0; k < item.count; ++k) {
            out.add(itemTag(0xE000, item.undefinedLength ? 0xFFFFFFFF : static_cast<std::uint32_t>(itemLength),
                            false));
            encodeLevel(item.elements, inner, sorted, out);
            if (item.undefinedLength) out.add(itemTag(0xE00D, 0, false));
        }
    }
    if (e.undefinedLength) out.add(itemTag(0xE0DD, 0, false));
}

inline void encodeLevel(const std::vector<ElementRun>& level, bool implicit, bool sorted, ZeroRuns& out) {
    if (!sorted) {
        for (const ElementRun& e : level)
            for (std::size_t i = 0; i < e.count; ++i) encodeElement(e, i, implicit, sorted, out);
        return;
    }
    // Every element of the level by its tag; the same tag keeps its order.
    struct Entry {
        std::uint32_t tag;
        std::uint32_t run;
        std::size_t index;
    };
    std::vector<Entry> entries;
    for (std::size_t r = 0; r < level.size(); ++r)
        for (std::size_t i = 0; i < level[r].count; ++i)
            entries.push_back({std::uint32_t{level[r].group} << 16 | level[r].elementAt(i),
                               static_cast<std::uint32_t>(r), i});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    for (const Entry& entry : entries) encodeElement(level[entry.run], entry.index, implicit, sorted, out);
}

} // namespace internal

/// The data set's bytes as the runs hold them; `sorted`: the elements of every
/// data set and item in ascending order of their tags instead (the same
/// elements, the same bytes in all).
inline ZeroRuns encode(const RandomDataSet& d, bool sorted = false) {
    ZeroRuns out;
    internal::encodeLevel(d.elements, d.implicit, sorted, out);
    return out;
}

/// The elements of the data set, items and fragments counted as elements.
inline std::uint64_t elementCount(const std::vector<ElementRun>& level) {
    std::uint64_t n = 0;
    for (const ElementRun& e : level) {
        std::uint64_t one = 1 + e.fragments;
        for (const ItemRun& item : e.items) one += item.count * (1 + elementCount(item.elements));
        n += e.count * one;
    }
    return n;
}

/// The bytes of private creators' names that the toolkit copies into the
/// elements of their blocks in `level` and its items: the first creator of a
/// block is its creator, and each element after it holds a copy.
inline std::uint64_t creatorCopies(const std::vector<ElementRun>& level) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> creators;
    std::uint64_t copies = 0;
    for (const ElementRun& e : level) {
        for (const ItemRun& item : e.items) copies += e.count * item.count * creatorCopies(item.elements);
        if ((e.group & 1) == 0) continue;
        if (e.element >= 0x10 && e.element <= 0xFF && e.count == 1 && !e.sequence) {
            const std::uint32_t key = std::uint32_t{e.group} << 16 | e.element;
            if (std::none_of(creators.begin(), creators.end(), [&](const auto& c) { return c.first == key; }))
                creators.emplace_back(key, e.value.size());
            continue;
        }
        if (e.element < 0x1000) continue;
        const std::uint32_t key = std::uint32_t{e.group} << 16 | (e.element >> 8);
        const auto found =
            std::find_if(creators.begin(), creators.end(), [&](const auto& c) { return c.first == key; });
        // Every element of the block holds its own copy, with its terminating zero.
        if (found != creators.end() && found->second > 0) copies += e.count * (found->second + 1);
    }
    return copies;
}

namespace internal {

/// Makes the data sets and items of a random data set, section by section, within
/// what is left of its limits.
class RandomMaker {
public:
    RandomMaker(std::mt19937& rng, const RandomLimits& limits, bool implicit)
        : rng_(rng), left_(limits), implicit_(implicit) {}

    /// A data set or item at nesting `depth` of `sections` sections, each of one kind
    /// at random in a group of its own (odd groups from 0009 on, sequences in
    /// 0008, so that a sequence after them comes out of order); `times`: how
    /// many like it the data set holds (its items' counts multiplied).
    std::vector<ElementRun> level(std::size_t depth, std::size_t sections, std::uint64_t times) {
        std::vector<ElementRun> out;
        std::uint16_t group = 0x0009;
        std::uint16_t sequenceTag = 0;
        if (pick(6) == 0) out.push_back(high()); // one element above all others first
        for (std::size_t p = 0; p < sections; ++p) {
            const unsigned kind = pick(100);
            if (kind < 25) {
                group = plain(out, group, times);
            } else if (kind < 50) {
                privateBlocks(out, group, times);
            } else if (kind < 62) {
                outOfOrder(out, group, times);
            } else if (kind < 82 && depth < 3) {
                sequence(out, depth, sequenceTag++, times);
            } else if (kind < 92) {
                longValue(out, group, times);
            } else if (depth == 0) {
                pixels(out, times);
            } else {
                group = plain(out, group, times);
            }
            group = static_cast<std::uint16_t>(group + 2);
        }
        return out;
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    /// 1 to `most`, each power of two about as likely as the next.
    std::uint64_t logPick(std::uint64_t most) {
        const double top = std::log2(static_cast<double>(std::max<std::uint64_t>(most, 1)));
        const double x = std::uniform_real_distribution<double>(0, top)(rng_);
        return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::exp2(x)), 1, most);
    }

    template <typename T>
    const T& oneOf(const std::vector<T>& choices) {
        return choices[pick(static_cast<unsigned>(choices.size()))];
    }

    /// How many of `count` elements of `bytes` each (`times` over) fit what is left.
    std::size_t fit(std::uint64_t count, std::uint64_t bytes, std::uint64_t times) {
        const std::uint64_t byBytes = left_.bytes / std::max<std::uint64_t>(bytes * times, 1);
        const std::uint64_t byElements = left_.elements / std::max<std::uint64_t>(times, 1);
        const auto n = static_cast<std::size_t>(std::min({count, byBytes, byElements}));
        left_.bytes -= n * bytes * times;
        left_.elements -= n * times;
        return n;
    }

    std::string valueOf(std::size_t length) { return std::string(length + (length % 2), 'v'); }

    std::string plainVr() { return oneOf<std::string>({"LO", "OB", "UN", "UT", "SH", "CS"}); }

    ElementRun high() {
        ElementRun e{.group = 0x7FDF, .element = 0xFF00, .vr = "LO", .value = valueOf(8)};
        fit(1, 16, 1);
        return e;
    }

    /// Ascending elements of one VR and length, 0xF000 a group from `group` on,
    /// up to four groups: where `group` goes on after them.
    std::uint16_t plain(std::vector<ElementRun>& out, std::uint16_t group, std::uint64_t times) {
        const std::size_t length = oneOf<std::size_t>({0, 2, 8, 8, 64, 1000, 5000});
        std::size_t n = fit(logPick(4 * 0xF000), length + 12, times);
        const std::string vr = plainVr();
        for (; n > 0; group = static_cast<std::uint16_t>(group + 2)) {
            const std::size_t inGroup = std::min<std::size_t>(n, 0xF000);
            out.push_back({.group = group, .element = 0x1000, .count = inGroup, .vr = vr, .value = valueOf(length)});
            n -= inGroup;
        }
        return group;
    }

    /// Creators of one to three blocks of `group`, each followed by its
    /// elements (or, now and then, elements that come before their creator).
    void privateBlocks(std::vector<ElementRun>& out, std::uint16_t group, std::uint64_t times) {
        const std::size_t blocks = 1 + pick(3);
        const std::size_t length =
            oneOf<std::size_t>({6, 16, 64, 64, 200, 600, 4096, 65536, 1u << 20, 5u << 20});
        const bool before = pick(8) == 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto block = static_cast<std::uint16_t>(0x10 + b);
            if (fit(1, length + 12, times) == 0) return;
            std::string name;
            for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('A' + i % 26);
            ElementRun creator{.group = group,
                               .element = block,
                               .vr = length > 0xFFFE ? "UT" : "LO",
                               .value = name + std::string(name.size() % 2, ' ')};
            const std::size_t valueLength = oneOf<std::size_t>({0, 2, 8, 32});
            const std::uint64_t copy = (length + 1) * times;
            // Long creators with many elements as often as with few.
            std::uint64_t count = length >= 4096 ? 1 + pick(256) : logPick(256);
            count = std::min<std::uint64_t>(count, left_.creatorCopies / std::max<std::uint64_t>(copy, 1));
            const std::size_t n = fit(count, valueLength + 12, times);
            left_.creatorCopies -= n * copy;
            ElementRun elements{.group = group,
                                .element = static_cast<std::uint16_t>(block << 8),
                                .count = n,
                                .vr = oneOf<std::string>({"LO", "OB", "UN", "SH"}),
                                .value = valueOf(valueLength)};
            if (before && n > 0) out.push_back(elements);
            out.push_back(std::move(creator));
            if (!before && n > 0) out.push_back(std::move(elements));
        }
    }

    /// Descending tags, one tag repeated, or a run below the elements before it.
    void outOfOrder(std::vector<ElementRun>& out, std::uint16_t group, std::uint64_t times) {
        const std::size_t length = oneOf<std::size_t>({0, 2, 8});
        switch (pick(3)) {
        case 0: {
            const std::size_t n = fit(logPick(2000), length + 12, times);
            if (n > 0)
                out.push_back({.group = group,
                               .element = static_cast<std::uint16_t>(0x1000 + n - 1),
                               .count = n,
                               .step = -1,
                               .vr = plainVr(),
                               .value = valueOf(length)});
            return;
        }
        case 1: {
            const std::size_t n = fit(logPick(200000), length + 12, times);
            if (n > 0)
                out.push_back({.group = group,
                               .element = 0x1000,
                               .count = n,
                               .step = 0,
                               .vr = plainVr(),
                               .value = valueOf(length)});
            return;
        }
        default: {
            const std::size_t n = fit(logPick(0xEFFF), length + 12, times);
            if (n > 0)
                out.push_back({.group = 0x0007,
                               .element = 0x1000,
                               .count = n,
                               .vr = plainVr(),
                               .value = valueOf(length)});
        }
        }
    }

    /// A sequence of items of one to three kinds, or a chain of sequences nested
    /// up to 130 deep around them.
    void sequence(std::vector<ElementRun>& out, std::size_t depth, std::uint16_t index, std::uint64_t times) {
        static const std::uint16_t kSequences[] = {0x1110, 0x1115, 0x1120, 0x1140, 0x1199, 0x1250};
        const bool unknown = !implicit_ && pick(4) == 0; // UN of undefined length
        ElementRun e{.group = 0x0008,
                     .element = kSequences[index % 6],
                     .vr = unknown ? "UN" : "SQ",
                     .sequence = true,
                     .undefinedLength = unknown || pick(2) == 0};
        if (fit(1, 20, times) == 0) return;
        std::size_t chain = pick(4) == 0 ? static_cast<std::size_t>(logPick(130)) : 0;
        chain = fit(2 * chain, 20, times) / 2; // a sequence and its item a level
        const std::uint64_t items = logPick(chain > 0 ? 4 : 20000);
        const bool undefinedItems = pick(2) == 0;
        ItemRun item{.count = static_cast<std::size_t>(items), .undefinedLength = undefinedItems};
        const std::uint64_t inside = times * items;
        if (fit(1, 16, inside) == 0) return;
        item.elements = level(depth + 1 + chain, 1 + pick(3), inside);
        // The chain: each level one item holding the next sequence.
        for (std::size_t c = 0; c < chain; ++c) {
            ElementRun link{.group = 0x0008,
                            .element = 0x1115,
                            .vr = "SQ",
                            .sequence = true,
                            .undefinedLength = undefinedItems,
                            .items = {std::move(item)}};
            item = ItemRun{.elements = {std::move(link)}, .undefinedLength = undefinedItems};
        }
        e.items.push_back(std::move(item));
        out.push_back(std::move(e));
    }

    /// One long value, of zeros.
    void longValue(std::vector<ElementRun>& out, std::uint16_t group, std::uint64_t times) {
        const std::uint64_t length = (logPick(left_.zeros / std::max<std::uint64_t>(times, 1) + 1) + 1) & ~1ull;
        if (length * times > left_.zeros || fit(1, 12, times) == 0) return;
        left_.zeros -= length * times;
        out.push_back(
            {.group = group, .element = 0x1000, .vr = oneOf<std::string>({"OB", "UT", "UN"}), .zeros = length});
    }

    /// Encapsulated pixel data (its tag at the end of the data set's tags).
    void pixels(std::vector<ElementRun>& out, std::uint64_t times) {
        const std::uint32_t bytes = oneOf<std::uint32_t>({0, 2, 16, 5000});
        const std::size_t n = fit(logPick(200000), bytes + 8, times);
        if (n == 0) return;
        out.push_back({.group = 0x7FE0, .element = 0x0010, .vr = "OB", .fragments = n, .fragmentBytes = bytes});
    }

    std::mt19937& rng_;
    /// What the making of the data set may still spend.
    RandomLimits left_;
    bool implicit_;
};

} // namespace internal

/// A data set of one to six sections at random, within `limits`: in Implicit VR,
/// Explicit VR or Deflated Explicit VR Little Endian.
inline RandomDataSet makeRandomDataSet(std::mt19937& rng, const RandomLimits& limits) {
    RandomDataSet d;
    const unsigned syntax = std::uniform_int_distribution<unsigned>(0, 2)(rng);
    d.implicit = syntax == 0;
    d.deflated = syntax == 2;
    internal::RandomMaker maker(rng, limits, d.implicit);
    const std::size_t sections = 1 + std::uniform_int_distribution<std::size_t>(0, 5)(rng);
    d.elements = maker.level(0, sections, 1);
    // Its identity first, as every instance has.
    d.elements.insert(d.elements.begin(),
                      {ElementRun{.group = 0x0008, .element = 0x0016, .vr = "UI", .value = "1.2.840.10008.5.1.4.1.1.7"},
                       ElementRun{.group = 0x0008, .element = 0x0018, .vr = "UI", .value = "1.2.3.4.5.6.7.8"}});
    d.elements[0].value.push_back('\0');
    return d;
}

namespace internal {

inline void describeLevel(const std::vector<ElementRun>& level, std::ostream& out) {
    out << "{";
    for (std::size_t r = 0; r < level.size(); ++r) {
        const ElementRun& e = level[r];
        if (r > 0) out << ", ";
        char tag[16];
        std::snprintf(tag, sizeof tag, "(%04X,%04X)", e.group, e.element);
        out << tag;
        if (e.count != 1) out << " x" << e.count << (e.step == 1 ? "" : e.step == 0 ? " same tag" : " descending");
        out << " " << (e.fragments > 0 ? "pixel data" : e.vr.c_str());
        if (e.fragments > 0) out << " " << e.fragments << " fragments of " << e.fragmentBytes;
        if (!e.sequence && e.fragments == 0) out << " " << e.value.size() + e.zeros << " bytes";
        if (e.sequence) {
            out << (e.undefinedLength ? " undefined" : " defined");
            for (const ItemRun& item : e.items) {
                out << " [" << item.count << " items" << (item.undefinedLength ? " undefined " : " defined ");
                describeLevel(item.elements, out);
                out << "]";
            }
        }
    }
    out << "}";
}

} // namespace internal

/// The data set's shape in a line: its syntax and every run.
inline std::string describe(const RandomDataSet& d) {
    std::ostringstream out;
    out << d.syntaxUid() << " ";
    internal::describeLevel(d.elements, out);
    return out.str();
}

} // namespace quarncom::test
