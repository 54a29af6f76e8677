/*
 * Runs secret::protect and secret::unprotect against real files in a temporary folder. Two inputs
 * decide whether a stored text can be read: the 32-byte key file in the key folder and the machine
 * id file. Both paths are settings of the secret namespace that outlive a call, so the fixture
 * points them into its own folder before each test and clears them afterwards. The tests then
 * change, remove or replace one input at a time, expect an error instead of a value, and check
 * that the error text gives away neither the clear value nor the key.
 */
#include "quarnLib/conf/secret.h"

#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/fileContents.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace secret = quarn::conf::secret;
using quarn::test::readFile;
using quarn::test::writeFile;
using quarn::ErrorOr;
using quarn::string::Str;
using quarn::string::StrView;

// Stands in front of each protected text. It is 18 characters long, and what follows is the base64
// form of nonce, value and tag, so tests skip marker.size() characters to reach the payload.
constexpr StrView marker = "$ferrow-secret$v1$";
constexpr StrView machineA = "0123456789abcdef0123456789abcdef\n";
constexpr StrView machineB = "fedcba9876543210fedcba9876543210\n";

// Gives the bare names, hidden files included, so a leftover temporary file shows up. The iterator
// promises no order: compare against one name or a count, or sort first.
std::vector<Str> entries(const fs::path& folder) {
    std::vector<Str> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.emplace_back(e.path().filename().string());
    return names;
}

// Sets the umask for a scope and puts the old one back even when an ASSERT returns early. The
// umask belongs to the whole process, so a value left behind would change the files of later
// tests. A copy would restore it too early, hence none is allowed.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

class SecretTest : public ::testing::Test {
protected:
    // The machine id must be in place before the first protect, which fails without one. No key
    // file is made here: the first protect of a test creates it.
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        conf_ = root_ / "conf";
        fs::create_directory(conf_);
        machineId_ = root_ / "machine-id";
        writeFile(machineId_, machineA);
        secret::setMachineIdFile(machineId_);
        secret::setKeyFolder(conf_);
    }

    // Both settings would otherwise still name this test's folder when the next test runs.
    void TearDown() override {
        secret::setKeyFolder({});
        secret::setMachineIdFile({});
    }

    fs::path keyFile() const { return conf_ / "config.key"; }

    // Uses EXPECT and an empty result because ASSERT can't be used in a function that returns a
    // value. After a failure the test goes on with an empty text.
    Str protectOk(StrView clear) {
        auto r = secret::protect(clear);
        EXPECT_TRUE(r.hasValue()) << r.error().what();
        return r.hasValue() ? r.value() : Str();
    }

    /// A failed unprotect whose error names neither the clear value, nor the
    /// stored text, nor the key file's key in any common spelling.
    void expectFailsWithoutLeak(const ErrorOr<Str>& result, StrView clear, StrView stored) {
        // ASSERT leaves only this helper, not the calling test, so a loop over cases goes on after
        // a failure.
        ASSERT_FALSE(result.hasValue()) << "unexpectedly gave a value";
        const Str message = result.error().message();
        const Str what = result.error().what();
        EXPECT_FALSE(message.empty());
        std::vector<Str> forbidden{Str(clear)};
        // Only the payload is forbidden, as the marker itself is no secret. A text that is just
        // the marker, or shorter, adds nothing here.
        if (stored.size() > marker.size())
            forbidden.emplace_back(stored.substr(marker.size()));
        // symlink_status does not follow links, so a folder or a link under the key's name is not
        // read as a key.
        if (fs::is_regular_file(fs::symlink_status(keyFile()))) {
            const Str key = readFile(keyFile());
            forbidden.push_back(key);
            Str hex;
            for (const unsigned char c : key)
                hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
            forbidden.push_back(hex);
            // Base64 needs 4 characters for every 3 bytes begun, and EVP_EncodeBlock also writes a
            // closing NUL. For 32 bytes that is 4 * 11 + 1 = 45; the returned length of 44 then
            // cuts the NUL off.
            Str b64(4 * ((key.size() + 2) / 3) + 1, '\0');
            b64.resize(static_cast<std::size_t>(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()))));
            forbidden.push_back(b64);
        }
        // Empty entries, such as the key from an empty key file, must be skipped: an empty string
        // is found at position 0 of every message and would count as a leak.
        for (const Str& f : forbidden) {
            if (f.empty())
                continue;
            EXPECT_EQ(message.find(f), Str::npos) << "error message leaks a secret: " << message;
            EXPECT_EQ(what.find(f), Str::npos) << "error text leaks a secret";
        }
    }

    quarn::test::TempFolder root_{{}, "ferrow-secret"};
    fs::path conf_;
    fs::path machineId_;
};

