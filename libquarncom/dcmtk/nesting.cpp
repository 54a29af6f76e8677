#include "libquarncom/dcmtk/nesting.h"

#include "libquarncom/dcmtk/descriptorStream.h"
#include "libquarncom/dicom/privateBlock.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/format.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarncom {

namespace {

/// The toolkit's own pieces of its reader that the walk uses as they are: the
/// detection of a transfer syntax from the first bytes, and the making of an
/// element (what a private creator or a transfer syntax UID reads as, and which
/// elements are encapsulated pixel data).
class ToolkitReader : public DcmItem {
public:
    using DcmItem::checkTransferSyntax;
    using DcmItem::newDicomElement;
};

/// The most readings of one data set that a check follows. Bytes that may be
/// read in two ways where the two go on at different places (a value that may
/// be a sequence whose items end before or after the value) are followed both
/// ways, each further way one reading more. Real data sets need none.
constexpr std::size_t maxReadings = 16;

/// The most bytes of a private creator that the walk reads through the toolkit's
/// own element: a creator is an LO value of at most 64 characters, at most 4
/// bytes each in any character set (UTF-8, GB18030), with room for an escape
/// sequence of up to 4 bytes in front of every one (ISO 2022) and its padding.
/// No dictionary knows a longer one; the bytes of a longer value beyond these
/// are read only to learn whether the toolkit drops them as padding.
constexpr Uint32 creatorBytesRead = 512;

/// The longest value of the program's own private creator that the walk reads
/// as that creator: an LO value holds at most 64 characters.
constexpr Uint32 ownCreatorBytes = 64;

/// The private creators met in a data set or item, as the toolkit's cache of
/// them finds them (DcmPrivateTagCache::findPrivateCreator): by group and block,
/// the first one met for a block (the cache is searched from the front, so a
/// later one of the same block is never found), with its value as the toolkit
/// reads it.
struct CreatorTable {
    struct Creator {
        /// What the toolkit names it, as far as the walk holds it
        /// (creatorBytesRead at most): what its dictionary looks up.
        std::string name;
        /// The length of the toolkit's name of it, which the toolkit copies into
        /// every private element of its block.
        std::uint64_t bytes = 0;
    };
    std::unordered_map<Uint32, Creator> names;

    /// The key of block `block` ((gggg,bb00) to (gggg,bbFF)) of group `group`.
    static Uint32 key(Uint16 group, Uint16 block) { return Uint32{group} << 16 | block; }
};
/// Shared between the readings that go on from one place: a further reading
/// takes the levels below the place where it parts from another. Only the
/// levels of the walks hold tables, and a walk runs a further reading to its end
/// before it goes on, so a table held more than once is shared with another
/// reading: the first reading to add to it copies it, once.
using Creators = std::shared_ptr<CreatorTable>;

/// What a reading of the toolkit's has cost so far, in the whole data set (all
/// its items together): the elements read, the steps of the sorted inserts that
/// placed them, the toolkit's objects made (elements, items and fragments), and
/// the bytes the private creators hold beside the values (heldBytes).
struct ReadingCosts {
    std::size_t elements = 0;
    std::size_t insertSteps = 0;
    std::uint64_t objects = 0;
    std::uint64_t heldBytes = 0;
};

/// One open level of the toolkit's reader.
struct NestingLevel {
    enum class Kind {
        Items,    // the data set, the meta header or an item: elements
        Sequence, // items
        Pixels    // encapsulated pixel data: fragments in items, never nested
    } kind = Kind::Items;
    /// How what is inside is encoded.
    E_TransferSyntax syntax = EXS_Unknown;
    /// Where the inside begins in the stream.
    offile_off_t start = 0;
    /// The length field, DCM_UndefinedLength for an undefined length.
    Uint32 length = DCM_UndefinedLength;
    /// An item of a sequence (not a directory record): its elements are checked
    /// against its length.
    bool item = false;
    /// A sequence of directory records, whose items the toolkit does not check
    /// so.
    bool records = false;
    /// A value of defined length that the toolkit may read as a plain value or as
    /// this sequence: where the value ends, and so where the plain reading goes
    /// on.
    bool possible = false;
    /// The nearest end of the possible sequences open at this level and below
    /// it (noPossibleEnd for none): the walk looks for one it has passed only
    /// once it is beyond this.
    offile_off_t possibleEnds = 0;
    /// The private creators met so far in this data set or item.
    Creators creators = nullptr;
    /// How many private creator elements this data set or item has held so far.
    std::size_t creatorElements = 0;
    /// Whether it has held the program's own private creator, which is not
    /// counted against the bound (the first one only).
    bool ownCreator = false;
    /// Where the tags of its elements begin in the walk's list of them, and how
    /// many it holds there.
    std::size_t tagsStart = 0;
    std::size_t tagsHeld = 0;
    /// For a possible sequence, what the reading had counted when it opened it:
    /// where the plain reading goes on, it goes on from these.
    ReadingCosts costsAtOpen{};

