#include "libquarncom/dcmtk/nesting.h"

#include "libquarncom/dcmtk/descriptorStream.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/format.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpcache.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace quarncom {

namespace {

/// The toolkit's own pieces of its reader that the walk uses as they are: the
/// detection of a transfer syntax from the first bytes, and the making of an
/// element (for the values of private creators).
class ToolkitReader : public DcmItem {
public:
    using DcmItem::checkTransferSyntax;
    using DcmItem::newDicomElement;
};

/// The longest value the walk reads: a private creator (for the lookup of
/// private VRs) or a transfer syntax UID of the meta header. Both have at most
/// 64 characters, so longer values match no dictionary entry and no syntax.
constexpr Uint32 longestReadValue = 1024;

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
    /// A sequence of directory records, whose items the toolkit does not check so.
    bool records = false;
    /// The private creators met so far in this data set or item.
    std::unique_ptr<DcmPrivateTagCache> creators = nullptr;
};

/// The file meta header as the toolkit reads it (DcmMetaInfo::read), followed on
/// the way: where it ends, and the transfer syntaxes it names.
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
    /// Every (0002,0010) value met inside it, at any depth (the toolkit takes the
    /// first its search finds).
    std::vector<std::string> syntaxes;
};

/// What made the walk end before the end of the stream: a reading of the toolkit's
/// that fails as a whole there, so it cannot go deeper either.
enum class NestingStep { Go, End };

/// The walk over one stream, following the toolkit's reader (DcmItem::read,
/// readTagAndLength and newDicomElement, DcmSequenceOfItems::read, with parsing
/// errors tolerated as quarncom::init sets it) with a stack of its own.
class NestingWalk {
public:
    /// Walks `in`; with `meta`, the stream begins with a file meta header, which
    /// is followed as the walk goes.
    explicit NestingWalk(DcmInputStream& in, MetaHeader* meta = nullptr) : in_(in), meta_(meta) {}

    /// Walks the elements from the stream's position to their end in `syntax`.
    quarn::Error run(E_TransferSyntax syntax) {
        frames_.push_back(NestingLevel{
            .kind = NestingLevel::Kind::Items, .syntax = syntax, .start = in_.tell(), .length = DCM_UndefinedLength});
        while (!frames_.empty()) {
            if (!in_.good()) break;
            NestingStep step = NestingStep::Go;
            if (frames_.back().kind == NestingLevel::Kind::Items) {
                step = element();
            } else {
                step = item();
            }
            if (error_) return std::move(error_);
            if (step == NestingStep::End) break;
        }
        return quarn::Error();
    }

private:
    offile_off_t transferred(const NestingLevel& frame) const { return in_.tell() - frame.start; }

    bool complete(const NestingLevel& frame) const {
        return frame.length != DCM_UndefinedLength && transferred(frame) >= static_cast<offile_off_t>(frame.length);
    }

    bool readBytes(void* to, offile_off_t n) { return in_.read(to, n) == n; }

    Uint16 u16(const Uint8* p, E_ByteOrder order) const {
        return order == EBO_BigEndian ? static_cast<Uint16>(p[0] << 8 | p[1]) : static_cast<Uint16>(p[1] << 8 | p[0]);
    }

    Uint32 u32(const Uint8* p, E_ByteOrder order) const {
        const Uint32 a = p[0], b = p[1], c = p[2], d = p[3];
        return order == EBO_BigEndian ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
    }

    /// Ends the open data set or item (a delimiter, the end of the stream). A
    /// meta header ended so ends there: the data set follows it.
    void endItems() {
        frames_.pop_back();
        if (frames_.empty() && meta_ != nullptr && meta_->open) {
            meta_->open = false;
            meta_->end = in_.tell();
        }
    }

