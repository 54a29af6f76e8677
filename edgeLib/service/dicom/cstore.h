#pragma once
// The pieces of the DICOM listener's C-STORE reception that stand apart from the
// listener object: answering a C-STORE, reading and discarding a data set that
// will not be kept, the name of a received file, and the checks that keep outside
// values out of paths and cloud request lines.
//
// Incoming file name: the unpadded base64url text of calling AE title, called
// AE title, peer address, association identity and 16 random bytes, joined by
// the byte 0x7F, followed by ".part" while it is received in "receiving" and
// ".dcm" once it is whole in "incoming". The start-up scan reads the first three
// fields back (parseIncomingStem).

#include "quarnLib/conn/AETitles.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"
#include "quarnLib/util/Size.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>
#include <optional>
#include <utility>

struct T_ASC_Association;
struct T_DIMSE_C_StoreRQ;

namespace edge::service::dcm::internal {

/// Sends the C-STORE-RSP of `request` with `status`; a non-empty `comment` goes
/// with it as the Error Comment (0000,0902) of its status detail. Returns the
/// condition of sending, or the error of building the status detail.
quarn::ErrorOr<OFCondition> sendStoreResponse(T_ASC_Association& association, const T_DIMSE_C_StoreRQ& request,
                                              unsigned char presentationContextId, std::uint16_t status,
                                              quarn::string::StrView comment) noexcept;

/// Reads the C-STORE's data set and throws it away (nothing touches the disk),
/// then answers `status` with the Error Comment `comment` as status detail.
/// Returns the condition of sending the answer and the bytes read; an error when
/// the data set cannot be read or the status detail cannot be built.
quarn::ErrorOr<std::pair<OFCondition, quarn::util::Size>> discardCSTORE(T_ASC_Association& association,
                                                                        const T_DIMSE_C_StoreRQ& request,
                                                                        unsigned char presentationContextId,
                                                                        quarn::time::Duration timeout,
                                                                        std::uint16_t status,
                                                                        quarn::string::StrView comment) noexcept;

/// InvalidParam unless `uid` is 1 to 64 characters of digits and dots.
quarn::Error checkSOPInstanceUID(quarn::string::StrView uid) noexcept;

/// InvalidParam unless `title` is 1 to 16 characters without a backslash, a "|"
/// (the cloud line's separator) or a control character.
quarn::Error checkAETitle(quarn::string::StrView title) noexcept;

/// The stem of a new incoming file name (see above), with 16 fresh random bytes.
quarn::string::Str incomingFileStem(const quarn::conn::AETitles& aeTitles, quarn::string::StrView peer,
                                    quarn::string::StrView associationId);

/// What a left-over file's stem tells: its AE titles and the peer address.
struct IncomingName {
    quarn::conn::AETitles aeTitles;
    quarn::string::Str peer;
};

/// Reads a stem in either accepted form: the fields joined by 0x7F (exactly 4
/// fields) or their base64url text (at least 4 fields once decoded). Empty: not
/// a name of this form (to be skipped silently); an error: a stem without 0x7F
/// that is not base64url text.
quarn::ErrorOr<std::optional<IncomingName>> parseIncomingStem(quarn::string::StrView stem) noexcept;

} // namespace edge::service::dcm::internal