    offile_off_t end() const { return start + static_cast<offile_off_t>(length); }
};

constexpr offile_off_t noPossibleEnd = std::numeric_limits<offile_off_t>::max();

/// The file meta header as the toolkit reads it (DcmMetaInfo::read), followed
/// on the way: where it ends, and the transfer syntaxes it names.
struct MetaHeader {
    /// Where it begins, behind the preamble.
    offile_off_t start = 0;
    /// Still being read: its first element, the group length, is yet to come.
    bool first = true;
    /// Still being read.
    bool open = true;
    /// The group length plus the group length element, when it has one.
    Uint32 length = DCM_UndefinedLength;
    /// Where it ends: the data set begins there.
    offile_off_t end = 0;
    /// Every (0002,0010) value met inside it, read as the toolkit reads it.
    std::vector<E_TransferSyntax> syntaxes;
};

/// Opens a new stream over the bytes a walk reads, at the given position of it
/// (as its tell() counts), or null when that cannot be done.
using StreamAt = std::function<std::unique_ptr<DcmInputStream>(offile_off_t)>;

/// What made a step end the reading before the end of the stream: a reading of
/// the toolkit's that fails as a whole there, so it cannot go deeper either.
enum class NestingStep { Go, End };

quarn::Error tooDeep(offile_off_t at) {
    return quarn::makeError(quarn::error::Code::InvalidRequest,
                            quarn::string::format("Sequences nested deeper than {} levels (at byte {})",
                                                  maxSequenceNesting, static_cast<long long>(at)));
}

/// A data set or item that holds more of `what` than `bound`.
quarn::Error tooMany(std::size_t bound, const char* what, offile_off_t at) {
    return quarn::makeError(quarn::error::Code::InvalidRequest,
                            quarn::string::format("More than {} {} in a data set or item (at byte {})", bound, what,
                                                  static_cast<long long>(at)));
}

quarn::Error insertTooCostly(offile_off_t at) {
    return quarn::makeError(
        quarn::error::Code::InvalidRequest,
        quarn::string::format("Elements out of order would cost the toolkit's sorted insert more than {} steps and "
                              "{} per element in a data set (at byte {})",
                              insertStepsAllowance, maxInsertStepsPerElement, static_cast<long long>(at)));
}

quarn::Error holdsTooMuch(offile_off_t at) {
    return quarn::makeError(
        quarn::error::Code::InvalidRequest,
        quarn::string::format("The private creators the toolkit copies into the elements of their blocks would hold "
                              "more than {} bytes and {} per byte of the data (at byte {})",
                              heldBytesAllowance, maxHeldBytesPerByte, static_cast<long long>(at)));
}

quarn::Error tooManyObjects(offile_off_t at) {
    return quarn::makeError(quarn::error::Code::InvalidRequest,
                            quarn::string::format("More than {} elements, items and fragments in a data set (at byte {})",
                                                  maxToolkitObjects, static_cast<long long>(at)));
}

quarn::Error inflatesTooFar(offile_off_t at) {
    return quarn::makeError(quarn::error::Code::InvalidRequest,
                            quarn::string::format("Deflated data set inflates past {} MiB (at byte {})",
                                                  maxInflatedDataSetBytes / (1024 * 1024),
                                                  static_cast<long long>(at)));
}

quarn::Error runsPastTheData(offile_off_t at) {
    return quarn::makeError(quarn::error::Code::InvalidRequest,
                            quarn::string::format("Value runs past the end of the data (at byte {})",
                                                  static_cast<long long>(at)));
}

quarn::Error creatorRefused(offile_off_t at) {
    return quarn::makeError(quarn::error::Code::InvalidRequest,
                            quarn::string::format("Private creator runs past the end of the data (at byte {})",
                                                  static_cast<long long>(at)));
}

/// The walk over one stream, following the toolkit's reader (DcmItem::read,
/// readTagAndLength and newDicomElement, DcmSequenceOfItems::read, with parsing
/// errors tolerated as quarncom::init sets it) with a stack of its own. It
/// counts every place where the toolkit might go a level deeper, not only those
/// where it will: every element of undefined length but encapsulated pixel
/// data, and every value of defined length that may be read as a sequence.
class NestingWalk {
public:
    /// A walk that may start further readings of the same bytes through `reopen`,
    /// sharing `readingsLeft` with them. With `meta`, the stream begins with a
    /// file meta header, which is followed as the walk goes. With `inflatedBytes`,
    /// the walk of an inflated data set raises it to the bytes the data set
    /// reaches from its start (as far as its values declare).
    NestingWalk(const StreamAt& reopen, std::size_t& readingsLeft, MetaHeader* meta = nullptr,
                std::uint64_t* inflatedBytes = nullptr)
        : reopen_(reopen), readingsLeft_(readingsLeft), meta_(meta), inflatedBytes_(inflatedBytes) {}

    /// Walks the elements from the position of `in` to their end in `syntax`.
    /// `inflated`: `in` inflates a deflated data set that begins there, whose
    /// inflated size is bounded. `heldEnd`: where the bytes of a data set that the
    /// toolkit reads from memory end (negative for one read from a file).
    quarn::Error run(DcmInputStream& in, E_TransferSyntax syntax, bool inflated = false, offile_off_t heldEnd = -1) {
        in_ = &in;
        if (inflated) {
            inflatedStart_ = in.tell();
            inflatedLimit_ = inflatedStart_ + static_cast<offile_off_t>(maxInflatedDataSetBytes);
        }
        heldEnd_ = heldEnd;
        // Where the data ends, where the stream knows it without reading (a file,
        // or data in memory; an inflated one's shows as it is inflated).
        if (!inflated) dataEnd_ = in.tell() + in.avail();
        push(NestingLevel{
            .kind = NestingLevel::Kind::Items, .syntax = syntax, .start = in.tell(), .length = DCM_UndefinedLength});
        return loop();
    }

    /// Walks on from `at` with the levels `frames` open.
    quarn::Error resume(std::vector<NestingLevel> frames, offile_off_t at) {
        owned_ = reopen_(at);
        if (!owned_ || owned_->tell() != at) return quarn::Error();
        in_ = owned_.get();
        frames_ = std::move(frames);
        findPossibleEnds();
        for (const NestingLevel& frame : frames_) {
            if (frame.kind == NestingLevel::Kind::Sequence) ++sequences_;
            if (frame.possible) ++possibleOpen_;
        }
        return loop();
    }

private:
    quarn::Error loop() {
        while (!frames_.empty()) {
            if (!in_->good()) break;
            const NestingStep step = frames_.back().kind == NestingLevel::Kind::Items ? element() : item();
            if (!error_) passedPossibleEnds();
            if (error_) return std::move(error_);
            // A reading that fails inside a value that may be a sequence fails only
            // that way of reading it: the plain value goes on at its end.
            if (step == NestingStep::End && !abandonPossible()) break;
            if (error_) return std::move(error_);
        }
        return quarn::Error();
    }

    offile_off_t pos() const { return in_->tell(); }

    offile_off_t transferred(const NestingLevel& frame) const { return pos() - frame.start; }

    bool complete(const NestingLevel& frame) const {
        return frame.length != DCM_UndefinedLength && transferred(frame) >= static_cast<offile_off_t>(frame.length);
    }

    bool readBytes(void* to, offile_off_t n) { return in_->read(to, n) == n; }

    static Uint16 u16(const Uint8* p, E_ByteOrder order) {
        return order == EBO_BigEndian ? static_cast<Uint16>(p[0] << 8 | p[1]) : static_cast<Uint16>(p[1] << 8 | p[0]);
    }

    static Uint32 u32(const Uint8* p, E_ByteOrder order) {
        const Uint32 a = p[0], b = p[1], c = p[2], d = p[3];
        return order == EBO_BigEndian ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
    }

    /// Reads the next `length` bytes whole, as far as the stream has them.
    std::string readValue(Uint32 length) {
        std::string value;
        constexpr Uint32 chunk = 64 * 1024;
        while (value.size() < length) {
            const std::size_t before = value.size();
            const Uint32 want = std::min<Uint32>(chunk, length - static_cast<Uint32>(before));
            value.resize(before + want);
            const offile_off_t got = in_->read(value.data() + before, want);
            value.resize(before + static_cast<std::size_t>(std::max<offile_off_t>(got, 0)));
            if (got < static_cast<offile_off_t>(want)) break;
        }
        return value;
    }

