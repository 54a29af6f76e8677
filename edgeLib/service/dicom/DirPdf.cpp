// PDF reports in the watched DICOM folder: the description from a side file or
// from the file name, the wait for a recent study of the patient, and the upload.

#include "edgeLib/service/dicom/Dir.h"
#include "edgeLib/service/dicom/dirLogTargets.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/Error.h"
#include "quarnLib/error/systemCode.h"
#include "quarnLib/file/move.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/remove.h"
#include "quarnLib/file/status.h"
#include "quarnLib/json/parse.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace edge::service::dcm {

namespace {

namespace pdfCfg = edge::config::dicomDir::pdf;
using quarn::file::Path;
using quarn::time::Duration;
constexpr auto pdfError = dirLogTargets::error;
constexpr auto pdfWarn = dirLogTargets::warn;
constexpr auto pdfInfo = dirLogTargets::info;
constexpr auto pdfTopic = dirLogTargets::topic;

/// The PDF's side file: "<name>.pdf.info", else "<stem>.info" beside it; the
/// entry itself counts, a link too (it is then refused when read).
std::optional<Path> sideFileOf(const Path& pdf) {
    // Both names are built from copies, because concat changes the path it is called on. For
    // "a/scan.pdf" the first candidate is "a/scan.pdf.info" and the second "a/scan.info".
    const std::filesystem::path& p = pdf.fsPath();
    const Path whole(std::filesystem::path(p).concat(".info"));
    // The longer name wins when both exist; the other file is then neither read nor removed with
    // this PDF.
    if (quarn::file::exists(whole)) return whole;
    const Path byStem(p.parent_path() / std::filesystem::path(p.stem()).concat(".info"));
    if (quarn::file::exists(byStem)) return byStem;
    return std::nullopt;
}

/// The side file's JSON: read whole up to kSideFileLimit, without following a link.
quarn::ErrorOr<nlohmann::json> loadSideFile(const Path& path) {
    auto text = quarn::file::readRegularBounded(path, kSideFileLimit);
    // Read and parse failures reach the caller through the same ErrorOr, so it has to tell them
    // apart by their code.
    if (!text.hasValue()) return std::move(text).error();
    return quarn::json::parse(*text);
}

} // namespace

bool Dir::handlePdf(const Path& path, quarn::file::Stream& stream) {
    nlohmann::json description;
    // Looked up once per attempt: the result also decides the clean-up after the upload. With a
    // side file, neither the maximum wait nor the recent-study check applies.
    const std::optional<Path> side = sideFileOf(path);
    if (side) {
        QUARN_LOG(pdfInfo, quarn::string::format("Handling PDF file {} with associated .info file", path));
        auto loaded = loadSideFile(*side);
        // A side file that could not be read for want of descriptors or memory, or
        // that went meanwhile, is tried again with its PDF.
        if (!loaded.hasValue() && quarn::error::isSystemFailure(loaded.error().code())) throw loaded.error();
        // What is left here is a verdict on the side file itself, so another attempt would not
        // help.
        if (!loaded.hasValue()) {
            QUARN_LOG(pdfError,
                      quarn::string::format("Rejecting PDF {} as associated .info file {} could not be parsed err={}",
                                            path, *side, loaded.error()));
            // The side file has to be moved here, since acceptsFile keeps the folder from handling
            // it. A failed move is only logged and the PDF is rejected all the same.
            auto moved = quarn::file::moveNoReplace(*side, rejectedDir() / side->filename());
            if (!moved.hasValue())
                QUARN_LOG(pdfWarn, quarn::string::format("Rejecting associated .info file {} encountered error {}",
                                                         *side, moved.error()));
            return false;
        }
        description = std::move(*loaded);
    } else {
        QUARN_LOG(pdfInfo, quarn::string::format("Handling PDF file {} and parsing patient ID from filename", path));
        {
            // Held for this block only, so that the study look-up below, which may fetch from the
            // cloud, runs without it. cleanupPdfNoInfo locks the same mutex again, which is why it
            // must be recursive.
            const std::lock_guard held(pdfMutex_);
            const auto now = std::chrono::steady_clock::now();
            // try_emplace keeps an existing time, so the wait runs from the first attempt and not
            // from the latest.
            const auto [entry, inserted] = firstSeen_.try_emplace(path, now);
            const Duration maxWait = *pdfCfg::maxWait;
            if (Duration(now - entry->second) >= maxWait) {
                QUARN_LOG(pdfError,
                          quarn::string::format("Rejecting PDF {} after exceeding max wait time of {}", path, maxWait));
                cleanupPdfNoInfo(path);
                return false;
            }
        }
        const quarn::string::Str token = *pdfCfg::splitToken;
        // The configured segment counts from 1; a 0 is raised to 1, so that index - 1 below cannot
        // wrap.
        const std::uint64_t index = std::max<std::uint64_t>(*pdfCfg::pidSegment, 1);
        // With token "_" and segment 2, "AB_123_x.pdf" gives the pieces "AB", "123", "x" and the
        // patient ID "123".
        const std::vector<quarn::string::Str> pieces = splitOnToken(path.fsPath().stem().native(), token);
        if (pieces.size() < index) {
            QUARN_LOG(pdfError, quarn::string::format("Rejecting PDF {} as filename split on '{}' only has {} item(s) "
                                                      "but configuration for PID index is {}",
                                                      path, token, pieces.size(), index));
            cleanupPdfNoInfo(path);
            return false;
        }
        const quarn::string::Str& patientId = pieces[index - 1];
        // The throw leaves the first-seen entry in place, so the wait goes on counting across
        // attempts.
        if (!recentStudy(patientId))
            throw quarn::makeError(quarn::error::Code::BackOffNeeded, quarn::string::Str("backing-off PDF handling"));
        description = {{"file_suffix", ".pdf"}, {"patient_id", patientId}};
    }

    // The upload must start at the first byte, wherever the stream stood before.
    if (quarn::Error e = stream.seek(0)) throw e;
    if (quarn::Error e = environment_.documents.sendNonDICOM(stream, description)) throw e;
    stream.close();
    QUARN_LOG(pdfInfo, quarn::string::format("Successfully uploaded PDF {}", path));

    if (!side) {
        cleanupPdfNoInfo(path);
    } else if (quarn::Error e = quarn::file::remove(*side, false)) {
        // Only a warning: the PDF is already delivered, and failing the attempt now would send it
        // again.
        QUARN_LOG(pdfWarn, quarn::string::format("Removing associated .info file {} encountered error {}", *side, e));
    }
    return true;
}

