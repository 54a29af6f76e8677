/*
 * Checks path resolving against real links on disk, built under the fixture's temporary folder.
 * Where all names exist, realpath serves as the yardstick. The other tests cover names that do not
 * exist, relative input, links that loop and chains that are too long. Their expected paths start
 * from the folder's own real path, so a link above it cannot upset the comparison.
 */
#include "quarnLib/file/resolve.h"

#include "quarnLib/error/Code.h"
#include "quarnLib/test/file/FsTempFolder.h"
#include "quarnLib/test/support/ErrorMatchers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace fsopstest {

using quarn::test::IsOk;
using quarn::error::Code;
using quarn::file::resolve;

class Resolve : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        // realpath of the folder itself: /tmp may be a link on some systems.
        char buffer[PATH_MAX];
        ASSERT_NE(::realpath(tmp.path().c_str(), buffer), nullptr);
        real = buffer;
    }
    TempFolder tmp;
    fs::path real;
};

// Returns an empty string on failure, which the caller rules out before comparing, so a broken
// setup is not taken for a match.
std::string realpathOf(const fs::path& p) {
    char buffer[PATH_MAX];
    return ::realpath(p.c_str(), buffer) ? buffer : "";
}

TEST_F(Resolve, AgreesWithRealpath) {
    fs::create_directories(tmp / "a/b/c");
    fs::create_directories(tmp / "x/y");
    writeText(tmp / "a/b/c/f", "");
    fs::create_directory_symlink(real / "a/b", tmp / "x/absLink");   // absolute target
    fs::create_directory_symlink("../a/b", tmp / "x/relLink");       // relative to the link's folder
    fs::create_directory_symlink("relLink", tmp / "x/linkToLink");   // a chain
    fs::create_directory_symlink("y/..", tmp / "x/dotLink");         // resolves to x itself
    fs::create_symlink("c/f", tmp / "a/b/fileLink");

    // In "x/linkToLink/../b/c" the order matters: the links lead to a/b first, ".." then gives a,
    // and the result is a/b/c. Cancelling ".." against the link's name beforehand would give
    // x/b/c, which does not exist.
    const char* cases[] = {
        "a/b/c/f",           "x/absLink/c/f",       "x/relLink/c",
        "x/linkToLink/c/f",  "x/absLink/fileLink",  "x/linkToLink/../b/c",
        "x/dotLink/relLink", "x/relLink/./c/../c/f",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::string expected = realpathOf(tmp / c);
        ASSERT_FALSE(expected.empty());
        const auto r = resolve(P(tmp / c));
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->fsPath().native(), expected);
    }
}

TEST_F(Resolve, KeepsNamesThatDoNotExist) {
    fs::create_directories(tmp / "target");
    fs::create_directory_symlink(real / "target", tmp / "link");
    // The link is still followed, and the names missing below its target are then kept as written.
    EXPECT_EQ(resolve(P(real / "link/missing/y")).value(), P(real / "target/missing/y"));
    EXPECT_EQ(resolve(P(real / "none/z")).value(), P(real / "none/z"));
    EXPECT_EQ(resolve("/").value(), quarn::file::Path("/"));
}

TEST_F(Resolve, RefusesRelativePaths) {
    for (const char* text : {"a/b", "./a", ""}) {
        SCOPED_TRACE(text);
        const auto r = resolve(text);
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::TryFail));
        EXPECT_EQ(r.error().message(), quarn::string::Str(std::string(text) + (*text ? " " : "") + "is a relative path"));
    }
}

TEST_F(Resolve, LoopsAndTheHopLimit) {
    fs::create_symlink("self", tmp / "self");
    fs::create_symlink(real / "selfAbs", tmp / "selfAbs");
    fs::create_symlink("pong", tmp / "ping");
    fs::create_symlink("ping", tmp / "pong");
    // chainN: a chain of N links that ends in the folder "end".
    fs::create_directory(tmp / "end");
    // Link i points to link i + 1 and the last one to "end", so chain(2) makes chain2_0, which
    // leads to chain2_1, which leads to "end". The result names the first link, from which n links
    // must be followed.
    const auto chain = [&](int n) {
        const std::string prefix = "chain" + std::to_string(n) + "_";
        for (int i = 0; i < n; ++i)
            fs::create_symlink(i + 1 == n ? std::string("end") : prefix + std::to_string(i + 1),
                               tmp / (prefix + std::to_string(i)));
        return prefix + "0";
    };
    const std::string ok39 = chain(39);
    const std::string over40 = chain(40);

    struct Case {
        std::string name;
        const char* message; // nullptr: success
    };
    // A link to itself is reported as a loop, whereas ping and pong point at each other and run
    // into the limit. A chain of 39 links is still followed to its end, and one of 40 is not.
    const Case cases[] = {
        {"self", "Loop detected while resolving"},
        {"selfAbs/x", "Loop detected while resolving"},
        {"ping", "Exceeded limit while resolving"},
        {ok39 + "/f", nullptr},
        {over40 + "/f", "Exceeded limit while resolving"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from real keeps links above the temporary folder from using up part of the
        // limit.
        const fs::path input = real / c.name;
        const auto r = resolve(P(input));
        if (!c.message) {
            ASSERT_THAT(r, IsOk());
            EXPECT_EQ(*r, P(real / "end/f"));
            continue;
        }
        ASSERT_FALSE(r.hasValue());
        EXPECT_TRUE(r.error().is(Code::TryFail));
        EXPECT_EQ(r.error().message(), std::string(c.message) + " " + input.native());
    }
}

} // namespace fsopstest
