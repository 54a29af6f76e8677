#pragma once
// edge::service::dcm::Dir: the watched DICOM folder, service "dicom-dir".
//
// Other systems on the site drop DICOM files and PDF reports into the folder
// `services.dicom-dir.path` (subfolders included); each is uploaded to the cloud
// service and then deleted. The watched-folder template (DirMonitor.h) finds the
// files, waits until each is complete, and removes, rejects ("rejected") or
// retries them as handleFile answers.
//
// Each attempt of a DICOM file first copies it through the open file into a
// file of the service's own (privateCopy.h, in `copiesDir`), removed when the
// attempt ends; everything after reads only the copy, so a writer that still
// holds the file cannot change what has been checked. The file travels under
// its SOP Instance UID as its bytes are stored (less padding), which must be 1
// to 64 digits and dots (else the file is rejected, as is one whose bytes give
// no UID). A failure of the system (error::isSystemFailure: descriptors, memory,
// disk, I/O) while the file is copied or read, or its side file read, only fails
// the attempt, which is retried: it is never a verdict on the file. Each attempt runs the processing decision (quarncom::process under
// `dicom.processing_mode`) on the copy in a scratch folder of its own, then
// uploads the processed copy, or the copy as it is, with both AE titles
// "Export" from "127.0.0.1". Processing that fails on an attempt below
// `max_dicom_processing_attempts` fails the attempt; from there on the file goes
// out unprocessed. An attempt after which the name no longer leads to the open
// file fails, and the folder then hands the name's new file over to a context
// of its own. Every processing
// attempt is counted on the disk before it starts (attempts.h, one record per
// file, keyed by its device and inode), so a file whose processing ended the
// process twice is uploaded unprocessed. A
// refusal of the upload itself (ConnNo) counts as already delivered; a refused
// handshake is an ordinary failure and the file is retried.
//
// A PDF (".pdf", any letter case) is uploaded as a document with a JSON
// description: the side file "<name>.pdf.info" or else "<stem>.info" when there
// is one (read whole up to 1 MiB, no link followed; one that is larger or is
// not JSON sends the PDF and itself into "rejected"), else {"file_suffix":
// ".pdf","patient_id": <the name's pid_segment-th component split on
// split_token>}, sent only once the cloud's recent studies (cached, fetched at
// most once per recent_studies_stale_after) hold a study of that patient; a PDF
// that waited `max_wait` since its first attempt is rejected. Side files are
// never handled on their own (acceptsFile refuses ".info").
//
// Threads: the template's file pool runs handleFile, several files at once, never
// two attempts of one file at once. The PDF lock guards the first-seen map, the
// studies lock the cached studies (held across a refresh, so concurrent readers
// wait for it and share its result); no lock is held across an upload.

#include "edgeLib/Config.h"
#include "edgeLib/service/DirMonitor.h"
#include "edgeLib/service/dicom/CloudLink.h"
#include "edgeLib/service/dicom/Processor.h"
#include "quarnLib/error/ErrorOr.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/file/Stream.h"
#include "quarnLib/log/types.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace edge::service::dcm {

/// The largest side file read; a larger one is rejected with its PDF.
inline constexpr std::uint64_t kSideFileLimit = std::uint64_t{1} << 20;

class Dir : public DirMonitor<Config::Services::DicomDir, quarn::log::Topic::DicomFolder, true> {
public:
    /// What the folder uses from outside; the service takes the defaults, tests
    /// pass their own.
    struct Environment {
        /// The DICOM upload (sendDICOM only).
        CloudLink cloud = cloudLink();
        /// The document upload and the recent studies.
        DocumentLink documents = documentLink();
        /// Under which each attempt makes its scratch folder; empty: the host's
        /// private temporary folder (defaultScratchRoot).
        quarn::file::Path scratchRoot;
        /// Where the processing attempt records are kept; empty: "attempts" in
        /// defaultStateRoot("dicom-dir").
        quarn::file::Path attemptsDir;
        /// The processing decision; empty: quarncom::process.
        Processor::ProcessCall process;
        /// Where each DICOM file is copied before it is read (privateCopy.h),
        /// emptied at init; empty: "copies" in defaultStateRoot("dicom-dir").
        quarn::file::Path copiesDir;
        /// Reads the SOP Instance UID of the copy open at the descriptor; empty:
        /// quarncom::getSOPInstanceUID.
        std::function<quarn::ErrorOr<quarn::string::Str>(int descriptor)> readUID;
    };

    /// The service "dicom-dir" with the default environment. Starts nothing.
    Dir();
    explicit Dir(Environment environment);
    ~Dir() override;

    /// Removes the copies an earlier run left (throwing when it cannot), then
    /// starts the folder (DirMonitorBase::init).
    void init() override;

    /// The folder where processing attempt records are kept.
    const quarn::file::Path& attemptsDir() const noexcept { return environment_.attemptsDir; }

    /// One attempt of a PDF: true once uploaded, false to reject it; throws
    /// quarn::Error on a failure worth another attempt (BackOffNeeded "backing-off
    /// PDF handling" while its patient has no recent study).
    bool handlePdf(const quarn::file::Path& path, quarn::file::Stream& stream);
    /// Whether the cached recent studies (refreshed when stale) hold a study whose
    /// "patient_id" is the string `patientId`, byte for byte. Throws the cloud
    /// link's error, or JsonType when a study's "patient_id" is not a string.
    bool recentStudy(quarn::string::StrView patientId);
    /// Forgets when `path` was first seen (nothing when it was not).
    void cleanupPdfNoInfo(const quarn::file::Path& path) noexcept;

protected:
    quarn::ErrorOr<bool> handleFile(const quarn::file::Path& path, quarn::file::Stream& stream,
                                    std::uint32_t attempts) override;
    /// False for side files (".info"), true for every other file.
    bool acceptsFile(const quarn::file::Path& path) override;
    /// The pdf section's interval for a PDF, the folder's for every other file.
    quarn::time::Duration minFileInterval(const quarn::file::Path& path) override;
    quarn::time::Duration maxFileInterval(const quarn::file::Path& path) override;

private:
    using SteadyTime = std::chrono::steady_clock::time_point;

    quarn::ErrorOr<bool> handleDicom(const quarn::file::Path& path, quarn::file::Stream& stream,
                                     std::uint32_t attempts, SteadyTime start);
    /// A copy of the cached studies, refreshed first when stale.
    std::vector<nlohmann::json> studies();

    Environment environment_;
    std::recursive_mutex pdfMutex_;
    std::map<quarn::file::Path, SteadyTime> firstSeen_;
    std::recursive_mutex studiesMutex_;
    SteadyTime lastFetch_{};
    /// False until the first successful refresh: the cache starts stale.
    bool fetched_ = false;
    std::vector<nlohmann::json> cachedStudies_;
};

/// Whether the file name's extension (from its last "."; a name whose only "." is
/// its first character has none) equals `extension`, ASCII letters folded.
bool hasExtensionNoCase(const quarn::file::Path& path, quarn::string::StrView extension);

/// `text` split on every occurrence of `token` (a whole substring, left to right,
/// without overlap), empty pieces kept; an empty text gives no piece, an empty
/// token (or one longer than the text) the whole text.
std::vector<quarn::string::Str> splitOnToken(quarn::string::StrView text, quarn::string::StrView token);

} // namespace edge::service::dcm