void Dir::cleanupPdfNoInfo(const Path& path) noexcept {
    const std::lock_guard held(pdfMutex_);
    firstSeen_.erase(path);
}

bool Dir::recentStudy(quarn::string::StrView patientId) {
    // Loops over a copy, so the studies lock is free during the comparison and a refresh by
    // another thread cannot disturb it.
    for (const nlohmann::json& study : studies()) {
        if (!study.is_object()) continue;
        const auto member = study.find("patient_id");
        if (member == study.end()) continue;
        // A value that is not a string fails the look-up (the JSON type error).
        if (member->get<std::string>() == patientId) return true;
    }
    return false;
}

std::vector<nlohmann::json> Dir::studies() {
    const std::lock_guard held(studiesMutex_);
    // Taken once the lock is held, so a thread that waited for another's refresh measures the age
    // against the new fetch time.
    const auto now = std::chrono::steady_clock::now();
    // fetched_ is needed because a default lastFetch_ is merely the clock's epoch and says nothing
    // about age.
    if (!fetched_ || Duration(now - lastFetch_) >= *pdfCfg::recentStudiesStaleAfter) {
        QUARN_LOG(pdfTopic, "Retrieving recent studies");
        // The age uses the steady clock, but the cloud needs calendar time, cut here to whole
        // seconds: 12:00:00.7 with a look-back of one hour asks from 11:00:00.
        const auto wholeSeconds = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
        const auto since = wholeSeconds - (*pdfCfg::studiesLookBackPeriod).chrono();
        auto fetched = environment_.documents.getStudiesSince(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(since));
        // A failed fetch leaves the cache and its time as they were, so the next call tries again;
        // the stale list is not returned instead.
        if (!fetched.hasValue()) throw std::move(fetched).error();
        cachedStudies_ = std::move(*fetched);
        QUARN_LOG(pdfTopic, quarn::string::format("Retrieved {} recent studies", cachedStudies_.size()));
        // The age counts from before the request, so a slow fetch does not lengthen the life of
        // its result.
        lastFetch_ = now;
        fetched_ = true;
    } else {
        QUARN_LOG(pdfTopic, quarn::string::format("Using {} cached studies", cachedStudies_.size()));
    }
    // The copy is made before the lock is released.
    return cachedStudies_;
}

} // namespace edge::service::dcm
