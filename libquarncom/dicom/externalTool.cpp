/*
 * Turns a program name into a path by probing a list of folders in order. The one-argument lookup
 * takes its list from externalToolFolders, which prefers an override to the built-in folders; the
 * two-argument lookup uses just the list it is given. The override is the shared state here: it is
 * read and swapped under one mutex, and the Scope returned by overrideExternalToolFolders puts the
 * earlier value back.
 */
#include "libquarncom/dicom/externalTool.h"

#include "quarnLib/Quarn/LibApp.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace quarncom::internal {

namespace {

std::mutex overrideMutex;
// Without a value the built-in folders apply. An empty list is still an override: externalToolPath
// then finds nothing and falls back to the executable's folder.
std::optional<std::vector<quarn::file::Path>> overriddenFolders;

/// The folder of the running executable: the application's run path when an
/// application object runs, else the executable itself.
quarn::file::Path executableFolder() {
    std::filesystem::path run;
    if (const auto* app = quarn::Quarn::LibApp::running()) {
        run = app->runPath();
    } else {
        std::error_code ec;
        run = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    return quarn::file::Path(std::filesystem::absolute(run).lexically_normal().parent_path());
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload makes a missing path false instead of an exception. The regular-file
    // test is needed because X_OK on a directory only means that it may be entered.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::vector<quarn::file::Path> externalToolFolders() {
    {
        std::lock_guard lock(overrideMutex);
        if (overriddenFolders) return *overriddenFolders;
    }
    return {executableFolder(), quarn::file::Path("/usr/local/bin"), quarn::file::Path("/usr/bin")};
}

quarn::file::Path externalToolPath(quarn::string::StrView name, const std::vector<quarn::file::Path>& folders) {
    for (const auto& folder : folders) {
        auto candidate = folder / name;
        if (isExecutableFile(candidate.fsPath())) return candidate;
    }
    return folders.empty() ? executableFolder() / name : folders.front() / name;
}

quarn::file::Path externalToolPath(quarn::string::StrView name) { return externalToolPath(name, externalToolFolders()); }

quarn::Scope<> overrideExternalToolFolders(std::vector<quarn::file::Path> folders) {
    std::optional<std::vector<quarn::file::Path>> previous;
    {
        std::lock_guard lock(overrideMutex);
        previous = std::exchange(overriddenFolders, std::move(folders));
    }
    // Holds the list it replaced, so nested overrides unwind correctly when their scopes end in
    // reverse order.
    return quarn::Scope<>([previous = std::move(previous)]() mutable {
        std::lock_guard lock(overrideMutex);
        overriddenFolders = std::move(previous);
    });
}

} // namespace quarncom::internal