    /// `value` read into the toolkit's element for `tag`, as
    /// DcmItem::readSubElement reads it; null when the toolkit makes no element
    /// of it.
    static std::unique_ptr<DcmElement> toolkitElement(DcmTag tag, const std::string& value, E_TransferSyntax syntax) {
        DcmElement* made = nullptr;
        OFBool asUN = OFFalse;
        const auto length = static_cast<Uint32>(value.size());
        if (ToolkitReader::newDicomElement(made, tag, length, nullptr, asUN).bad() || made == nullptr) return nullptr;
        std::unique_ptr<DcmElement> element(made);
        if (!element->isLeaf()) return nullptr;
        DcmInputBufferStream bytes;
        if (length > 0) bytes.setBuffer(value.data(), length);
        bytes.setEos();
        element->transferInit();
        const OFCondition read =
            element->read(bytes, asUN ? EXS_LittleEndianImplicit : syntax, EGL_noChange, DCM_UndefinedLength);
        element->transferEnd();
        if (read.bad()) return nullptr;
        return element;
    }

    /// Ends the open data set or item (a delimiter, the end of the stream). A
    /// meta header ended so ends there: the data set follows it.
    void endItems() {
        frames_.pop_back();
        if (frames_.empty() && meta_ != nullptr && meta_->open) {
            meta_->open = false;
            meta_->end = pos();
        }
    }

    bool inMetaHeader() const { return meta_ != nullptr && meta_->open && frames_.size() == 1; }

    /// Whether this is the walk of a whole file in the encoding of its meta
    /// header, past the header's end. The toolkit reads the data set there in the
    /// encoding the header names or its first bytes show (walked apart, and
    /// bounded there); read in another (big endian as little, a deflated one raw)
    /// it reads as runs of arbitrary elements, such as zeros read as (0000,0000)
    /// again and again, so its elements are not counted against the bounds of
    /// private creators, elements out of order, creator lengths and their copies.
    bool beyondMetaHeader() const {
        return beyondMeta_ || (meta_ != nullptr && !meta_->open && meta_->end != meta_->start);
    }

    /// In an inflated data set, whether a value of `length` (an element's, an
    /// item's or a fragment's) from here ends within the bound; where it does
    /// not, the data set is refused at `header`, before the value is inflated.
    bool inflatedWithin(offile_off_t header, Uint32 length) {
        if (inflatedLimit_ < 0) return true;
        const offile_off_t value = length == DCM_UndefinedLength ? 0 : static_cast<offile_off_t>(length);
        if (pos() + value > inflatedLimit_) {
            error_ = inflatesTooFar(header);
            return false;
        }
        if (inflatedBytes_ != nullptr)
            *inflatedBytes_ = std::max(*inflatedBytes_, static_cast<std::uint64_t>(pos() + value - inflatedStart_));
        return true;
    }

    /// In a data set read from memory, whether a value of `length` (an
    /// element's other than a sequence's, or a fragment's) from here ends within
    /// the data: the toolkit makes every value there of the length it declares
    /// before it reads it, so one that runs past the end is refused at `header`.
    bool heldWithin(offile_off_t header, Uint32 length) {
        if (heldEnd_ < 0 || length == DCM_UndefinedLength) return true;
        if (pos() + static_cast<offile_off_t>(length) <= heldEnd_) return true;
        error_ = runsPastTheData(header);
        return false;
    }

    /// Whether a value of `length` from here runs past the end of the bytes,
    /// where the stream knows that end without reading them: a file's, or a data
    /// set's in memory. An inflated data set's end shows only as it is inflated;
    /// its values are bounded by the bound on its inflated size at their headers.
    bool runsPastTheEnd(Uint32 length) {
        return inflatedLimit_ < 0 && static_cast<offile_off_t>(length) > in_->avail();
    }

    /// Opens a sequence: refused beyond the bound.
    void openSequence(const DcmTag& tag, offile_off_t header, E_TransferSyntax syntax, Uint32 length,
                      bool possible = false) {
        if (++sequences_ > maxSequenceNesting) {
            error_ = tooDeep(header);
            return;
        }
        push(NestingLevel{.kind = NestingLevel::Kind::Sequence,
                          .syntax = syntax,
                          .start = pos(),
                          .length = length,
                          .records = tag.getXTag() == DCM_DirectoryRecordSequence,
                          .possible = possible,
                          .costsAtOpen = costs_});
        if (possible) ++possibleOpen_;
    }

    /// Follows the plain reading of the possible sequence at `index` from its
    /// end, as a further reading with the levels below it.
    void readOnFrom(std::size_t index) {
        const NestingLevel& frame = frames_[index];
        if (readingsLeft_ == 0) {
            error_ = quarn::makeError(quarn::error::Code::InvalidRequest,
                                      quarn::string::format("Data set readable in more than {} ways (at byte {})",
                                                            maxReadings, static_cast<long long>(frame.start)));
            return;
        }
        --readingsLeft_;
        std::vector<NestingLevel> below(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(index));
        NestingWalk further(reopen_, readingsLeft_, nullptr, inflatedBytes_);
        // The tags of the data sets and items it goes on in, as they are here.
        further.tags_.assign(tags_.begin(), tags_.begin() + static_cast<std::ptrdiff_t>(tagsEnd(below)));
        // What it had cost up to the value, which this reading read further as a
        // sequence.
        further.costs_ = frame.costsAtOpen;
        further.inflatedStart_ = inflatedStart_;
        further.inflatedLimit_ = inflatedLimit_;
        further.heldEnd_ = heldEnd_;
        further.dataEnd_ = dataEnd_;
        further.beyondMeta_ = beyondMetaHeader();
        error_ = further.resume(std::move(below), frame.end());
    }

    /// A possible sequence whose reading has gone past the end of its value goes
    /// on from there as a sequence; the plain value goes on at its end.
    void passedPossibleEnds() {
        if (possibleOpen_ == 0 || frames_.empty() || pos() <= frames_.back().possibleEnds) return;
        for (std::size_t i = 0; possibleOpen_ > 0 && i < frames_.size() && !error_; ++i) {
            NestingLevel& frame = frames_[i];
            if (!frame.possible || pos() <= frame.end()) continue;
            frame.possible = false;
            --possibleOpen_;
            readOnFrom(i);
        }
        findPossibleEnds();
    }

    /// Opens a level.
    void push(NestingLevel level) {
        const offile_off_t below = frames_.empty() ? noPossibleEnd : frames_.back().possibleEnds;
        level.possibleEnds = level.possible ? std::min(below, level.end()) : below;
        if (level.kind == NestingLevel::Kind::Items) level.tagsStart = tagsEnd(frames_);
        frames_.push_back(std::move(level));
    }

    /// Sets the nearest ends of possible sequences anew, after some ended.
    void findPossibleEnds() {
        offile_off_t nearest = noPossibleEnd;
        for (NestingLevel& frame : frames_) {
            if (frame.possible) nearest = std::min(nearest, frame.end());
            frame.possibleEnds = nearest;
        }
    }

