#pragma once
// A private temporary folder for a test, removed with everything in it when the
// folder object goes away.
//
//     quarn::test::TempFolder tmp;              // e.g. /tmp/quarn-test-Ab12Cd
//     ASSERT_TRUE(tmp.ok());
//     std::ofstream(tmp / "config.json") << "{}";
//
// A folder that cannot be made is reported as a test failure at once; ok() tells
// the test to stop there.
//
// A death test's child runs the test body again; a SharedTempFolder lets it use
// the folder of its parent, which judges what the child left there:
//
//     quarn::test::SharedTempFolder shared("MY_TEST_FOLDER");
//     EXPECT_EXIT(crashInto(shared.path()), testing::KilledBySignal(SIGSEGV), "");
//     EXPECT_TRUE(std::filesystem::exists(shared / "report"));

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn::test {

class TempFolder {
public:
    /// Makes `<base>/<prefix>-XXXXXX` (mkdtemp, mode 0700). An empty `base` stands
    /// for the system's temporary folder ($TMPDIR, else /tmp).
    explicit TempFolder(const std::filesystem::path& base = {}, std::string_view prefix = "quarn-test") {
        std::filesystem::path parent = base;
        if (parent.empty()) {
            std::error_code ec;
            parent = std::filesystem::temp_directory_path(ec);
            if (ec) parent = "/tmp";
        }
        std::string pattern = (parent / prefix).native() + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            const int err = errno;
            ADD_FAILURE() << "Cannot make a temporary folder " << pattern << ": " << std::strerror(err);
        }
    }

    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!ec) return;
        // A test may have taken away our own rights on something inside.
        grantOwner(path_);
        std::filesystem::remove_all(path_, ec);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /// False when the folder could not be made; path() is empty then.
    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    /// The path of `name` inside the folder (`name` may hold further levels).
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    /// Gives the owner full rights on `folder` and every folder below it; links
    /// are not followed.
    static void grantOwner(const std::filesystem::path& folder) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) grantOwner(it->path());
        }
    }

    std::filesystem::path path_;
};

/// A TempFolder that the test process makes and names in the environment variable
/// `variable` for as long as it lives; a process started with that variable set
/// (a death test's child) takes the named folder instead of making one and leaves
/// it in place.
class SharedTempFolder {
public:
    explicit SharedTempFolder(const char* variable, const std::filesystem::path& base = {},
                              std::string_view prefix = "quarn-test")
        : variable_(variable) {
        if (const char* inherited = std::getenv(variable)) {
            path_ = inherited;
            return;
        }
        folder_.emplace(base, prefix);
        if (!folder_->ok()) return;
        path_ = folder_->path();
        ::setenv(variable, path_.c_str(), 1);
    }

    ~SharedTempFolder() {
        if (folder_) ::unsetenv(variable_);
    }

    SharedTempFolder(const SharedTempFolder&) = delete;
    SharedTempFolder& operator=(const SharedTempFolder&) = delete;

    /// False when the folder could not be made; path() is empty then.
    bool ok() const { return !path_.empty(); }
    /// True in the process that made the folder (and removes it).
    bool made() const { return folder_.has_value(); }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    const char* variable_;
    std::optional<TempFolder> folder_;
    std::filesystem::path path_;
};

} // namespace quarn::test