// The values cover the empty string, UTF-8, a NUL inside (the length 8 is given so that the
// literal isn't cut at it), a long value, and a clear value that itself begins with the marker.
// That last one must be protected like any other and not be taken for already protected.
TEST_F(SecretTest, RoundTripKeepsEveryValue) {
    const Str values[] = {
        Str(""),
        Str("p"),
        Str("p\xC3\xA4sswort \xE2\x9C\x93 \xE5\xAF\x86\xE7\xA0\x81"),
        Str(std::string("with\0nul", 8)),
        Str(100000, 'x'),
        Str(marker) + "AAAA",
    };
    for (const Str& clear : values) {
        SCOPED_TRACE(clear.substr(0, 40));
        const Str stored = protectOk(clear);
        EXPECT_TRUE(secret::looksProtected(stored));
        EXPECT_NE(stored, clear);
        const auto back = secret::unprotect(stored);
        ASSERT_TRUE(back.hasValue()) << back.error().what();
        EXPECT_EQ(back.value(), clear);
    }
}

TEST_F(SecretTest, EachProtectUsesAFreshNonce) {
    const Str first = protectOk("same value");
    const Str second = protectOk("same value");
    // The nonce comes first in the payload, and 16 base64 symbols carry its 12 bytes.
    EXPECT_NE(first, second);
    // Different nonces in front, not just a different tail.
    EXPECT_NE(first.substr(0, marker.size() + 16), second.substr(0, marker.size() + 16));
    for (const Str& stored : {first, second}) {
        const auto back = secret::unprotect(stored);
        ASSERT_TRUE(back.hasValue()) << back.error().what();
        EXPECT_EQ(back.value(), "same value");
    }
}

// Needs no fixture, since the text alone decides. The marker counts only at the very start, in
// this exact case and with this version: "v2", a leading blank and a marker at the end are all
// refused.
TEST(SecretMarker, ClearValuesDoNotLookProtected) {
    const StrView clearValues[] = {
        "", "password", "$ferrow-secret$", "$ferrow-secret$v2$AAAA", " $ferrow-secret$v1$AAAA",
        "$FERROW-SECRET$V1$AAAA", "AAAA$ferrow-secret$v1$",
    };
    for (const StrView clear : clearValues)
        EXPECT_FALSE(secret::looksProtected(clear)) << clear;
}

TEST_F(SecretTest, AlteredTextFails) {
    // 16 bytes of value: nonce, value and tag make 44 bytes, so the text ends in one '='.
    const Str clear = "hunter2-secret-1";
    const Str stored = protectOk(clear);
    ASSERT_EQ(stored.back(), '=');

    // Every symbol of the payload with its lowest bit flipped. In the symbol before
    // the '=' that bit is unused: that text decodes to the same bytes, yet one
    // stored value has one text only.
    constexpr StrView alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = marker.size(); i < stored.size() - 1; ++i) {
        Str altered = stored;
        // Flipping the lowest bit of the index gives the neighbour in the alphabet: 'A' (0)
        // becomes 'B' (1) and '/' (63) becomes '+' (62). The result is again a valid symbol, so
        // the text stays well-formed base64 in its symbols.
        altered[i] = alphabet[alphabet.find(altered[i]) ^ 1];
        SCOPED_TRACE(i);
        expectFailsWithoutLeak(secret::unprotect(altered), clear, altered);
    }

    const Str tooShort = Str(marker) + Str(36, 'A'); // 27 bytes: less than nonce and tag
    // Covers a missing payload, foreign symbols, a lost last group, lost padding, and extra text
    // behind or in front. The last entry has no marker: unprotect reports an error for clear text
    // and does not hand it back unchanged.
    const Str malformed[] = {
        Str(marker),
        Str(marker) + "!!!!",
        stored.substr(0, stored.size() - 4),
        stored.substr(0, stored.size() - 1),
        stored + "\n",
        stored + "AAAA",
        " " + stored,
        tooShort,
        clear,
    };
    for (const Str& text : malformed) {
        SCOPED_TRACE(text);
        expectFailsWithoutLeak(secret::unprotect(text), clear, text);
    }
    // The original still reads: nothing above damaged the key.
    EXPECT_EQ(secret::unprotect(stored).value(), clear);
}