    /// Ends the open sequence. `withHolder`: the data set or item holding it ends
    /// with it (an item delimiter where an item belongs).
    void closeSequence(bool withHolder = false) {
        NestingLevel& frame = frames_.back();
        // A possible sequence read to the very end of its value goes on as the
        // plain value does; one that ends elsewhere, or ends what holds it, goes on
        // elsewhere, so the plain value is followed as well.
        if (frame.possible && (withHolder || pos() != frame.end())) readOnFrom(frames_.size() - 1);
        if (frame.possible) --possibleOpen_;
        if (frame.kind == NestingLevel::Kind::Sequence) --sequences_;
        frames_.pop_back();
        if (withHolder && !frames_.empty()) endItems();
    }

    /// After a failed step: when a possible sequence is open, only its reading as
    /// a sequence failed; the walk goes on behind the value. False when none is.
    bool abandonPossible() {
        if (possibleOpen_ == 0) return false;
        auto it = std::find_if(frames_.rbegin(), frames_.rend(), [](const NestingLevel& f) { return f.possible; });
        if (it == frames_.rend()) return false;
        const offile_off_t end = it->end();
        const auto keep = static_cast<std::size_t>(frames_.rend() - it) - 1;
        while (frames_.size() > keep) {
            if (frames_.back().kind == NestingLevel::Kind::Sequence) --sequences_;
            if (frames_.back().possible) --possibleOpen_;
            frames_.pop_back();
        }
        const offile_off_t left = end - pos();
        if (left < 0) return false; // passed already, and so followed from there
        return in_->skip(left) == left;
    }

    /// One element of the open data set or item (DcmItem::readTagAndLength and
    /// readSubElement).
    NestingStep element() {
        followMetaHeader();
        NestingLevel& frame = frames_.back();
        if (complete(frame)) {
            endItems();
            return NestingStep::Go;
        }
        const DcmXfer xfer(frame.syntax);
        const E_ByteOrder order = xfer.getByteOrder();
        if (in_->eos()) {
            endItems();
            return NestingStep::Go;
        }
        if (in_->avail() < (xfer.isExplicitVR() ? 6 : 4) || order == EBO_unknown) return NestingStep::End;
        const offile_off_t header = pos();
        in_->mark();
        Uint8 h[4];
        if (!readBytes(h, 4)) return NestingStep::End;
        DcmTag tag(u16(h, order), u16(h + 2, order));
        DcmEVR evr = tag.getEVR();
        Uint32 headerBytes = 4;
        if (xfer.isExplicitVR() && evr != EVR_na) {
            char text[3] = {0, 0, 0};
            if (!readBytes(text, 2)) return NestingStep::End;
            DcmVR vr(text);
            if (!vr.isStandard() && tag == DCM_PixelData && std::strncmp(text, "OX", 2) == 0) vr.setVR(EVR_OW);
            tag.setVR(vr);
            evr = vr.getEVR();
            headerBytes += 2;
        }
        if ((tag.getGroup() & 1) != 0 && tag.getElement() >= 0x1000) {
            if (const CreatorTable::Creator* creator = findCreator(frame, tag)) {
                if (!beyondMetaHeader() && !hold(creator->bytes, header)) return NestingStep::End;
                tag.setPrivateCreator(creator->name.c_str());
                if (xfer.isImplicitVR()) {
                    tag.lookupVRinDictionary();
                    evr = tag.getEVR();
                }
            }
        }
        if (in_->avail() < static_cast<offile_off_t>(xfer.sizeofTagHeader(evr) - headerBytes)) return NestingStep::End;
        Uint32 length = 0;
        Uint8 l[6];
        if (xfer.isImplicitVR() || evr == EVR_na) {
            if (!readBytes(l, 4)) return NestingStep::End;
            length = u32(l, order);
            headerBytes += 4;
        } else if (DcmVR(evr).usesExtendedLengthEncoding()) {
            if (!readBytes(l, 6)) return NestingStep::End;
            length = u32(l + 2, order);
            headerBytes += 6;
        } else {
            if (!readBytes(l, 2)) return NestingStep::End;
            length = u16(l, order);
            headerBytes += 2;
        }
        if (!inflatedWithin(header, length) || (evr != EVR_SQ && !heldWithin(header, length)))
            return NestingStep::End;

        // Within an item of defined length, the toolkit checks the element against
        // what is left of the item.
        if (frame.item && frame.length != DCM_UndefinedLength && length != DCM_UndefinedLength) {
            const offile_off_t left = static_cast<offile_off_t>(frame.length) - transferred(frame);
            if (left < 0) {
                if (tag.getXTag() == DCM_SequenceDelimitationItem) {
                    // Left for the sequence, which ends with it.
                    in_->putback();
                    endItems();
                    return NestingStep::Go;
                }
            } else if (static_cast<offile_off_t>(length) > left) {
                // The rest of the item is skipped (by the toolkit's own count).
                const offile_off_t skip = static_cast<offile_off_t>(frame.length) - headerBytes;
                if (skip > in_->avail()) return NestingStep::End;
                in_->skip(skip);
                return NestingStep::Go;
            }
        }
        return value(tag, length, header, headerBytes);
    }

    /// Counts the toolkit's object of the element, item or fragment whose
    /// header begins at `header`. False, with the error, where the whole data
    /// set holds more than maxToolkitObjects of them so far.
    bool countObject(offile_off_t header) {
        if (++costs_.objects <= maxToolkitObjects) return true;
        error_ = tooManyObjects(header);
        return false;
    }

    /// Counts `bytes` more that the toolkit holds for the private creators of
    /// the object whose header begins at `header`, beside its value: the copy
    /// of its private creator's name that a private element gets
    /// (DcmTag::setPrivateCreator, in DcmItem::readTagAndLength: a long creator
    /// costs its length times the elements of its block), or a creator's entry
    /// in its data set's or item's cache (toolkitBytesPerObject and its name).
    /// False, with the error, where what the whole data set holds so far passes
    /// maxHeldBytesPerByte for each byte of the data (the bytes read so far, or
    /// all of them where the stream knows its end) plus heldBytesAllowance.
    bool hold(std::uint64_t bytes, offile_off_t header) {
        costs_.heldBytes += bytes;
        const offile_off_t data = std::max(pos(), dataEnd_);
        const std::uint64_t budget =
            maxHeldBytesPerByte * static_cast<std::uint64_t>(std::max<offile_off_t>(data, 0)) + heldBytesAllowance;
        if (costs_.heldBytes <= budget) return true;
        error_ = holdsTooMuch(header);
        return false;
    }

