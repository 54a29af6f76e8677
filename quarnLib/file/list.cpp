/*
 * Walks one folder and collects its regular files; an exception thrown by the iterator or the
 * regex search discards the partial list and comes back as an Error.
 */
#include "quarnLib/file/list.h"

#include "quarnLib/error/guard.h"

#include <filesystem>

namespace quarn::file {

ErrorOr<std::vector<Path>> list(const Path& folder, const std::optional<std::regex>& filter) noexcept {
    return guarded([&]() -> ErrorOr<std::vector<Path>> {
        std::vector<Path> files;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder.fsPath())) {
            const std::filesystem::file_status status = entry.symlink_status();
            if (status.type() != std::filesystem::file_type::regular) continue; // not_found: it vanished
            // The search matches anywhere in the name: the expression "a" keeps "data.txt".
            if (filter && !std::regex_search(entry.path().filename().native(), *filter)) continue;
            files.emplace_back(entry.path());
        }
        return files;
    });
}

} // namespace quarn::file