TEST_F(SecretTest, AnotherMachineCannotRead) {
    const Str clear = "db-password-42";
    const Str stored = protectOk(clear);

    // The key file stays the same here, so the failure comes from the machine id alone.
    writeFile(machineId_, machineB);
    expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);

    // Same id with other surrounding blanks is the same machine.
    writeFile(machineId_, "  0123456789abcdef0123456789abcdef  \n\n");
    EXPECT_EQ(secret::unprotect(stored).value(), clear);

    // An empty or blank id is an error in both directions. If protect accepted it, the stored
    // value would be tied to no particular machine.
    for (const StrView unusable : {StrView(""), StrView(" \n")}) {
        writeFile(machineId_, unusable);
        expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);
        EXPECT_FALSE(secret::protect(clear).hasValue());
    }
    fs::remove(machineId_);
    expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);
    EXPECT_FALSE(secret::protect(clear).hasValue());
}

TEST_F(SecretTest, MissingKeyFileFailsAndCreatesNone) {
    const Str clear = "api-token-7";
    const Str stored = protectOk(clear);

    // Reading with a folder that holds no key must leave that folder empty; only protect may
    // create a key.
    const fs::path other = root_ / "other";
    fs::create_directory(other);
    secret::setKeyFolder(other);
    expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);
    EXPECT_TRUE(entries(other).empty());

    // A lost key file is not silently replaced on read, and a new key cannot read old values.
    secret::setKeyFolder(conf_);
    fs::remove(keyFile());
    expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);
    EXPECT_FALSE(fs::exists(keyFile()));
    // This protect creates a fresh key file, so the old text now fails because of a wrong key and
    // no longer because of a missing one.
    protectOk("new value");
    expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);
}

TEST_F(SecretTest, KeyFileIsCreatedWithMode0600) {
    // With a umask of 0 the mode is exactly what the creating code asked for. Under a stricter
    // umask such as 077, a file requested with 0666 would also end up as 0600 and hide the
    // mistake.
    const UmaskGuard openMask(0);
    EXPECT_FALSE(fs::exists(keyFile()));
    protectOk("value");
    struct stat st {};
    // lstat looks at the entry itself, so a link to a regular file would not pass as one. The mask
    // 07777 also covers the setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(keyFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // No temporary file is left behind.
    EXPECT_EQ(entries(conf_), std::vector<Str>{"config.key"});

    // Later protects keep the key.
    const Str key = readFile(keyFile());
    protectOk("another value");
    EXPECT_EQ(readFile(keyFile()), key);
}

