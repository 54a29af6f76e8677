#pragma once
// Modality worklist C-FIND: the pieces of the listener's handler
// (SCP::handleCFIND) that stand apart from the listener object.
//
// The gateway keeps no worklist: each C-FIND request becomes one flat query
// string, sent to the cloud service as one worklist search, and every worklist
// item of the reply becomes the identifier of one Pending response, followed by
// one Success. The cloud does all matching; nothing is filtered or cut here.
//
//   calling_aetitle=US01&called_aetitle=GATEWAY&name=DOE%20JANE&aetitle=US01&
//   modality=US&start=20240101000000&end=20240101235959&now=20240101093000
//
// Every value is percent-encoded (only letters, digits and "-._~" stay), so no
// request value can add a field or break the cloud request line. Date and time
// values are the gateway's local time; request values are sent as they are
// (wildcards and ranges included), only "^", "*" and "?" of the patient's name
// become blanks.
//
// The request's identifier is received as bytes first, unparsed: one larger than
// a mebibyte, or whose sequences nest deeper than quarncom::maxSequenceNesting
// (the toolkit's reader would overflow its stack), is answered 0xC000 unread and
// the association goes on.

#include "quarnLib/conn/AETitles.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>
#include <dcmtk/ofstd/oftypes.h>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class DcmDataset;
struct T_ASC_Association;
struct T_DIMSE_C_FindRQ;
struct T_DIMSE_C_FindRSP;

namespace edge::service::dcm::internal {

/// One key of a worklist query; an absent or empty value contributes nothing.
struct QueryEntry {
    quarn::string::Str key;
    std::optional<quarn::string::Str> value;

    bool operator==(const QueryEntry&) const = default;
};

/// The entries "start", "end" and "now", in this order, for a Scheduled
/// Procedure Step Start Date `date` and Start Time `time` (either may be absent),
/// at `now` in the gateway's local time:
///   "now"    now, whole seconds, as YYYYMMDDhhmmss;
///   a date   "D1-D2" gives D1 and D2, "D", "D-" and "-D" give D for both;
///            times "T1-T2" give T1 and T2, a single "T" gives T and "235959",
///            none "000000" and "235959"; start = first date and first time,
///            end = last date and last time. Nothing is validated or widened;
///   no date  today from "000000" to "235959" (the time is not used).
/// A date or time made only of "-" counts as absent.
std::vector<QueryEntry> getTimeKeys(std::chrono::system_clock::time_point now,
                                    const std::optional<quarn::string::StrView>& date,
                                    const std::optional<quarn::string::StrView>& time);

/// The query string of a worklist request identifier: "calling_aetitle",
/// "called_aetitle", "name", "patientid", "birthdate", "sex", "accession" and,
/// when the request has a Scheduled Procedure Step Sequence item, "aetitle",
/// "modality" and the time keys of its start date and time, each with a present,
/// non-empty value, percent-encoded, joined by "&". May throw.
quarn::string::Str buildWorklistQuery(const quarn::conn::AETitles& aeTitles, DcmDataset& identifier,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The search that answers a worklist query (the listener's cloud seam).
using WorklistSearch = std::function<quarn::ErrorOr<std::vector<nlohmann::json>>(quarn::string::StrView query)>;

/// The state of one C-FIND exchange, on the handler's stack; the find provider
/// passes its address to every callback call.
struct WorklistFindContext {
    /// The association's AE titles.
    const quarn::conn::AETitles& aeTitles;
    /// The cloud search, asked once, on the first call.
    const WorklistSearch& search;
    /// Set when the search or the conversion of a result failed.
    quarn::Error error;
    /// The whole reply; result i is converted by call i + 1 only.
    std::vector<nlohmann::json> results;

    WorklistFindContext(const quarn::conn::AETitles& titles, const WorklistSearch& searchCall);
    ~WorklistFindContext();
};

/// The find provider's callback (`callbackData` is a WorklistFindContext). Call 1
/// searches; call n hands out result n - 1 as a new data set (owned by the
/// toolkit from then on) with Pending 0xFF00, then Success 0x0000 without
/// identifier; a failure answers 0xC000 (with the data set as far as it was
/// written), a cancel 0xFE00. Never throws.
void findSCPWorklistCallback(void* callbackData, OFBool cancelled, T_DIMSE_C_FindRQ* request,
                             DcmDataset* requestIdentifiers, int responseCount, T_DIMSE_C_FindRSP* response,
                             DcmDataset** responseIdentifiers, DcmDataset** statusDetail) noexcept;

/// The find provider of a C-FIND `request` that arrived on
/// `presentationContextId`: receives its identifier (see above), then answers as
/// the toolkit's DIMSE_findProvider does, with findSCPWorklistCallback and
/// `context` (a C-CANCEL looked for before each response). A refused identifier
/// is answered 0xC000 with the reason in `context.error`. Returns bad when no
/// identifier could be read or a response could not be sent (the association
/// cannot go on). May throw (an exhausted memory).
OFCondition provideWorklist(T_ASC_Association& association, unsigned char presentationContextId,
                            T_DIMSE_C_FindRQ& request, WorklistFindContext& context);

} // namespace edge::service::dcm::internal
