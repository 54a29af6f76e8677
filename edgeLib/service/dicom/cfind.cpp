// Modality worklist C-FIND: the query string, the find provider's callback, the
// provider itself and the listener's handler.

#include "edgeLib/service/dicom/cfind.h"

#include "edgeLib/service/dicom/SCP.h"
#include "edgeLib/service/dicom/logTargets.h"
#include "edgeLib/service/dicom/receiveStream.h"
#include "edgeLib/service/dicom/worklistDataset.h"

#include "libquarncom/dcmtk/error.h"
#include "libquarncom/dcmtk/loadLog.h"
#include "libquarncom/dcmtk/nesting.h"
#include "libquarncom/dcmtk/tags.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/net/urlEncoding.h"
#include "quarnLib/string/format.h"
#include "quarnLib/string/toMessage.h"
#include "quarnLib/time/formatTime.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace edge::service::dcm {

namespace internal {

namespace {

using quarn::log::Topic;

/// How long the provider waits for the request's identifier, in seconds.
constexpr int kFindIdentifierTimeout = 120;

/// The largest request identifier taken, in bytes. A worklist query is a handful
/// of keys, a few hundred bytes to a few kilobytes; a mebibyte leaves room for
/// values far longer than any modality sends, while what one exchange holds
/// (and the nesting check walks) stays small for every worker at once.
constexpr std::size_t kMaxFindIdentifierBytes = std::size_t(1) << 20;

/// The non-empty pieces of `text` between "-".
std::vector<quarn::string::StrView> worklistRangeParts(quarn::string::StrView text) {
    std::vector<quarn::string::StrView> parts;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('-', begin);
        if (end == quarn::string::StrView::npos) end = text.size();
        if (end > begin) parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

/// The element's text as stored, whatever its VR; nothing when missing or unreadable.
std::optional<quarn::string::Str> worklistLaxText(DcmItem& item, const DcmTagKey& tag) {
    const auto value = quarncom::getTagLax<quarncom::VR::LO>(item, tag);
    if (!value) return std::nullopt;
    return quarn::string::Str(*value);
}

} // namespace

WorklistFindContext::WorklistFindContext(const quarn::conn::AETitles& titles, const WorklistSearch& searchCall)
    : aeTitles(titles), search(searchCall) {}

WorklistFindContext::~WorklistFindContext() = default;

std::vector<QueryEntry> getTimeKeys(std::chrono::system_clock::time_point now,
                                    const std::optional<quarn::string::StrView>& date,
                                    const std::optional<quarn::string::StrView>& time) {
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const quarn::string::Str nowText = quarn::time::formatLocalTime("%Y%m%d%H%M%S", seconds);

    const std::vector<quarn::string::StrView> dates = date ? worklistRangeParts(*date) : std::vector<quarn::string::StrView>{};
    if (dates.empty()) {
        const quarn::string::Str today = quarn::time::formatLocalTime("%Y%m%d", seconds);
        return {{"start", today + "000000"}, {"end", today + "235959"}, {"now", nowText}};
    }
    const quarn::string::StrView firstDate = dates[0];
    const quarn::string::StrView lastDate = dates.size() >= 2 ? dates[1] : dates[0];
    const std::vector<quarn::string::StrView> times = time ? worklistRangeParts(*time) : std::vector<quarn::string::StrView>{};
    const quarn::string::StrView firstTime = times.empty() ? "000000" : times[0];
    const quarn::string::StrView lastTime = times.size() >= 2 ? times[1] : "235959";
    return {{"start", quarn::string::Str(firstDate) + quarn::string::Str(firstTime)},
            {"end", quarn::string::Str(lastDate) + quarn::string::Str(lastTime)},
            {"now", nowText}};
}

quarn::string::Str buildWorklistQuery(const quarn::conn::AETitles& aeTitles, DcmDataset& identifier,
                                      std::chrono::system_clock::time_point now) {
    std::optional<quarn::string::Str> name = worklistLaxText(identifier, DCM_PatientName);
    if (name) std::replace_if(name->begin(), name->end(), [](char c) { return c == '^' || c == '*' || c == '?'; }, ' ');

    std::vector<QueryEntry> entries{{"calling_aetitle", aeTitles.calling},
                                    {"called_aetitle", aeTitles.called},
                                    {"name", name},
                                    {"patientid", worklistLaxText(identifier, DCM_PatientID)},
                                    {"birthdate", worklistLaxText(identifier, DCM_PatientBirthDate)},
                                    {"sex", worklistLaxText(identifier, DCM_PatientSex)},
                                    {"accession", worklistLaxText(identifier, DCM_AccessionNumber)}};
    DcmItem* step = nullptr;
    if (identifier.findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good() && step != nullptr) {
        entries.push_back({"aetitle", worklistLaxText(*step, DCM_ScheduledStationAETitle)});
        entries.push_back({"modality", worklistLaxText(*step, DCM_Modality)});
        const auto date = worklistLaxText(*step, DCM_ScheduledProcedureStepStartDate);
        const auto time = worklistLaxText(*step, DCM_ScheduledProcedureStepStartTime);
        for (QueryEntry& entry : getTimeKeys(now, date, time)) entries.push_back(std::move(entry));
    }

    quarn::string::Str query;
    for (const QueryEntry& entry : entries) {
        if (!entry.value || entry.value->empty()) continue;
        if (!query.empty()) query += '&';
        query += entry.key;
        query += '=';
        query += quarn::net::urlEncodeComponent(*entry.value);
    }
    return query;
}

void findSCPWorklistCallback(void* callbackData, OFBool cancelled, T_DIMSE_C_FindRQ*, DcmDataset* requestIdentifiers,
                             int responseCount, T_DIMSE_C_FindRSP* response, DcmDataset** responseIdentifiers,
                             DcmDataset** statusDetail) noexcept {
    auto& context = *static_cast<WorklistFindContext*>(callbackData);
    *statusDetail = nullptr;
    *responseIdentifiers = nullptr;
    const quarn::Error failed = quarn::guarded([&] {
        // The conversion may fail where iconv lacks a character set; the values are
        // then used as they came.
        if (requestIdentifiers != nullptr)
            quarn::ignore(quarncom::makeDcmtkErr(requestIdentifiers->convertToUTF8()),
                          "the request's values are used as they came");

        if (cancelled) {
            QUARN_LOG(Topic::DICOM, "C-FIND (modality worklist) callback: request cancelled");
            response->DimseStatus = STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest;
            return;
        }

        std::unique_ptr<DcmDataset> dataset;
        std::size_t index = 0;
        if (responseCount == 1) {
            QUARN_LOG(Topic::DICOM, "C-FIND (modality worklist) callback: request started");
            context.error = quarn::guarded([&]() -> quarn::Error {
                if (requestIdentifiers == nullptr)
                    return quarn::makeError(quarn::error::Code::InvalidParam,
                                            quarn::string::Str("C-FIND request without identifier"));
                const quarn::string::Str query = buildWorklistQuery(context.aeTitles, *requestIdentifiers);
                auto found = context.search(query);
                if (!found) return std::move(found).error();
                context.results = std::move(*found);
                return quarn::Error();
            });
            index = 0;
        } else {
            index = static_cast<std::size_t>(responseCount - 1);
        }
        if (!context.error && responseCount >= 1 && index < context.results.size()) {
            dataset = std::make_unique<DcmDataset>();
            context.error = populateDataset(*dataset, context.results[index]);
        }

        const bool made = dataset != nullptr;
        // Handed over before the status is chosen: a failed conversion goes out
        // with what it wrote. The provider deletes it after sending.
        *responseIdentifiers = dataset.release();

        if (context.error) {
            QUARN_LOG(Topic::DICOM, quarn::string::formatLocationNoFatality(
                                        FMT_COMPILE("C-FIND (modality worklist) callback: encountered error {}"),
                                        std::source_location::current(), context.error));
            response->DimseStatus = STATUS_FIND_Failed_UnableToProcess;
        } else if (made) {
            QUARN_LOG(Topic::DICOM, quarn::string::formatLocationNoFatality(
                                        FMT_COMPILE("C-FIND (modality worklist) callback: sending result {}/{}"),
                                        std::source_location::current(), responseCount, context.results.size()));
            response->DimseStatus = STATUS_FIND_Pending_MatchesAreContinuing;
        } else {
            QUARN_LOG(Topic::DICOM,
                      quarn::string::formatLocationNoFatality(
                          FMT_COMPILE("C-FIND (modality worklist) callback: finished sending {} result(s)"),
                          std::source_location::current(), context.results.size()));
            response->DimseStatus = STATUS_Success;
        }
    });
    if (failed) {
        // Only an exhausted memory gets here; the exchange ends with a failure.
        if (!context.error) context.error = failed;
        response->DimseStatus = STATUS_FIND_Failed_UnableToProcess;
    }
}

namespace {

/// What receiveFindIdentifier got.
struct ReceivedIdentifier {
    /// Bad when no identifier could be read (time-out, the peer's abort, an
    /// identifier on another presentation context than its command): nothing
    /// can be answered.
    OFCondition network;
    /// Why the identifier, read whole, is refused: larger than
    /// kMaxFindIdentifierBytes, nested too deep, or not readable by the toolkit.
    quarn::Error refused;
    /// The identifier, parsed.
    std::unique_ptr<DcmDataset> identifier;
};

/// Receives the identifier that follows the command on `presentationContextId`
/// as bytes, unparsed, checks its size and nesting, and only then has the toolkit
/// parse it (which it does recursively, one level of its call stack per sequence
/// level) in the accepted transfer syntax of that presentation context.
ReceivedIdentifier receiveFindIdentifier(T_ASC_Association& association, unsigned char presentationContextId) {
    ReceivedIdentifier result;
    ReceiveStream<MemoryConsumer> stream(kMaxFindIdentifierBytes);
    T_ASC_PresentationContextID dataContextId = 0;
    result.network = DIMSE_receiveDataSetInFile(&association, DIMSE_NONBLOCKING, kFindIdentifierTimeout,
                                                &dataContextId, &stream, nullptr, nullptr);
    if (result.network.bad()) return result;
    if (dataContextId != presentationContextId) {
        result.network = makeDcmnetCondition(DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error,
                                             "DIMSE: Presentation Contexts of Command and Data Differ");
        return result;
    }
    T_ASC_PresentationContext context{};
    result.network = ASC_findAcceptedPresentationContext(association.params, presentationContextId, &context);
    if (result.network.bad()) return result;

    const quarn::memory::Data<unsigned char>& bytes = stream.consumer().bytes();
    if (const int err = stream.consumer().failure()) {
        result.refused = err == EFBIG ? quarn::makeError(quarn::error::Code::ReadLimitExceeded,
                                                         quarn::toMessage("C-FIND identifier larger than",
                                                                          kMaxFindIdentifierBytes, "bytes"))
                                      : quarn::makeError(quarn::error::Code::StdBadAlloc,
                                                         quarn::string::Str("C-FIND identifier not kept in memory"));
        return result;
    }
    const E_TransferSyntax syntax = DcmXfer(context.acceptedTransferSyntax).getXfer();
    // The check and the read are one load of the identifier for the toolkit's log.
    const quarncom::LoadLogScope load;
    if (quarn::Error e = quarncom::checkNesting(quarn::memory::View<const unsigned char>(bytes), syntax)) {
        result.refused = std::move(e);
        return result;
    }

    // Read as the toolkit's own reception into memory (DIMSE_receiveDataSetInMemory)
    // reads it, here all at once: an identifier cut short is taken as far as it goes.
    DcmInputBufferStream buffer;
    if (!bytes.empty()) buffer.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    buffer.setEos();
    auto identifier = std::make_unique<DcmDataset>();
    identifier->transferInit();
    const OFCondition read = identifier->read(buffer, syntax);
    identifier->transferEnd();
    if (read.bad() && read != EC_StreamNotifyClient) {
        result.refused = quarncom::makeDcmtkErr(read);
        return result;
    }
    result.identifier = std::move(identifier);
    return result;
}

} // namespace

OFCondition provideWorklist(T_ASC_Association& association, unsigned char presentationContextId,
                            T_DIMSE_C_FindRQ& request, WorklistFindContext& context) {
    ReceivedIdentifier received = receiveFindIdentifier(association, presentationContextId);
    if (received.network.bad()) return received.network;
    T_DIMSE_C_FindRSP response{};
    if (received.refused) {
        context.error = std::move(received.refused);
        response.DimseStatus = STATUS_FIND_Failed_UnableToProcess;
        return DIMSE_sendFindResponse(&association, presentationContextId, &request, &response, nullptr, nullptr);
    }

    // The toolkit's find provider from here on: a cancel looked for before each
    // response, every response on the command's presentation context.
    const std::unique_ptr<DcmDataset> identifier = std::move(received.identifier);
    response.DimseStatus = STATUS_FIND_Pending_MatchesAreContinuing;
    OFCondition cond = EC_Normal;
    bool cancelled = false;
    int responseCount = 0;
    while (cond.good() && DICOM_PENDING_STATUS(response.DimseStatus)) {
        ++responseCount;
        cond = DIMSE_checkForCancelRQ(&association, presentationContextId, request.MessageID);
        if (cond.good()) {
            response.DimseStatus = STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest;
            cancelled = true;
        } else if (cond != DIMSE_NODATAAVAILABLE) {
            return cond;
        }
        DcmDataset* responseIdentifier = nullptr;
        DcmDataset* statusDetail = nullptr;
        findSCPWorklistCallback(&context, cancelled, &request, identifier.get(), responseCount, &response,
                                &responseIdentifier, &statusDetail);
        const std::unique_ptr<DcmDataset> ownedIdentifier(responseIdentifier);
        const std::unique_ptr<DcmDataset> ownedDetail(statusDetail);
        if (cancelled) response.DimseStatus = STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest;
        cond = DIMSE_sendFindResponse(&association, presentationContextId, &request, &response, responseIdentifier,
                                      statusDetail);
    }
    return cond;
}

} // namespace internal

quarn::ErrorOr<OFCondition> SCP::handleCFIND(T_ASC_Association& association, T_DIMSE_C_FindRQ& request,
                                             const unsigned char& presentationContextId) noexcept {
    using namespace logTargets;
    return quarn::guarded([&]() -> quarn::ErrorOr<OFCondition> {
        const quarn::conn::AETitles aeTitles = aeTitlesOf(association);
        if (quarn::string::StrView(request.AffectedSOPClassUID) != UID_FINDModalityWorklistInformationModel)
            return quarn::makeError(quarn::error::Code::NotImplemented,
                                    quarn::toMessage("unhandled C-FIND request", request.AffectedSOPClassUID,
                                                     associationText(association)),
                                    quarn::log::Selector(warn));
        QUARN_LOG(info, "Handling C-FIND request (worklist modality)", associationText(association));

        internal::WorklistFindContext context(aeTitles, environment_.cloud.searchWorklist);
        const OFCondition cond = internal::provideWorklist(association, presentationContextId, request, context);
        const quarn::Error failure = cond.good() ? context.error : quarncom::makeDcmtkErr(cond);
        if (failure) {
            QUARN_LOG(error, "C-FIND DIMSE reception failed", failure);
            // A refused identifier, a failed search or conversion was answered 0xC000:
            // the association goes on.
            if (cond.good()) return cond;
            return failure;
        }
        QUARN_LOG(info, "C-FIND request succeeded", associationText(association));
        return cond;
    });
}

} // namespace edge::service::dcm