    /// The private creator of `tag` in `frame`, as DcmPrivateTagCache finds it.
    static const CreatorTable::Creator* findCreator(const NestingLevel& frame, const DcmTag& tag) {
        if (!frame.creators) return nullptr;
        const auto found = frame.creators->names.find(
            CreatorTable::key(tag.getGroup(), static_cast<Uint16>(tag.getElement() >> 8)));
        return found != frame.creators->names.end() ? &found->second : nullptr;
    }

    /// Whether the toolkit may read a value of defined length with this VR as a
    /// sequence: in Implicit VR whatever its tag (the VR comes from a
    /// dictionary), and UN (items in Implicit VR Little Endian) in Explicit VR.
    static bool mayBeSequence(DcmEVR evr, E_TransferSyntax syntax) {
        return DcmXfer(syntax).isImplicitVR() || evr == EVR_UN || evr == EVR_UNKNOWN || evr == EVR_UNKNOWN2B;
    }

    /// The encoding of the items of a sequence with this VR: UN's are Implicit VR
    /// Little Endian where the toolkit reads them so.
    static E_TransferSyntax itemSyntax(DcmEVR evr, E_TransferSyntax syntax, bool undefined) {
        const bool unknown = evr == EVR_UN || evr == EVR_UNKNOWN || evr == EVR_UNKNOWN2B;
        if (!unknown) return syntax;
        if (undefined) return dcmEnableCP246Support.get() ? EXS_LittleEndianImplicit : syntax;
        return DcmXfer(syntax).isImplicitVR() ? syntax : EXS_LittleEndianImplicit;
    }

    /// Whether the value ahead begins with an item or delimiter tag in `syntax`:
    /// the bytes a sequence begins with (any other tag there fails its reading).
    bool beginsWithItemTag(E_TransferSyntax syntax) {
        if (in_->avail() < 4) return false;
        Uint8 h[4];
        in_->mark();
        const bool read = readBytes(h, 4);
        in_->putback();
        if (!read) return false;
        const E_ByteOrder order = DcmXfer(syntax).getByteOrder();
        const DcmTagKey tag(u16(h, order), u16(h + 2, order));
        return tag == DCM_Item || tag == DCM_ItemDelimitationItem || tag == DCM_SequenceDelimitationItem;
    }

    /// Whether the toolkit makes a string element of this one (whose value the
    /// cache of private creators reads).
    static bool isString(DcmTag tag, Uint32 length) {
        DcmElement* made = nullptr;
        OFBool asUN = OFFalse;
        if (ToolkitReader::newDicomElement(made, tag, length, nullptr, asUN).bad() || made == nullptr) return false;
        const std::unique_ptr<DcmElement> element(made);
        return element->isLeaf() && element->isaString();
    }

    /// Whether the toolkit reads this element of undefined length as encapsulated
    /// pixel data (by making it, as DcmItem::newDicomElement does).
    static bool isEncapsulatedPixelData(DcmTag tag) {
        DcmElement* made = nullptr;
        OFBool asUN = OFFalse;
        if (ToolkitReader::newDicomElement(made, tag, DCM_UndefinedLength, nullptr, asUN).bad() || made == nullptr)
            return false;
        const std::unique_ptr<DcmElement> element(made);
        return element->ident() == EVR_PixelData;
    }

    /// What the toolkit may make of an element (DcmItem::newDicomElement), and
    /// its value.
    NestingStep value(DcmTag& tag, Uint32 length, offile_off_t header, Uint32 headerBytes) {
        NestingLevel& frame = frames_.back();
        const DcmEVR evr = tag.getEVR();
        const bool undefined = length == DCM_UndefinedLength;
        if (evr == EVR_na) {
            if (tag.getXTag() == DCM_SequenceDelimitationItem || tag.getXTag() == DCM_ItemDelimitationItem) {
                endItems();
                return NestingStep::Go;
            }
            return NestingStep::End; // an item where an element belongs: the read
                                     // fails
        }
        if (!beyondMetaHeader()) {
            if (!frame.ownCreator && isOwnCreator(tag, length, frame.syntax)) frame.ownCreator = true;
            if (!countElement(frame, tag, header)) return NestingStep::End;
        }
        const E_TransferSyntax items = itemSyntax(evr, frame.syntax, undefined);
        const bool possible =
            !undefined && evr != EVR_SQ && length > 0 && mayBeSequence(evr, frame.syntax) && beginsWithItemTag(items);
        if (inMetaHeader() && (undefined || evr == EVR_SQ || possible)) {
            // No meta header holds a sequence; the toolkit's writer takes time
            // that doubles with each level of one there.
            error_ = quarn::makeError(quarn::error::Code::InvalidRequest,
                                      quarn::string::format("File meta header holds a sequence (at byte {})",
                                                            static_cast<long long>(header)));
            return NestingStep::End;
        }
        if (!undefined && evr != EVR_SQ && !possible) {
            if (NestingStep step = NestingStep::Go; metaValue(tag, length, headerBytes, step)) return step;
        }
        if (meta_ != nullptr && frames_.size() == 1) meta_->first = false;
        if (undefined) {
            if (evr != EVR_SQ && isEncapsulatedPixelData(tag)) return pixelData();
            openSequence(tag, header, items, length);
            return NestingStep::Go;
        }
        // The cache reads a creator whose bytes may also be items as a creator.
        if (possible && isCreator(tag) && !beyondMetaHeader() && runsPastTheEnd(length) && isString(tag, length)) {
            error_ = creatorRefused(header);
            return NestingStep::End;
        }
        if (evr == EVR_SQ || possible) {
            openSequence(tag, header, evr == EVR_SQ ? frame.syntax : items, length, possible);
            return NestingStep::Go;
        }
        if (isCreator(tag)) return creator(tag, length, header);
        return skip(length);
    }

    /// Counts an element of the open data set or item as the toolkit's reading
    /// of it meets it: its private creators (whatever VR and value they have,
    /// beyond one of the program's own that it may hold: isOwnCreator), the
    /// steps of the toolkit's sorted insert, which places it by walking back from
    /// the end of its list, and its object. False, with the error, beyond any of
    /// their bounds.
    bool countElement(NestingLevel& frame, const DcmTagKey& tag, offile_off_t header) {
        if (isCreator(tag) && ++frame.creatorElements > maxPrivateCreators + (frame.ownCreator ? 1 : 0)) {
            error_ = tooMany(maxPrivateCreators, "private creators", header);
            return false;
        }
        if (!insert(frame, Uint32{tag.getGroup()} << 16 | tag.getElement())) {
            error_ = insertTooCostly(header);
            return false;
        }
        return countObject(header);
    }

