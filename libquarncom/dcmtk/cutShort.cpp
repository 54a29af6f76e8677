/*
 * Finds where a DICOM file ends before the data its element headers declare, by stepping from
 * header to header without looking at the values. findCutShortValue takes the file's size once and
 * gives it to a Walk, whose run follows the meta header first and then the dataset, from the
 * position where the meta walk stopped. Open sequences and items are kept on a stack of Containers
 * instead of recursing. All bytes come through one HeaderReader; an IO failure is kept in failed_
 * and error_, which run must check after each stage, because the walks return an empty result for
 * it.
 */
#include "libquarncom/dcmtk/cutShort.h"

#include "quarnLib/error/Error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/string/format.h"

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quarncom {

namespace {

constexpr std::uint32_t undefinedLength = 0xFFFFFFFFu;
// An end that no position reaches: a container with this value is closed by its delimiter, not by
// position.
constexpr std::uint64_t openEnd = ~std::uint64_t{0};
// Items and delimiters share this group and carry no VR even in explicit syntaxes, so the dataset
// walk must recognise them before it tries to read one.
constexpr std::uint16_t itemGroup = 0xFFFE;
constexpr std::uint16_t itemElement = 0xE000;
constexpr std::uint16_t itemDelimiter = 0xE00D;
constexpr std::uint16_t sequenceDelimiter = 0xE0DD;
/// Sequences nested deeper than this end the walk without a finding (the toolkit
/// has read them already; the walk keeps its own memory small).
constexpr std::size_t deepestNesting = 256;

/// Reads small pieces of a file at given offsets through one buffer of its own.
class HeaderReader {
public:
    explicit HeaderReader(int fd) : fd_(fd) {}

    /// Copies `n` bytes (at most the buffer's size) at `offset` into `out`;
    /// false with errno 0 at the end of the file, or with the read's errno.
    bool read(std::uint64_t offset, unsigned char* out, std::size_t n) {
        // A miss refills the whole buffer from the asked offset, so headers that follow closely
        // need no further system call. After a read at 1000 in a large file, bytes 1000 to 17383
        // are held.
        if (offset < start_ || offset + n > start_ + filled_) {
            start_ = offset;
            filled_ = 0;
            while (filled_ < buffer_.size()) {
                const ssize_t got = ::pread(fd_, buffer_.data() + filled_, buffer_.size() - filled_,
                                            static_cast<off_t>(start_ + filled_));
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                // The end of the file is no failure here: what was read stays usable, and only a
                // request longer than that is refused below.
                if (got == 0) break;
                filled_ += static_cast<std::size_t>(got);
            }
            if (n > filled_) {
                // Clears an errno left by an earlier call, since readOk tells the end of the file
                // from a failure by this value alone.
                errno = 0;
                return false;
            }
        }
        std::memcpy(out, buffer_.data() + (offset - start_), n);
        return true;
    }

private:
    int fd_;
    std::array<unsigned char, 16384> buffer_{};
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

std::uint16_t u16(const unsigned char* p, bool bigEndian) {
    return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

// The bytes are widened to 32 bits first, so that shifting the top one by 24 cannot overflow a
// signed int. The bytes 10 00 00 00 give 16 in little endian and 0x10000000 in big endian.
std::uint32_t u32(const unsigned char* p, bool bigEndian) {
    const std::uint32_t a = p[0], b = p[1], c = p[2], d = p[3];
    return bigEndian ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
}

/// One open sequence or item on the way down.
struct Container {
    // Pixels is encapsulated pixel data: its fragments are stepped over and get no Container of
    // their own, unlike the items of a Sequence.
    enum class Kind { Sequence, Item, Pixels } kind;
    DcmTagKey tag;
    std::uint64_t offset; // of its header
    std::uint64_t header; // the header's size
    std::uint64_t end;    // openEnd for an undefined length
    bool implicit;        // how the elements inside are encoded
    bool bigEndian;
};

/// The walk over one file; `size` is the file's length.
class Walk {
public:
    Walk(int fd, std::uint64_t size) : reader_(fd), size_(size) {}

    /// The finding; an IO failure is returned as the system error.
    quarn::ErrorOr<std::optional<CutShortValue>> run(E_TransferSyntax syntax, bool metaOnly) {
        std::uint64_t pos = 0;
        unsigned char magic[4];
        // Without the magic at 128, pos stays 0 and the dataset is walked from the first byte of
        // the file.
        if (size_ >= 132 && readOk(128, magic, 4) && std::memcmp(magic, "DICM", 4) == 0) {
            pos = 132;
        } else if (failed_) {
            return readError();
        }
        if (pos != 0) {
            auto meta = walkMeta(pos);
            if (failed_) return readError();
            if (meta || metaOnly) return meta;
        } else if (metaOnly) {
            return std::optional<CutShortValue>();
        }
        // Positions inside a compressed dataset are not positions in the file, and without a known
        // syntax the headers cannot be decoded, so both cases end with no finding.
        const DcmXfer xfer(syntax);
        if (syntax == EXS_Unknown || xfer.getStreamCompression() != ESC_none)
            return std::optional<CutShortValue>();
        auto found = walkDataset(pos, xfer.isImplicitVR(), xfer.isBigEndian());
        if (failed_) return readError();
        return found;
    }

private:
    bool readOk(std::uint64_t offset, unsigned char* out, std::size_t n) {
        if (reader_.read(offset, out, n)) return true;
        // Keeps errno at once, before a later call can change it. A false result with failed_
        // still unset means only that the file ended.
        if (errno != 0) {
            failed_ = true;
            error_ = errno;
        }
        return false;
    }

    quarn::Error readError() const {
        return quarn::Error(quarn::error::systemCode(error_), "Failed to read the DICOM file's structure");
    }

    CutShortValue cut(DcmTagKey element, DcmTagKey topLevel, std::uint64_t length, std::uint64_t offset,
                      std::uint64_t headerSize) const {
        // When the header itself is incomplete nothing lies behind it, and the test keeps the
        // unsigned subtraction from wrapping. With a size of 112, an 8-byte header at 100 leaves 4
        // bytes.
        const std::uint64_t behind = offset + headerSize <= size_ ? size_ - offset - headerSize : 0;
        return CutShortValue{element, topLevel, length, behind, offset};
    }

    /// The meta header: explicit VR little endian elements of group 0002. `pos`
    /// moves to the first byte after it.
    std::optional<CutShortValue> walkMeta(std::uint64_t& pos) {
        unsigned char h[12];
        while (pos < size_) {
            if (size_ - pos < 2) return std::nullopt; // left to the dataset's walk
            // The first element of another group ends the meta header, with pos still at its start
            // for walkDataset.
            if (!readOk(pos, h, 2) || u16(h, false) != 0x0002) return std::nullopt;
            // Takes the longest header form in one read, or what is left of the file; the tests on
            // `have` below decide which fields were really filled.
            const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos, 12));
            if (!readOk(pos, h, have)) return std::nullopt;
            const DcmTagKey tag(u16(h, false), have >= 4 ? u16(h + 2, false) : 0);
            // A header cut off in the middle is reported with the header's own size as its length,
            // and 0 bytes available.
            if (have < 8) return cut(tag, tag, 8, pos, 8);
            const DcmVR vr(std::string(reinterpret_cast<const char*>(h + 4), 2).c_str());
            const bool longForm = vr.usesExtendedLengthEncoding();
            // The long form has two reserved bytes after the VR and then a 32-bit length; the
            // short form has a 16-bit length right after the VR.
            const std::uint64_t header = longForm ? 12 : 8;
            if (have < header) return cut(tag, tag, header, pos, header);
            const std::uint32_t length = longForm ? u32(h + 8, false) : u16(h + 6, false);
            if (length == undefinedLength) return std::nullopt; // not a meta header the walk follows
            // pos is 64 bits wide, so adding a 32-bit length cannot wrap in practice. With a size
            // of 200, a header at 190 and a length of 20, the end would be 218, and 2 bytes are
            // available.
            if (pos + header + length > size_) return cut(tag, tag, length, pos, header);
            pos += header + length;
        }
        return std::nullopt;
    }

    std::optional<CutShortValue> walkDataset(std::uint64_t pos, bool implicit, bool bigEndian) {
        std::vector<Container> open;
        DcmTagKey topLevel;
        unsigned char h[12];
        for (;;) {
            while (!open.empty() && open.back().end != openEnd && pos >= open.back().end) open.pop_back();
            if (pos >= size_) {
                // A container of undefined length still open: its delimiter is missing.
                for (const auto& c : open) {
                    // The stack runs from the outermost container inwards, so a sequence is
                    // reported before an open item inside it.
                    if (c.end == openEnd) return cut(c.tag, topLevel, undefinedLength, c.offset, c.header);
                }
                return std::nullopt;
            }
            // Items take an entry as well as sequences, so one level of nesting uses two.
            if (open.size() > deepestNesting) return std::nullopt;
            // Points into the vector, so it must not be used after a push or pop; the encoding is
            // copied into locals for that reason.
            const Container* inside = open.empty() ? nullptr : &open.back();
            const bool isImplicit = inside ? inside->implicit : implicit;
            const bool isBig = inside ? inside->bigEndian : bigEndian;

            const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos, 12));
            if (!readOk(pos, h, have)) return std::nullopt;
            const DcmTagKey tag(u16(h, isBig), have >= 4 ? u16(h + 2, isBig) : 0);
            // Changes only outside all containers, so a finding deep in a sequence still names the
            // dataset element that holds it.
            if (!inside) topLevel = tag;
            if (have < 8) return cut(tag, topLevel, 8, pos, 8);

            if (inside && inside->kind != Container::Kind::Item) {
                // A sequence holds items and ends with its delimiter; so does
                // encapsulated pixel data, whose items hold the fragments.
                if (tag.getGroup() != itemGroup) return std::nullopt;
                const std::uint32_t length = u32(h + 4, isBig);
                if (tag.getElement() == sequenceDelimiter) {
                    open.pop_back();
                    pos += 8;
                    continue;
                }
                if (tag.getElement() != itemElement) return std::nullopt;
                if (inside->kind == Container::Kind::Pixels) {
                    // Fragments must state their length; without one there is no way to step over
                    // them.
                    if (length == undefinedLength) return std::nullopt;
                    if (pos + 8 + length > size_) return cut(tag, topLevel, length, pos, 8);
                    pos += 8 + length;
                    continue;
                }
                if (length != undefinedLength && pos + 8 + length > size_) return cut(tag, topLevel, length, pos, 8);
                // Only the header is passed, so the item's elements are walked next. An item at
                // 200 with length 40 ends at 248.
                open.push_back({Container::Kind::Item, tag, pos, 8,
                                length == undefinedLength ? openEnd : pos + 8 + length, isImplicit, isBig});
                pos += 8;
                continue;
            }

            if (tag.getGroup() == itemGroup) {
                // The innermost container is an Item here, since the other kinds were handled
                // above. At the top level a delimiter closes nothing, and the walk ends.
                if (tag.getElement() == itemDelimiter && inside) {
                    open.pop_back();
                    pos += 8;
                    continue;
                }
                return std::nullopt;
            }

            std::uint64_t header = 8;
            std::uint32_t length = 0;
            DcmEVR evr = EVR_UNKNOWN;
            if (isImplicit) {
                length = u32(h + 4, isBig);
                // Implicit headers hold no VR, so the data dictionary decides whether the element
                // is a sequence to enter or a value to skip.
                evr = DcmTag(tag).getEVR();
            } else {
                const char text[3] = {static_cast<char>(h[4]), static_cast<char>(h[5]), '\0'};
                // Bytes that cannot be a VR mean the walk has lost the structure; any length read
                // from here on would be meaningless.
                if (text[0] < 'A' || text[0] > 'Z' || text[1] < 'A' || text[1] > 'Z') return std::nullopt;
                const DcmVR vr(text);
                if (!vr.isStandard()) return std::nullopt;
                evr = vr.getEVR();
                if (vr.usesExtendedLengthEncoding()) {
                    header = 12;
                    if (have < header) return cut(tag, topLevel, header, pos, header);
                    length = u32(h + 8, isBig);
                } else {
                    length = u16(h + 6, isBig);
                }
            }

            if (length == undefinedLength) {
                // Encapsulated pixel data (the toolkit reads any OB or OW of undefined
                // length so): fragments in items, then the sequence delimiter.
                if (!isImplicit && (evr == EVR_OB || evr == EVR_OW)) {
                    open.push_back({Container::Kind::Pixels, tag, pos, header, openEnd, isImplicit, isBig});
                } else {
                    // A sequence; the items of one marked UN are implicit VR little endian.
                    const bool unknown = !isImplicit && evr == EVR_UN;
                    open.push_back({Container::Kind::Sequence, tag, pos, header, openEnd, unknown || isImplicit,
                                    unknown ? false : isBig});
                }
                pos += header;
                continue;
            }
            // Tested before a sequence is entered, so a container with a defined end never ends
            // behind the file.
            if (pos + header + length > size_) return cut(tag, topLevel, length, pos, header);
            if (evr == EVR_SQ) {
                // An empty sequence gets an end equal to the new pos and is closed at the start of
                // the next round.
                open.push_back({Container::Kind::Sequence, tag, pos, header, pos + header + length, isImplicit, isBig});
                pos += header;
                continue;
            }
            pos += header + length;
        }
    }

    HeaderReader reader_;
    std::uint64_t size_;
    // Set by readOk and never reset, so run can still see it after a walk has returned.
    bool failed_ = false;
    int error_ = 0;
};

} // namespace

quarn::string::Str CutShortValue::describe() const {
    // No defined length can have this value, as it is the 32-bit mark for an undefined one.
    if (length == undefinedLength)
        return quarn::string::format("{} is not closed before the end of the file", element.toString().c_str());
    return quarn::string::format("{} declares {} bytes, the file holds {}", element.toString().c_str(), length,
                                 available);
}

namespace internal {

quarn::ErrorOr<std::optional<CutShortValue>> findCutShortValue(int descriptor, E_TransferSyntax datasetSyntax,
                                                               bool metaOnly) {
    return quarn::guarded([&]() -> quarn::ErrorOr<std::optional<CutShortValue>> {
        // The size is taken once, and every bound of the walk is measured against it.
        struct stat st {};
        if (::fstat(descriptor, &st) != 0)
            return quarn::Error(quarn::error::systemCode(), "Failed to read the DICOM file's structure");
        Walk walk(descriptor, static_cast<std::uint64_t>(st.st_size));
        return walk.run(datasetSyntax, metaOnly);
    });
}

} // namespace internal
} // namespace quarncom
