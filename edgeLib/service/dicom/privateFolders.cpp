/*
 * Chooses base folders from the running host's settings, falling back to the system's temporary
 * folder when no host runs or the setting is empty.
 */
#include "edgeLib/service/dicom/privateFolders.h"

#include "edgeLib/EdgeLibService.h"

#include <filesystem>
#include <system_error>

namespace edge::service::dcm {

namespace {

// The error_code form does not throw when the temporary folder is unusable, for example when
// TMPDIR names no folder; "/tmp" is used then.
quarn::file::Path systemTempFolder() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return quarn::file::Path(ec ? std::filesystem::path("/tmp") : temp);
}

} // namespace

quarn::file::Path defaultScratchRoot() {
    if (const EdgeLibService* host = EdgeLibService::current(); host != nullptr && !host->tempDir().empty()) {
        return host->tempDir();
    }
    return systemTempFolder();
}

quarn::file::Path defaultStateRoot(quarn::string::StrView service) {
    if (const EdgeLibService* host = EdgeLibService::current(); host != nullptr && !host->dataDir().empty()) {
        return host->dataDir() / service;
    }
    return systemTempFolder() / ("ferrow-" + quarn::string::Str(service));
}

} // namespace edge::service::dcm