    /// Places `tag` among the tags of `frame`, the open data set or item, as the
    /// toolkit's sorted insert (DcmItem::insert) places the element: back from
    /// the end past every higher tag, one step each, to a lower one, after which
    /// it goes in, or to an equal one, a duplicate that the toolkit drops. False
    /// as soon as the steps so far, in the whole data set, pass the budget of its
    /// elements so far. The walk here takes the same steps, and the tags walked
    /// past move once each, so the budget bounds its cost too.
    bool insert(NestingLevel& frame, Uint32 tag) {
        ++costs_.elements;
        const std::size_t start = frame.tagsStart;
        // Drops the tags of the data sets and items inside it, closed since.
        tags_.resize(start + frame.tagsHeld);
        const std::size_t budget = maxInsertStepsPerElement * costs_.elements + insertStepsAllowance;
        std::size_t at = tags_.size();
        while (at > start && tags_[at - 1] > tag) {
            --at;
            if (++costs_.insertSteps > budget) return false;
        }
        if (at > start && tags_[at - 1] == tag) return true; // a duplicate
        tags_.insert(tags_.begin() + static_cast<std::ptrdiff_t>(at), tag);
        ++frame.tagsHeld;
        return true;
    }

    /// Where the tags of the innermost data set or item open in `frames` end in
    /// tags_.
    static std::size_t tagsEnd(const std::vector<NestingLevel>& frames) {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->kind == NestingLevel::Kind::Items) return it->tagsStart + it->tagsHeld;
        return 0;
    }

    static bool isCreator(const DcmTagKey& tag) {
        return (tag.getGroup() & 1) != 0 && tag.getElement() >= 0x10 && tag.getElement() <= 0xff;
    }

    /// Whether the element ahead, of `length`, is the program's own private
    /// creator: "SOLVANE_PRIVATE" in group 0035 as the toolkit's cache reads it
    /// (privateBlock.h). Processing adds its block to what it writes, so an
    /// instance at the bound of creators leaves with one more; the first one in a
    /// data set or item is not counted against the bound (a second one is, so a
    /// crafted data set gains one creator at most). Its bytes are read ahead and
    /// put back.
    bool isOwnCreator(const DcmTag& tag, Uint32 length, E_TransferSyntax syntax) {
        if (tag.getGroup() != quarncom::internal::privateGroup || !isCreator(tag) || length == 0 ||
            length > ownCreatorBytes || !isString(tag, length))
            return false;
        std::string value(length, '\0');
        in_->mark();
        const bool read = readBytes(value.data(), length);
        in_->putback();
        if (!read) return false;
        const std::optional<std::string> name = toolkitName(tag, value, syntax);
        return name && *name == quarncom::internal::privateCreator;
    }

    NestingStep pixelData() {
        push(NestingLevel{.kind = NestingLevel::Kind::Pixels,
                          .syntax = frames_.back().syntax,
                          .start = pos(),
                          .length = DCM_UndefinedLength});
        return NestingStep::Go;
    }

    NestingStep skip(Uint32 length) {
        if (length == 0) return NestingStep::Go;
        if (in_->skip(length) != static_cast<offile_off_t>(length)) return NestingStep::End;
        return NestingStep::Go;
    }

    /// A private creator: its value read through the toolkit's own element and
    /// kept as the toolkit's cache keeps it (DcmPrivateTagCache::updateCache), so
    /// that the later elements of its block find the VR the toolkit gives them.
    ///
    /// The cache reads a creator that the toolkit makes a string of into a value
    /// field of the declared length, made before the bytes are read: one that runs
    /// past the end of the data is refused, where the stream knows that end
    /// without reading them, else once it is read (but where the walk of a whole
    /// file in the encoding of its meta header has passed the header: the data
    /// set there is walked in every encoding the toolkit may read it in). A value
    /// that is all there costs the toolkit its own length, as any value does.
    /// Others it never reads.
    NestingStep creator(DcmTag& tag, Uint32 length, offile_off_t header) {
        NestingLevel& frame = frames_.back();
        if (!isString(tag, length)) return skip(length);
        std::optional<CreatorTable::Creator> name;
        if (runsPastTheEnd(length) || !readCreator(tag, length, frame.syntax, name)) {
            if (!beyondMetaHeader()) error_ = creatorRefused(header);
            return NestingStep::End;
        }
        if (!name) return NestingStep::Go;
        // The cache keeps an entry with the name of every creator it reads.
        if (!beyondMetaHeader() && !hold(toolkitBytesPerObject + name->bytes, header)) return NestingStep::End;
        const Uint32 key = CreatorTable::key(tag.getGTag(), tag.getETag());
        if (!frame.creators) {
            frame.creators = std::make_shared<CreatorTable>();
        } else if (frame.creators->names.contains(key)) {
            return NestingStep::Go; // the block's first creator stays its creator
        } else if (frame.creators.use_count() > 1) {
            frame.creators = std::make_shared<CreatorTable>(*frame.creators);
        }
        frame.creators->names.emplace(key, std::move(*name));
        return NestingStep::Go;
    }

    /// Reads the creator value of `length` ahead, holding no more than
    /// creatorBytesRead of it, and sets `creator` to what the toolkit names the
    /// creator (none where it makes no name of it). False where the value runs
    /// past the end of the stream.
    ///
    /// The toolkit's name of a string is its value without its trailing spaces,
    /// up to the first zero byte. For a longer value than the walk holds, that is
    /// the name of its first bytes where they hold a zero byte or where only
    /// spaces follow them; else the name is longer than they are, which no
    /// dictionary knows, and the first bytes stand for it. Its length is still
    /// counted whole: the toolkit copies all of it into each element of the
    /// block, so the rest of such a value is read, in chunks, to the zero byte
    /// or the last byte that is not a space.
    bool readCreator(const DcmTag& tag, Uint32 length, E_TransferSyntax syntax,
                     std::optional<CreatorTable::Creator>& creator) {
        const Uint32 kept = std::min(length, creatorBytesRead);
        std::string value = readValue(kept);
        if (value.size() < kept) return false;
        const auto named = [&]() {
            if (std::optional<std::string> name = toolkitName(tag, value, syntax)) {
                const std::uint64_t bytes = name->size();
                creator = CreatorTable::Creator{std::move(*name), bytes};
            }
        };
        if (length == kept || value.find('\0') != std::string::npos) {
            if (length > kept && in_->skip(length - kept) != static_cast<offile_off_t>(length - kept)) return false;
            named();
            return true;
        }
        // The rest, read in chunks and dropped: where the name ends in it.
        std::optional<std::uint64_t> zeroAt;
        std::optional<std::uint64_t> lastNotSpace;
        std::string chunk;
        std::uint64_t at = kept;
        for (Uint32 left = length - kept; left > 0;) {
            if (zeroAt) {
                if (in_->skip(left) != static_cast<offile_off_t>(left)) return false;
                break;
            }
            chunk.resize(std::min<Uint32>(left, 64 * 1024));
            if (!readBytes(chunk.data(), static_cast<offile_off_t>(chunk.size()))) return false;
            left -= static_cast<Uint32>(chunk.size());
            if (const std::size_t zero = chunk.find('\0'); zero != std::string::npos) {
                zeroAt = at + zero;
                chunk.resize(zero);
            }
            if (const std::size_t last = chunk.find_last_not_of(' '); last != std::string::npos) lastNotSpace = at + last;
            at += chunk.size();
        }
        if (!zeroAt && !lastNotSpace) {
            named(); // its first bytes padded with spaces
            return true;
        }
        // Longer than any creator the toolkit's dictionary knows.
        const std::uint64_t bytes = zeroAt ? *zeroAt : *lastNotSpace + 1;
        creator = CreatorTable::Creator{std::move(value), bytes};
        return true;
    }

