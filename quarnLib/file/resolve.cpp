/*
 * Resolves the links of a path from its last name towards the root, so a link's target is walked
 * in turn, including links inside it. Names found not to be links are set aside and put back in
 * order once only the root is left; only then are "." and ".." removed.
 */
#include "quarnLib/file/resolve.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/error/guard.h"
#include "quarnLib/file/internal/opsSupport.h"
#include "quarnLib/string/toMessage.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quarn::file {

namespace {
// Bounds the walk: a cycle such as a -> b -> a never meets the self-link test below and would
// otherwise go on for ever.
constexpr int hopLimit = 40;

// A failed lstat also reads as "not a link", so a missing name is set aside like an ordinary one
// and the walk goes on with its folder.
bool isLink(const Path& path) noexcept {
    struct stat info {};
    return ::lstat(path.fsPath().c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}
} // namespace

ErrorOr<Path> resolve(const Path& path) noexcept {
    return guarded([&]() -> ErrorOr<Path> {
        const auto location = std::source_location::current();
        if (!path.fsPath().is_absolute())
            return makeError(error::Code::TryFail, toMessage(path, "is a relative path"), std::nullopt, location);

        // Walk from the end: a link is replaced by its target, anything else is
        // set aside and its folder examined next.
        Path current = path;
        // For "/a/l/c" with l -> "/x", "c" is set aside, "/a/l" becomes "/x", then "x" is set
        // aside; read backwards this gives "/x/c".
        std::vector<std::string> names; // set aside, last name first
        int hops = 0;
        while (!current.components().empty()) {
            if (isLink(current)) {
                std::error_code ec;
                const std::filesystem::path stored = std::filesystem::read_symlink(current.fsPath(), ec);
                if (ec)
                    return internal::ops::systemError(ec, toMessage("Failed to resolve", current), location);
                Path target = stored.is_absolute() ? Path(stored) : current.parent() / Path(stored);
                if (target == current)
                    return makeError(error::Code::TryFail, toMessage("Loop detected while resolving", path),
                                     std::nullopt, location);
                current = std::move(target);
                if (++hops >= hopLimit)
                    return makeError(error::Code::TryFail, toMessage("Exceeded limit while resolving", path),
                                     std::nullopt, location);
            } else {
                // ".." is set aside like any other name. With l -> "/x/y", "/a/l/.." must give
                // "/x"; cancelling l against ".." here would give "/a".
                names.push_back(current.filename().fsPath().native());
                current = current.parent();
            }
        }
        for (auto name = names.rbegin(); name != names.rend(); ++name) current /= *name;
        // Working on the text alone is right only now, as the names before each ".." are no longer
        // links.
        std::string normal = current.fsPath().lexically_normal().native();
        while (normal.size() > 1 && normal.back() == '/') normal.pop_back(); // "/a/b/.." gives "/a/"
        return Path(std::move(normal));
    });
}

} // namespace quarn::file
