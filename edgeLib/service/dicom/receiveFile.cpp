/*
 * Receives a C-STORE data set from the network straight into a new file, after a meta header built
 * from the request and the association. Network and file failures are kept apart in the result: a
 * file that cannot be created or started does not stop the reading, because the peer's data has to
 * be taken off the association before an answer can be sent. Once reception ends, the file counts
 * as good only after its write errors, its length, the flush and the close have been checked in
 * that order.
 */
#include "edgeLib/service/dicom/receiveFile.h"

#include "edgeLib/service/dicom/receiveStream.h"
#include "libquarncom/dcmtk/error.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/error/ignore.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/io/Fd.h"
#include "quarnLib/string/toMessage.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace edge::service::dcm::internal {

namespace {

/// Counts the data set bytes the toolkit reports received.
void countReceivedBytes(void* context, unsigned long byteCount) {
    *static_cast<std::uint64_t*>(context) = byteCount;
}

// Callers pass either errno or the number the stream's consumer or the descriptor's close
// returned.
quarn::Error receptionFileError(int err, const char* what, const quarn::file::Path& path) {
    return quarn::Error(quarn::error::systemCode(err), quarn::toMessage(what, path));
}

/// Writes the file meta header of the received instance.
OFCondition writeReceivedMetaHeader(DcmOutputStream& stream, const T_ASC_Association& association,
                            const T_DIMSE_C_StoreRQ& request, unsigned char presentationContextId) {
    T_ASC_PresentationContext context{};
    // The accepted context supplies the transfer syntax the peer uses for this data set, which the
    // header must name so that readers can decode the bytes that follow.
    OFCondition cond = ASC_findAcceptedPresentationContext(association.params, presentationContextId, &context);
    if (cond.bad()) return cond;
    DcmMetaInfo meta;
    const Uint8 version[2] = {0, 1};
    cond = meta.putAndInsertUint8Array(DCM_FileMetaInformationVersion, version, 2);
    // Each step runs only while `cond` is good, so the first failure is the one returned.
    if (cond.good()) cond = meta.putAndInsertString(DCM_MediaStorageSOPClassUID, request.AffectedSOPClassUID);
    if (cond.good()) cond = meta.putAndInsertString(DCM_MediaStorageSOPInstanceUID, request.AffectedSOPInstanceUID);
    if (cond.good()) cond = meta.putAndInsertString(DCM_TransferSyntaxUID, context.acceptedTransferSyntax);
    if (cond.good()) cond = meta.putAndInsertString(DCM_ImplementationClassUID, OFFIS_IMPLEMENTATION_CLASS_UID);
    if (cond.good()) cond = meta.putAndInsertString(DCM_ImplementationVersionName, OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
    if (cond.good())
        cond = meta.putAndInsertString(DCM_SourceApplicationEntityTitle,
                                       association.params->DULparams.callingAPTitle);
    if (cond.bad()) return cond;
    // The group length covers the elements inserted above, so it is computed after the last of
    // them.
    cond = meta.computeGroupLengthAndPadding(EGL_withGL, EPD_noChange, META_HEADER_DEFAULT_TRANSFERSYNTAX,
                                             EET_UndefinedLength);
    if (cond.bad()) return cond;
    // The toolkit expects a write to be bracketed by transferInit and transferEnd, which set up
    // and close the object's transfer state.
    meta.transferInit();
    // The header is written in its own fixed transfer syntax, whatever syntax the data set uses.
    cond = meta.write(stream, META_HEADER_DEFAULT_TRANSFERSYNTAX, EET_ExplicitLength, nullptr);
    meta.transferEnd();
    return cond;
}

} // namespace

ReceivedFile receiveFile(T_ASC_Association& association, const T_DIMSE_C_StoreRQ& request,
                         unsigned char presentationContextId, const quarn::file::Path& path,
                         int timeoutSeconds) noexcept {
    ReceivedFile result;
    const quarn::Error failed = quarn::guarded([&] {
        quarn::io::Fd fd;
        do {
            fd = quarn::io::Fd(::open(path.fsPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        } while (!fd.valid() && errno == EINTR);
        // No return here: the error is kept and reception goes on with descriptor -1.
        if (!fd.valid()) result.file = receptionFileError(errno, "Failed to create", path);

        // Without a file the data set is still read (into a stream that drops it),
        // so that the request can be answered.
        ReceiveStream<FdConsumer> stream(fd.valid() ? fd.get() : -1);
        if (!result.file) {
            const OFCondition meta = writeReceivedMetaHeader(stream, association, request, presentationContextId);
            if (meta.bad()) result.file = quarncom::makeDcmtkErr(meta);
        }
        // Taken before the data set arrives, so it is the length of the meta header alone.
        const auto metaBytes = static_cast<std::uint64_t>(stream.tell());
        T_ASC_PresentationContextID dataContextId = presentationContextId;
        // The context is passed by address in a copy, so that the one the data came in on can be
        // compared with the request's afterwards.
        result.network = DIMSE_receiveDataSetInFile(&association, DIMSE_NONBLOCKING, timeoutSeconds, &dataContextId,
                                                    &stream, countReceivedBytes, &result.dataSetBytes);
        if (result.network.good() && dataContextId != presentationContextId)
            result.network = DIMSE_NOVALIDPRESENTATIONCONTEXTID;
        // Recorded before the early return, so the count is filled in after a failed reception
        // too.
        result.fileBytes = stream.consumer().written();
        if (result.network.bad() || result.file) return;

        // Checked before the lengths, so that a full disk, say, is reported with the system's own
        // error and not as a data set that is not whole.
        if (const int err = stream.consumer().failure()) {
            result.file = receptionFileError(err, "Failed to write", path);
            return;
        }
        // The file holds the meta header and every data set byte the toolkit read.
        if (metaBytes + result.dataSetBytes != result.fileBytes) {
            result.file = quarn::makeError(quarn::error::Code::IO,
                                           quarn::toMessage("Received data set not whole in", path, "file bytes",
                                                            result.fileBytes, "data set bytes", result.dataSetBytes));
            return;
        }
        // Success is reported only once the bytes are flushed, so a crash after the answer does
        // not lose the file's contents.
        if (::fsync(fd.get()) != 0) {
            result.file = receptionFileError(errno, "Failed to flush", path);
            return;
        }
        // Closed by hand because close can still report an error.
        if (const int err = fd.close()) result.file = receptionFileError(err, "Failed to close", path);
    });
    // An error that escaped the block is used only when no more specific file error was recorded.
    if (failed && !result.file) result.file = failed;
    if (result.network.bad() || result.file)
        quarn::ignore(quarn::file::remove(path, false), "the reception's own failure is what is reported");
    return result;
}

} // namespace edge::service::dcm::internal