    /// Opens a sequence: refused beyond the bound.
    void openSequence(const DcmTag& tag, offile_off_t header, E_TransferSyntax syntax, Uint32 length) {
        if (++sequences_ > maxSequenceNesting) {
            error_ = quarn::makeError(quarn::error::Code::InvalidRequest,
                                      quarn::string::format("Sequences nested deeper than {} levels (at byte {})",
                                                            maxSequenceNesting, static_cast<long long>(header)));
            return;
        }
        frames_.push_back(NestingLevel{.kind = NestingLevel::Kind::Sequence,
                                       .syntax = syntax,
                                       .start = in_.tell(),
                                       .length = length,
                                       .records = tag.getXTag() == DCM_DirectoryRecordSequence});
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
        if (in_.eos()) {
            endItems();
            return NestingStep::Go;
        }
        if (in_.avail() < (xfer.isExplicitVR() ? 6 : 4) || order == EBO_unknown) return NestingStep::End;
        const offile_off_t header = in_.tell();
        in_.mark();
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
        if ((tag.getGroup() & 1) != 0 && tag.getElement() >= 0x1000 && frame.creators) {
            if (const char* creator = frame.creators->findPrivateCreator(tag)) {
                tag.setPrivateCreator(creator);
                if (xfer.isImplicitVR()) {
                    tag.lookupVRinDictionary();
                    evr = tag.getEVR();
                }
            }
        }
        if (in_.avail() < static_cast<offile_off_t>(xfer.sizeofTagHeader(evr) - headerBytes)) return NestingStep::End;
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

        // Within an item of defined length, the toolkit checks the element against
        // what is left of the item.
        if (frame.item && frame.length != DCM_UndefinedLength && length != DCM_UndefinedLength) {
            const offile_off_t left = static_cast<offile_off_t>(frame.length) - transferred(frame);
            if (left < 0) {
                if (tag.getXTag() == DCM_SequenceDelimitationItem) {
                    // Left for the sequence, which ends with it.
                    in_.putback();
                    endItems();
                    return NestingStep::Go;
                }
            } else if (static_cast<offile_off_t>(length) > left) {
                // The rest of the item is skipped (by the toolkit's own count).
                const offile_off_t skip = static_cast<offile_off_t>(frame.length) - headerBytes;
                if (skip > in_.avail()) return NestingStep::End;
                in_.skip(skip);
                return NestingStep::Go;
            }
        }
        return value(tag, length, header, headerBytes);
    }

    /// What the toolkit makes of an element (DcmItem::newDicomElement), and its value.
    NestingStep value(DcmTag& tag, Uint32 length, offile_off_t header, Uint32 headerBytes) {
        NestingLevel& frame = frames_.back();
        if (NestingStep step = NestingStep::Go; isLeaf(tag, length) && metaValue(tag, length, headerBytes, step))
            return step;
        if (meta_ != nullptr && frames_.size() == 1) meta_->first = false;
        const bool undefined = length == DCM_UndefinedLength;
        switch (tag.getEVR()) {
        case EVR_SQ:
            openSequence(tag, header, frame.syntax, length);
            return NestingStep::Go;
        case EVR_na:
            if (tag.getXTag() == DCM_SequenceDelimitationItem || tag.getXTag() == DCM_ItemDelimitationItem) {
                endItems();
                return NestingStep::Go;
            }
            return NestingStep::End; // an item where an element belongs: the read fails
        case EVR_UN:
        case EVR_UNKNOWN:
        case EVR_UNKNOWN2B:
            // Undefined length: a sequence, whose items are implicit VR little endian
            // (as the toolkit's default reads them).
            if (undefined) {
                openSequence(tag, header, dcmEnableCP246Support.get() ? EXS_LittleEndianImplicit : frame.syntax,
                             length);
                return NestingStep::Go;
            }
            break;
        case EVR_OB:
        case EVR_OW:
            if (tag == DCM_PixelData || isPrivatePixelData(tag)) return pixelData(length);
            if (tag.getBaseTag() == DCM_OverlayData) break;
            if (tag == DCM_VOILUTSequence && !undefined) break;
            if (undefined) {
                // Read as a sequence while parsing errors are tolerated (or such
                // elements are converted); otherwise the read fails there.
                if (!dcmIgnoreParsingErrors.get() && !dcmConvertUndefinedLengthOBOWtoSQ.get()) return NestingStep::End;
                openSequence(tag, header, frame.syntax, length);
                return NestingStep::Go;
            }
            break;
        case EVR_ox:
            if (tag == DCM_PixelData) return pixelData(length);
            break;
        case EVR_px:
        case EVR_PixelData:
            return pixelData(length);
        case EVR_item:
        case EVR_metainfo:
        case EVR_dataset:
        case EVR_fileFormat:
        case EVR_dicomDir:
        case EVR_dirRecord:
        case EVR_pixelSQ:
        case EVR_pixelItem:
            return NestingStep::End;
        default:
            break;
        }
        if (isCreator(tag)) return creator(tag, length);
        return skip(length);
    }

    /// An element whose value the walk may read: of defined length, not a sequence.
    static bool isLeaf(const DcmTag& tag, Uint32 length) {
        return length != DCM_UndefinedLength && tag.getEVR() != EVR_SQ && tag.getEVR() != EVR_na;
    }

    static bool isPrivatePixelData(const DcmTag& tag) {
        if (!tag.isPrivate()) return false;
        const DcmTag looked(tag.getXTag(), tag.getPrivateCreator());
        return looked.getEVR() == EVR_px;
    }

