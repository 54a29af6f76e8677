/*
 * Answers C-STORE requests, checks the names they carry, and packs the sender of an incoming file
 * into the file's name. discardCSTORE drains a data set nobody keeps and then replies through
 * sendStoreResponse. incomingFileStem and parseIncomingStem are a pair: both depend on the same
 * separator and field order, so a change to one needs the same change in the other.
 */
#include "edgeLib/service/dicom/cstore.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/netText.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/memory/View.h"
#include "quarnLib/string/base64.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/util/random.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace edge::service::dcm::internal {

namespace {

using quarn::log::Level;
using quarn::log::Topic;

// Not in the base64url alphabet, so finding it in a stem shows that the stem is not encoded.
constexpr char kFieldSeparator = '\x7F';

/// The pieces of `text` between 0x7F bytes, empty pieces kept.
std::vector<quarn::string::Str> splitFields(quarn::string::StrView text) {
    // n separators give n + 1 pieces: "a", 0x7F, 0x7F, "b" becomes "a", "" and "b". Empty text
    // gives one empty piece, so the result is never empty.
    std::vector<quarn::string::Str> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(kFieldSeparator, begin);
        fields.emplace_back(text.substr(begin, end == quarn::string::StrView::npos ? quarn::string::StrView::npos
                                                                                  : end - begin));
        if (end == quarn::string::StrView::npos) return fields;
        begin = end + 1;
    }
}

// Needs at least three fields, in the order calling title, called title, peer; the indexing is
// unchecked, so callers test the count first.
IncomingName nameOf(const std::vector<quarn::string::Str>& fields) {
    return IncomingName{quarn::conn::AETitles(fields[0], fields[1]), fields[2]};
}

} // namespace

// A failed send comes back as a bad OFCondition inside the value; the error side is for a comment
// that could not be stored or an exception. Callers have to look at both.
quarn::ErrorOr<OFCondition> sendStoreResponse(T_ASC_Association& association, const T_DIMSE_C_StoreRQ& request,
                                              unsigned char presentationContextId, std::uint16_t status,
                                              quarn::string::StrView comment) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<OFCondition> {
        T_DIMSE_C_StoreRSP response{};
        response.DimseStatus = status;
        response.MessageIDBeingRespondedTo = request.MessageID;
        OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                            sizeof response.AffectedSOPClassUID);
        OFStandard::strlcpy(response.AffectedSOPInstanceUID, request.AffectedSOPInstanceUID,
                            sizeof response.AffectedSOPInstanceUID);
        // The two UIDs are optional in the response, and the toolkit sends them only when these
        // bits are set.
        response.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
        response.DataSetType = DIMSE_DATASET_NULL;
        if (comment.empty())
            return DIMSE_sendStoreResponse(&association, presentationContextId, &request, &response, nullptr);
        // The comment travels as Error Comment in the status detail. It is copied first because a
        // view need not end in the null that the toolkit's call expects.
        DcmDataset detail;
        const OFCondition put = detail.putAndInsertString(DCM_ErrorComment, quarn::string::Str(comment).c_str());
        if (put.bad()) return quarncom::makeDcmtkErr(put);
        return DIMSE_sendStoreResponse(&association, presentationContextId, &request, &response, &detail);
    });
}

quarn::ErrorOr<std::pair<OFCondition, quarn::util::Size>> discardCSTORE(T_ASC_Association& association,
                                                                        const T_DIMSE_C_StoreRQ& request,
                                                                        unsigned char presentationContextId,
                                                                        quarn::time::Duration timeout,
                                                                        std::uint16_t status,
                                                                        quarn::string::StrView comment) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<std::pair<OFCondition, quarn::util::Size>> {
        DIC_UL bytesRead = 0;
        DIC_UL pdvCount = 0;
        // Rounds toward zero: 1500 ms becomes 1, and anything under a second becomes 0.
        const int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout.chrono()).count());
        // The data set has to be read off the association before the reply, or its bytes would
        // still be waiting where the next command is expected. If reading fails, no response is
        // sent.
        const OFCondition read = DIMSE_ignoreDataSet(&association, DIMSE_NONBLOCKING, seconds, &bytesRead, &pdvCount);
        if (read.bad()) return quarncom::makeDcmtkErr(read);

        auto sent = sendStoreResponse(association, request, presentationContextId, status, comment);
        if (!sent.hasValue()) return std::move(sent).error();
        // The condition may still be bad here; the size counts the bytes that were read and
        // dropped.
        return std::pair{*sent, quarn::util::Size(bytesRead)};
    });
}