    /// What the toolkit names the string `value` read as the element `tag`:
    /// none where it makes no string of it.
    static std::optional<std::string> toolkitName(const DcmTag& tag, const std::string& value,
                                                  E_TransferSyntax syntax) {
        const std::unique_ptr<DcmElement> element = toolkitElement(tag, value, syntax);
        char* text = nullptr;
        if (!element || element->getString(text).bad() || text == nullptr) return std::nullopt;
        return std::string(text);
    }

    /// One item of the open sequence or pixel data (DcmSequenceOfItems::read).
    NestingStep item() {
        NestingLevel& frame = frames_.back();
        if (complete(frame) || in_->eos()) {
            closeSequence();
            return NestingStep::Go;
        }
        const E_ByteOrder order = DcmXfer(frame.syntax).getByteOrder();
        if (in_->avail() < 8 || order == EBO_unknown) return NestingStep::End;
        Uint8 h[8];
        if (!readBytes(h, 8)) return NestingStep::End;
        const DcmTag tag(u16(h, order), u16(h + 2, order));
        const Uint32 length = u32(h + 4, order);
        if (!inflatedWithin(pos() - 8, length)) return NestingStep::End;
        // A fragment of pixel data is a value; an item is not.
        if (frame.kind == NestingLevel::Kind::Pixels && !heldWithin(pos() - 8, length)) return NestingStep::End;
        if (tag.getEVR() != EVR_na) return NestingStep::End; // the read fails
        if (tag.getXTag() == DCM_Item) {
            if (!beyondMetaHeader() && !countObject(pos() - 8)) return NestingStep::End;
            if (frame.kind == NestingLevel::Kind::Pixels) return skip(length);
            push(NestingLevel{.kind = NestingLevel::Kind::Items,
                              .syntax = frame.syntax,
                              .start = pos(),
                              .length = length,
                              .item = !frame.records});
            return NestingStep::Go;
        }
        if (tag.getXTag() == DCM_SequenceDelimitationItem) {
            closeSequence();
            return NestingStep::Go;
        }
        if (tag.getXTag() == DCM_ItemDelimitationItem) {
            // Ends the sequence and the data set or item that holds it.
            closeSequence(true);
            return NestingStep::Go;
        }
        return NestingStep::End;
    }

    /// Whether the next top-level element is still part of the meta header: its
    /// first element if that has group 0002, then while its group length lasts,
    /// or without one while the elements have group 0002.
    void followMetaHeader() {
        if (meta_ == nullptr || !meta_->open || frames_.size() != 1) return;
        bool inside = false;
        if (meta_->first) {
            inside = in_->avail() >= 12 && nextTagIsMeta();
        } else if (!in_->eos()) {
            inside = meta_->length != DCM_UndefinedLength
                         ? pos() - meta_->start < static_cast<offile_off_t>(meta_->length)
                         : nextTagIsMeta();
        }
        if (!inside) {
            meta_->open = false;
            meta_->end = pos();
        }
    }

    bool nextTagIsMeta() {
        Uint8 group[2] = {0xFF, 0xFF};
        in_->mark();
        in_->read(group, 2);
        in_->putback();
        return (group[0] == 0x02 && group[1] == 0x00) || (group[0] == 0x00 && group[1] == 0x02);
    }

    /// Inside the meta header, the values it is read for: the group length of its
    /// first element, every transfer syntax UID (read whole, as the toolkit's UID
    /// element reads it: padding and white space dropped). Others are skipped.
    bool metaValue(const DcmTag& tag, Uint32 length, Uint32 headerBytes, NestingStep& step) {
        if (meta_ == nullptr || !meta_->open) return false;
        const bool groupLength = meta_->first && frames_.size() == 1;
        if (groupLength) meta_->first = false;
        if (groupLength && tag.getXTag() == DCM_FileMetaInformationGroupLength && length >= 4) {
            Uint8 value[4];
            if (!readBytes(value, 4)) {
                step = NestingStep::End;
                return true;
            }
            meta_->length = u32(value, DcmXfer(frames_.back().syntax).getByteOrder()) + headerBytes + length;
            step = skip(length - 4);
            return true;
        }
        if (tag.getXTag() != DCM_TransferSyntaxUID) return false;
        const std::string value = readValue(length);
        step = value.size() < length ? NestingStep::End : NestingStep::Go;
        // Read as a UID whatever VR the header gives it.
        const std::unique_ptr<DcmElement> uid =
            toolkitElement(DcmTag(DCM_TransferSyntaxUID, EVR_UI), value, frames_.back().syntax);
        char* text = nullptr;
        if (uid && uid->getString(text).good() && text != nullptr) meta_->syntaxes.push_back(DcmXfer(text).getXfer());
        return true;
    }

    const StreamAt& reopen_;
    std::size_t& readingsLeft_;
    MetaHeader* meta_;
    std::uint64_t* inflatedBytes_;
    /// Where an inflated data set begins in the stream.
    offile_off_t inflatedStart_ = 0;
    /// Where an inflated data set passes maxInflatedDataSetBytes in the stream;
    /// negative for one that is not inflated.
    offile_off_t inflatedLimit_ = -1;
    /// Where the bytes of a data set read from memory end; negative for a file.
    offile_off_t heldEnd_ = -1;
    /// Where the data walked ends, as far as the stream knew it at the start; 0
    /// for an inflated data set.
    offile_off_t dataEnd_ = 0;
    /// A further reading of the walk of a whole file past its meta header.
    bool beyondMeta_ = false;
    std::unique_ptr<DcmInputStream> owned_;
    DcmInputStream* in_ = nullptr;
    std::vector<NestingLevel> frames_;
    /// The tags of the open data sets and items as the toolkit's lists hold them
    /// after its sorted inserts, one after the other from the outermost: within
    /// each ascending, each tag once. Only the innermost takes elements, so its
    /// tags are always the last.
    std::vector<Uint32> tags_;
    /// What this reading has cost the toolkit so far.
    ReadingCosts costs_;
    std::size_t sequences_ = 0;
    /// How many of the open levels are possible sequences.
    std::size_t possibleOpen_ = 0;
    quarn::Error error_;
};

