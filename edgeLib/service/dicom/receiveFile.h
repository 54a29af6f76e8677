#pragma once
// Receiving the data set of one C-STORE into a new file whose every write is
// checked.
//
// The toolkit's own file stream closes its file without looking at the result,
// so a failed last flush (a full disk, an I/O error, a file-size limit) would
// leave a short file behind a reception that looks complete. receiveFile writes
// through a stream of its own over a descriptor: each write is checked and
// counted, and the file is flushed to the device and closed, both checked, before
// it counts as received.
//
//     const internal::ReceivedFile got = internal::receiveFile(association, request, id, part, 120);
//     if (got.network.bad()) ...   // no data set: abort the association, nothing to answer
//     if (got.file) ...            // data set read, file not whole: answer a failure
//     // else: `part` holds the meta header and every byte of the data set, on the device

#include "quarnLib/error/Error.h"
#include "quarnLib/file/Path.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdint>

struct T_ASC_Association;
struct T_DIMSE_C_StoreRQ;

namespace edge::service::dcm::internal {

/// What receiveFile did.
struct ReceivedFile {
    /// The network side: bad when the data set could not be read (time-out, the
    /// peer's abort, a data set on another presentation context than its command).
    OFCondition network;
    /// The file side: the file could not be created, written whole, flushed or
    /// closed. The data set was still read to its end, so that it can be answered.
    quarn::Error file;
    /// Data set bytes received from the network.
    std::uint64_t dataSetBytes = 0;
    /// Bytes in the file: the meta header and the data set.
    std::uint64_t fileBytes = 0;
};

/// Creates `path` (exclusively, mode 0600), writes a file meta header made from
/// the request (its SOP Class and Instance UIDs), the accepted transfer syntax of
/// `presentationContextId` and the calling AE title, then receives the data set
/// into it, waiting at most `timeoutSeconds` for each piece. When the whole data
/// set is in the file, the file is flushed to the device and closed. On every
/// failure the file is removed again. Never throws.
ReceivedFile receiveFile(T_ASC_Association& association, const T_DIMSE_C_StoreRQ& request,
                         unsigned char presentationContextId, const quarn::file::Path& path,
                         int timeoutSeconds) noexcept;

} // namespace edge::service::dcm::internal