quarn::Error checkSOPInstanceUID(quarn::string::StrView uid) noexcept {
    // Tests length and characters only: "1.2.840" passes, while an empty value, "1.2/3" or 65
    // digits fail.
    const bool valid = !uid.empty() && uid.size() <= 64 &&
                       std::all_of(uid.begin(), uid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (valid) return quarn::Error();
    return quarn::makeError(quarn::error::Code::InvalidParam,
                            quarn::toMessage("SOP Instance UID is not 1 to 64 digits and dots"));
}

quarn::Error checkAETitle(quarn::string::StrView title) noexcept {
    const bool valid = !title.empty() && title.size() <= 16 && std::none_of(title.begin(), title.end(), [](char c) {
        // Where char is signed, a byte such as 0xE9 is negative and would pass for a control
        // character; as unsigned it is 233 and is accepted. 0x7F is refused, as it would split a
        // title into two fields of a file stem.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '|' || c == '\\';
    });
    if (valid) return quarn::Error();
    return quarn::makeError(quarn::error::Code::InvalidParam,
                            quarn::toMessage("AE title is not 1 to 16 characters without '|', '\\' and control characters"));
}

// Joins calling title, called title, peer, association id and 16 random bytes, then encodes the
// whole. Fields of 4, 7, 8 and 4 bytes with four separators and the random part make 43 bytes,
// hence 58 characters. The text fields must not contain 0x7F, or the later ones shift when parsed.
quarn::string::Str incomingFileStem(const quarn::conn::AETitles& aeTitles, quarn::string::StrView peer,
                                    quarn::string::StrView associationId) {
    // Keeps stems apart for files that share titles, peer and association.
    std::array<unsigned char, 16> random{};
    quarn::util::fillRandom(quarn::memory::View<unsigned char>(random.data(), random.size()));
    quarn::string::Str bytes;
    bytes.append(aeTitles.calling).push_back(kFieldSeparator);
    bytes.append(aeTitles.called).push_back(kFieldSeparator);
    bytes.append(peer).push_back(kFieldSeparator);
    bytes.append(associationId).push_back(kFieldSeparator);
    bytes.append(reinterpret_cast<const char*>(random.data()), random.size());
    return quarn::string::base64Encode<quarn::string::Base64UrlUnpadded>(quarn::string::StrView(bytes));
}

// Tells two failures apart: text that does not decode is an error, while text that splits into too
// few fields gives an empty optional. The association id and the random bytes are not returned.
quarn::ErrorOr<std::optional<IncomingName>> parseIncomingStem(quarn::string::StrView stem) noexcept {
    return quarn::guarded([&]() -> quarn::ErrorOr<std::optional<IncomingName>> {
        if (stem.find(kFieldSeparator) != quarn::string::StrView::npos) {
            const auto fields = splitFields(stem);
            // An unencoded stem must have exactly four fields, that is three separators.
            if (fields.size() != 4) return std::optional<IncomingName>();
            return std::optional(nameOf(fields));
        }
        auto decoded = quarn::string::base64Decode<quarn::string::Base64UrlUnpadded>(stem);
        if (!decoded.hasValue()) return std::move(decoded).error();
        const auto fields =
            splitFields(quarn::string::StrView(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
        // Only a lower bound, since the random tail may itself contain 0x7F and split into more
        // pieces. The first three fields come before it and are not affected.
        if (fields.size() < 4) return std::optional<IncomingName>();
        return std::optional(nameOf(fields));
    });
}

} // namespace edge::service::dcm::internal