/// Makes a new stream over the raw bytes, at their beginning; null when it
/// cannot.
using RawStream = std::function<std::unique_ptr<DcmInputStream>()>;

/// The stream of a data set that begins at `dataStart` of the raw bytes,
/// inflated with `compression`, at position `at` of it.
std::unique_ptr<DcmInputStream> dataSetStreamAt(const RawStream& raw, offile_off_t dataStart,
                                                E_StreamCompression compression, offile_off_t at) {
    std::unique_ptr<DcmInputStream> in = raw();
    if (!in || !in->good() || in->skip(dataStart) != dataStart) return nullptr;
    if (compression != ESC_none && in->installCompressionFilter(compression).bad()) return nullptr;
    if (at > dataStart && in->skip(at - dataStart) != at - dataStart) return nullptr;
    return in;
}

/// Walks the data set at `dataStart` of the raw bytes as DcmDataset::read reads
/// it in `syntax` (EXS_Unknown: the one its first bytes show): a
/// stream-compressed syntax is inflated on the way; one the toolkit cannot
/// inflate is not read at all. An inflated data set raises `inflatedBytes` (when
/// given) to the bytes it reaches.
quarn::Error walkDataSet(const RawStream& raw, offile_off_t dataStart, E_TransferSyntax syntax,
                         std::size_t& readingsLeft, offile_off_t heldEnd = -1,
                         std::uint64_t* inflatedBytes = nullptr) {
    std::unique_ptr<DcmInputStream> in = dataSetStreamAt(raw, dataStart, ESC_none, dataStart);
    if (!in || in->eos()) return quarn::Error();
    if (syntax == EXS_Unknown) {
        ToolkitReader reader;
        syntax = reader.checkTransferSyntax(*in);
    }
    const E_StreamCompression compression = DcmXfer(syntax).getStreamCompression();
    if (compression == ESC_unsupported) return quarn::Error();
    if (compression != ESC_none && in->installCompressionFilter(compression).bad()) return quarn::Error();
    const StreamAt reopen = [&](offile_off_t at) { return dataSetStreamAt(raw, dataStart, compression, at); };
    // An inflated data set's values are bounded by the bound on its inflated size.
    return NestingWalk(reopen, readingsLeft, nullptr, inflatedBytes)
        .run(*in, syntax, compression != ESC_none, compression != ESC_none ? -1 : heldEnd);
}

/// The transfer syntax that the first bytes of the data set at `dataStart` of
/// the raw bytes show, as the toolkit detects it; EXS_Unknown (detected again
/// by the walk, which finds nothing to read) where there is no data set.
E_TransferSyntax detectedSyntax(const RawStream& raw, offile_off_t dataStart) {
    std::unique_ptr<DcmInputStream> in = dataSetStreamAt(raw, dataStart, ESC_none, dataStart);
    if (!in || in->eos()) return EXS_Unknown;
    ToolkitReader reader;
    return reader.checkTransferSyntax(*in);
}

/// Checks the bytes of a file, with or without preamble and meta header; see
/// checkNesting for `inflatedBytes`.
quarn::Error checkFile(const RawStream& raw, std::uint64_t* inflatedBytes) {
    std::unique_ptr<DcmInputStream> in = raw();
    // A file that cannot be opened is left to the load, which reports it.
    if (!in || !in->good()) return quarn::Error();
    // The preamble and "DICM", else the file begins with its meta header or data
    // set.
    char preamble[DCM_PreambleLen + DCM_MagicLen];
    in->mark();
    const bool hasPreamble = in->read(preamble, sizeof preamble) == static_cast<offile_off_t>(sizeof preamble) &&
                             std::memcmp(preamble + DCM_PreambleLen, DCM_Magic, DCM_MagicLen) == 0;
    if (!hasPreamble) in->putback();
    if (in->eos()) return quarn::Error();
    std::size_t readingsLeft = maxReadings;
    // The meta header is read in the encoding its first bytes show. With a group
    // length it may run over any part of the file, so the whole file is walked
    // in that encoding, the header followed on the way.
    ToolkitReader reader;
    const E_TransferSyntax metaSyntax = reader.checkTransferSyntax(*in);
    MetaHeader meta;
    meta.start = in->tell();
    const StreamAt reopen = [&](offile_off_t at) { return dataSetStreamAt(raw, 0, ESC_none, at); };
    if (quarn::Error e = NestingWalk(reopen, readingsLeft, &meta).run(*in, metaSyntax)) return e;
    if (meta.open) return quarn::Error(); // the header runs to the end: no data set
    // The data set behind it, in every transfer syntax the header names (should a
    // crafted header name several) and in the one its first bytes show, each
    // once: in an ordinary file the two are the same.
    std::vector<E_TransferSyntax> syntaxes = meta.syntaxes;
    // Walked already when there is no header.
    if (meta.end != meta.start) syntaxes.push_back(detectedSyntax(raw, meta.end));
    std::sort(syntaxes.begin(), syntaxes.end());
    syntaxes.erase(std::unique(syntaxes.begin(), syntaxes.end()), syntaxes.end());
    for (const E_TransferSyntax syntax : syntaxes) {
        if (quarn::Error e = walkDataSet(raw, meta.end, syntax, readingsLeft, -1, inflatedBytes)) return e;
    }
    return quarn::Error();
}

} // namespace

quarn::Error checkNesting(const quarn::file::Path& path) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        // A file that cannot be opened is left to the load, which reports it.
        const quarn::io::Fd fd(::open(path.fsPath().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return quarn::Error();
        return checkNesting(fd.get());
    });
}

quarn::Error checkNesting(int descriptor, std::uint64_t* inflatedBytes) noexcept {
    if (inflatedBytes != nullptr) *inflatedBytes = 0;
    return quarn::guarded([&]() -> quarn::Error {
        auto shared = shareDescriptor(descriptor);
        if (!shared.hasValue()) return std::move(shared).error();
        return checkFile(
            [&]() -> std::unique_ptr<DcmInputStream> { return std::make_unique<DescriptorInputStream>(*shared); },
            inflatedBytes);
    });
}

quarn::Error checkNesting(quarn::memory::View<const unsigned char> dataSet, E_TransferSyntax syntax) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        std::size_t readingsLeft = maxReadings;
        return walkDataSet(
            [&]() -> std::unique_ptr<DcmInputStream> {
                auto in = std::make_unique<DcmInputBufferStream>();
                if (dataSet.size() > 0) in->setBuffer(dataSet.data(), static_cast<offile_off_t>(dataSet.size()));
                in->setEos();
                return in;
            },
            0, syntax, readingsLeft, static_cast<offile_off_t>(dataSet.size()));
    });
}

} // namespace quarncom