    static bool isCreator(const DcmTag& tag) {
        return (tag.getGTag() & 1) != 0 && tag.getETag() >= 0x10 && tag.getETag() <= 0xff;
    }

    NestingStep pixelData(Uint32 length) {
        if (length != DCM_UndefinedLength) return skip(length);
        frames_.push_back(NestingLevel{.kind = NestingLevel::Kind::Pixels,
                                       .syntax = frames_.back().syntax,
                                       .start = in_.tell(),
                                       .length = length});
        return NestingStep::Go;
    }

    NestingStep skip(Uint32 length) {
        if (length == 0) return NestingStep::Go;
        if (in_.skip(length) != static_cast<offile_off_t>(length)) return NestingStep::End;
        return NestingStep::Go;
    }

    /// A private creator: read through the toolkit's own element, so that the
    /// later elements of its block find the VR the toolkit gives them.
    NestingStep creator(DcmTag& tag, Uint32 length) {
        NestingLevel& frame = frames_.back();
        if (length > longestReadValue) return skip(length);
        DcmElement* made = nullptr;
        OFBool asUN = OFFalse;
        if (ToolkitReader::newDicomElement(made, tag, length, nullptr, asUN).bad() || made == nullptr)
            return skip(length);
        const std::unique_ptr<DcmElement> element(made);
        element->transferInit();
        const OFCondition read =
            element->read(in_, asUN ? EXS_LittleEndianImplicit : frame.syntax, EGL_noChange, longestReadValue);
        element->transferEnd();
        if (read.bad()) return NestingStep::End;
        if (!frame.creators) frame.creators = std::make_unique<DcmPrivateTagCache>();
        frame.creators->updateCache(element.get());
        return NestingStep::Go;
    }