// Each case puts something unusable under the key's name, and both calls must fail while leaving
// it as it was. The link to a key has the right size of 32 bytes, so it is refused for being a
// link and not for its content.
TEST_F(SecretTest, UnusableKeyFileIsNeitherUsedNorReplaced) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& key, const fs::path& root);
    };
    const Case cases[] = {
        {"too short", [](const fs::path& key, const fs::path&) { writeFile(key, "short"); }},
        {"too long", [](const fs::path& key, const fs::path&) { writeFile(key, Str(33, 'k')); }},
        {"empty", [](const fs::path& key, const fs::path&) { writeFile(key, ""); }},
        {"a folder", [](const fs::path& key, const fs::path&) { fs::create_directory(key); }},
        {"a link to a key",
         [](const fs::path& key, const fs::path& root) {
             writeFile(root / "elsewhere.key", Str(32, 'k'));
             fs::create_symlink(root / "elsewhere.key", key);
         }},
        {"a dangling link",
         [](const fs::path& key, const fs::path& root) { fs::create_symlink(root / "missing.key", key); }},
    };
    const Str clear = "smtp-password";
    const Str stored = protectOk(clear);
    const fs::path saved = root_ / "saved.key";
    // The real key moves out of conf_, which frees its name for the cases and keeps the count of
    // entries below at one.
    fs::rename(keyFile(), saved);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(keyFile(), root_.path());
        // The type is taken without following links; otherwise a link replaced by a regular file
        // could go unnoticed. Content is compared for regular files only, as the other kinds may
        // have none to read.
        const auto before = fs::symlink_status(keyFile()).type();
        const Str content = fs::is_regular_file(fs::symlink_status(keyFile())) ? readFile(keyFile()) : Str();

        EXPECT_FALSE(secret::protect(clear).hasValue());
        expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);

        EXPECT_EQ(fs::symlink_status(keyFile()).type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(readFile(keyFile()), content);
        }
        EXPECT_EQ(entries(conf_).size(), 1u);
        // Removes the link and not its target, and the folder case works because the folder is
        // still empty. The next case needs the name free.
        fs::remove(keyFile());
    }
}

TEST_F(SecretTest, NoKeyFolderIsAnError) {
    const Str clear = "ldap-bind";
    const Str stored = protectOk(clear);
    secret::setKeyFolder({});
    EXPECT_FALSE(secret::keyFolder().has_value());
    EXPECT_FALSE(secret::protect(clear).hasValue());
    expectFailsWithoutLeak(secret::unprotect(stored), clear, stored);

    // Setting the folder again is enough to read the old value, so the failed calls left nothing
    // behind that blocks the key.
    secret::setKeyFolder(conf_);
    EXPECT_EQ(secret::keyFolder(), conf_);
    EXPECT_EQ(secret::unprotect(stored).value(), clear);
}

// All threads may find no key file at the same moment. If each kept a key of its own, only values
// made with the one left on disk could be read back.
TEST_F(SecretTest, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int threadCount = 8;
    std::vector<ErrorOr<Str>> results(threadCount);
    {
        // Each thread writes only its own element, and the vector is never resized. The jthreads
        // join at the end of this block, so the results are complete before they are read below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < threadCount; ++i)
            threads.emplace_back([&results, i] { results[i] = secret::protect("value " + std::to_string(i)); });
    }
    for (int i = 0; i < threadCount; ++i) {
        ASSERT_TRUE(results[i].hasValue()) << results[i].error().what();
        const auto back = secret::unprotect(results[i].value());
        ASSERT_TRUE(back.hasValue()) << "thread " << i << ": " << back.error().what();
        EXPECT_EQ(back.value(), "value " + std::to_string(i));
    }
    EXPECT_EQ(entries(conf_), std::vector<Str>{"config.key"});
}

TEST_F(SecretTest, AnotherProcessReadsWhatThisOneWrote) {
    // The child creates the key on first use; this process has never seen it.
    const fs::path out = root_ / "stored.txt";
    // The fork comes before any protect in this test, so the parent can only get the key from the
    // file.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The stream is a temporary, closed and flushed at the end of its statement. That must
        // happen before _exit, which flushes nothing; _exit is used so that the child runs neither
        // the fixture's cleanup nor the rest of the test program.
        const auto stored = secret::protect("shared with the installer");
        if (stored.hasValue())
            std::ofstream(out, std::ios::binary) << stored.value().std();
        ::_exit(stored.hasValue() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto back = secret::unprotect(readFile(out));
    ASSERT_TRUE(back.hasValue()) << back.error().what();
    EXPECT_EQ(back.value(), "shared with the installer");
}

} // namespace