    /// One item of the open sequence or pixel data (DcmSequenceOfItems::read).
    NestingStep item() {
        NestingLevel& frame = frames_.back();
        if (complete(frame) || in_.eos()) {
            closeSequence();
            return NestingStep::Go;
        }
        const E_ByteOrder order = DcmXfer(frame.syntax).getByteOrder();
        if (in_.avail() < 8 || order == EBO_unknown) return NestingStep::End;
        Uint8 h[8];
        if (!readBytes(h, 8)) return NestingStep::End;
        const DcmTag tag(u16(h, order), u16(h + 2, order));
        const Uint32 length = u32(h + 4, order);
        if (tag.getEVR() != EVR_na) return NestingStep::End; // the read fails
        if (tag.getXTag() == DCM_Item) {
            if (frame.kind == NestingLevel::Kind::Pixels) return skip(length);
            frames_.push_back(NestingLevel{.kind = NestingLevel::Kind::Items,
                                           .syntax = frame.syntax,
                                           .start = in_.tell(),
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
            closeSequence();
            if (!frames_.empty()) endItems();
            return NestingStep::Go;
        }
        return NestingStep::End;
    }

    void closeSequence() {
        if (frames_.back().kind == NestingLevel::Kind::Sequence) --sequences_;
        frames_.pop_back();
    }

    /// Whether the next top-level element is still part of the meta header: its
    /// first element if that has group 0002, then while its group length lasts,
    /// or without one while the elements have group 0002.
    void followMetaHeader() {
        if (meta_ == nullptr || !meta_->open || frames_.size() != 1) return;
        bool inside = false;
        if (meta_->first) {
            inside = in_.avail() >= 12 && nextTagIsMeta();
        } else if (!in_.eos()) {
            inside = meta_->length != DCM_UndefinedLength
                         ? in_.tell() - meta_->start < static_cast<offile_off_t>(meta_->length)
                         : nextTagIsMeta();
        }
        if (!inside) {
            meta_->open = false;
            meta_->end = in_.tell();
        }
    }

    bool nextTagIsMeta() {
        Uint8 group[2] = {0xFF, 0xFF};
        in_.mark();
        in_.read(group, 2);
        in_.putback();
        return (group[0] == 0x02 && group[1] == 0x00) || (group[0] == 0x00 && group[1] == 0x02);
    }

    /// Inside the meta header, the values it is read for: the group length of its
    /// first element, every transfer syntax UID. Others are skipped.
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
        if (tag.getXTag() != DCM_TransferSyntaxUID || length > longestReadValue) return false;
        std::string value(length, '\0');
        if (!readBytes(value.data(), length)) {
            step = NestingStep::End;
            return true;
        }
        // As the toolkit's UID reads it: up to a NUL, white space dropped.
        value.resize(std::strlen(value.c_str()));
        std::erase_if(value, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
        meta_->syntaxes.push_back(std::move(value));
        step = NestingStep::Go;
        return true;
    }

    DcmInputStream& in_;
    MetaHeader* meta_;
    std::vector<NestingLevel> frames_;
    std::size_t sequences_ = 0;
    quarn::Error error_;
};

/// The transfer syntax the toolkit reads a data set in: `syntax`, or when that is
/// unknown the one its first bytes show.
E_TransferSyntax dataSetSyntax(DcmInputStream& in, E_TransferSyntax syntax) {
    if (syntax != EXS_Unknown) return syntax;
    ToolkitReader reader;
    return reader.checkTransferSyntax(in);
}

/// Walks a data set from the stream's position as DcmDataset::read reads it:
/// a stream-compressed syntax is inflated on the way; one the toolkit cannot
/// inflate is not read at all.
quarn::Error walkDataSet(DcmInputStream& in, E_TransferSyntax syntax) {
    if (in.eos()) return quarn::Error();
    const E_TransferSyntax used = dataSetSyntax(in, syntax);
    const E_StreamCompression compression = DcmXfer(used).getStreamCompression();
    if (compression == ESC_unsupported) return quarn::Error();
    if (compression != ESC_none && in.installCompressionFilter(compression).bad()) return quarn::Error();
    return NestingWalk(in).run(used);
}

/// Makes a stream over the file checked, from the given offset of the file.
using StreamOpener = std::function<std::unique_ptr<DcmInputStream>(offile_off_t offset)>;

quarn::Error checkFile(const StreamOpener& open) {
    const std::unique_ptr<DcmInputStream> stream = open(0);
    DcmInputStream& in = *stream;
    if (!in.good()) return quarn::Error();
    // The preamble and "DICM", else the file begins with its meta header or data set.
    char preamble[DCM_PreambleLen + DCM_MagicLen];
    in.mark();
    const bool hasPreamble = in.read(preamble, sizeof preamble) == static_cast<offile_off_t>(sizeof preamble) &&
                             std::memcmp(preamble + DCM_PreambleLen, DCM_Magic, DCM_MagicLen) == 0;
    if (!hasPreamble) in.putback();
    if (in.eos()) return quarn::Error();
    // The meta header is read in the encoding its first bytes show. With a group
    // length it may run over any part of the file, so the whole file is walked
    // in that encoding, the header followed on the way.
    ToolkitReader reader;
    const E_TransferSyntax metaSyntax = reader.checkTransferSyntax(in);
    MetaHeader meta;
    meta.start = in.tell();
    if (quarn::Error e = NestingWalk(in, &meta).run(metaSyntax)) return e;
    if (meta.open) return quarn::Error(); // the header runs to the end: no data set
    // The data set behind it, in the transfer syntax the header names (every one
    // it names, should a crafted header name several), else the one its first
    // bytes show.
    std::vector<E_TransferSyntax> syntaxes;
    for (const std::string& uid : meta.syntaxes) syntaxes.push_back(DcmXfer(uid.c_str()).getXfer());
    if (syntaxes.empty()) syntaxes.push_back(EXS_Unknown);
    std::sort(syntaxes.begin(), syntaxes.end());
    syntaxes.erase(std::unique(syntaxes.begin(), syntaxes.end()), syntaxes.end());
    for (const E_TransferSyntax syntax : syntaxes) {
        // Walked already when there is no header and nothing named.
        if (meta.end == meta.start && syntax == EXS_Unknown) continue;
        const std::unique_ptr<DcmInputStream> dataStream = open(0);
        DcmInputStream& data = *dataStream;
        if (!data.good()) return quarn::Error();
        if (data.skip(meta.end) != meta.end) continue;
        if (quarn::Error e = walkDataSet(data, syntax)) return e;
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

quarn::Error checkNesting(int descriptor) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        auto shared = shareDescriptor(descriptor);
        if (!shared.hasValue()) return std::move(shared).error();
        return checkFile([&](offile_off_t offset) { return std::make_unique<DescriptorInputStream>(*shared, offset); });
    });
}

quarn::Error checkNesting(quarn::memory::View<const unsigned char> dataSet, E_TransferSyntax syntax) noexcept {
    return quarn::guarded([&]() -> quarn::Error {
        DcmInputBufferStream in;
        if (dataSet.size() > 0) in.setBuffer(dataSet.data(), static_cast<offile_off_t>(dataSet.size()));
        in.setEos();
        return walkDataSet(in, syntax);
    });
}

} // namespace quarncom
