/*
 * Checks how the cloud keys and the secret are read from a JSON file, and above all when the
 * reader refuses. The fixture writes cloud-keys.json into a temporary folder. The tests then call
 * loadCloudKeys with the folder, or readCloudKeyFile with the file's path, and look at the keys or
 * at the error. Wrong content must give InvalidState and wrong ownership, mode or file type
 * InvalidAccess. The refusals of bad content, open modes and deep nesting also go through
 * expectNoSecretIn, so a message that quotes a value from the file fails the test.
 */
#include "quarnLib/crypto/legacy/keyFile.h"

#include "quarnLib/test/support/ErrorMatchers.h"
#include "quarnLib/test/support/TempFolder.h"
#include "quarnLib/test/support/onStack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using quarn::crypto::legacy::loadCloudKeys;
using quarn::crypto::legacy::readCloudKeyFile;
using quarn::error::Code;
using quarn::test::HasError;
using testing::HasSubstr;

namespace {

constexpr const char* key1 = "133457799bbcdff1";
constexpr const char* key2 = "0e329232ea6d0d73";
// Distinctive enough that a substring search in an error message does not match it by chance.
constexpr const char* secret = "S3cr3t-psk-value";

class CloudKeyFile : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with a folder that
    // was not made.
    void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

    // Replaces the key file and gives it exactly `mode`, whatever the umask of the test process
    // is.
    std::filesystem::path write(const std::string& content, mode_t mode = 0600) {
        const auto file = tmp_ / "cloud-keys.json";
        // A file left with mode 0400 by an earlier round could not be reopened for writing by an
        // ordinary user. Removing it needs rights on the folder only, and a missing file is no
        // error.
        std::filesystem::remove(file);
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the mode changes.
        std::ofstream(file) << content;
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }

    static std::string doc(const std::string& members) { return "{" + members + "}"; }

    /// No error text holds a key, the secret or any other value of the file.
    static void expectNoSecretIn(const quarn::Error& e) {
        const std::string text = e.what();
        // The last two are the malformed values of the bad-content cases: a message may name the
        // member but not repeat what it held.
        for (const char* s : {key1, key2, secret, "notakey", "12345"}) EXPECT_THAT(text, testing::Not(HasSubstr(s)));
    }

    quarn::test::TempFolder tmp_;
};

TEST_F(CloudKeyFile, ReadsKeyOneAndTheSecret) {
    write(doc(std::string("\"des_key_1\": \"") + key1 + "\", \"psk_secret\": \"" + secret + "\""));
    const auto keys = loadCloudKeys(tmp_.path());
    ASSERT_THAT(keys, quarn::test::IsOk());
    EXPECT_EQ(keys->pskSecret.reveal(), secret);
    // 0123456789abcdef under key 1 (the FIPS 46-3 example).
    const std::string block("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    // The second argument picks the key. One block of 8 bytes gives exactly 8 bytes back, so no
    // padding is added.
    EXPECT_EQ(keys->des.Encrypt(block, 1), std::string("\x85\xe8\x13\x54\x0f\x0a\xb4\x05", 8));
    // No key 2 in the file: mode 2 is refused, never a built-in key.
    EXPECT_THROW((void)keys->des.Encrypt(block, 2), quarn::Error);
}

TEST_F(CloudKeyFile, KeysTwoAndThreeWhenTheFileHasThem) {
    // The keys are swapped on purpose: the known ciphertext of key1 must now come from modes 2 and
    // 3 and must not come from mode 1. A mode that fell back to the first key would fail here.
    write(doc(std::string("\"des_key_1\": \"") + key2 + "\", \"des_key_2\": \"" + key1 + "\", \"des_key_3\": \"" +
              key1 + "\", \"psk_secret\": \"\""));
    const auto keys = loadCloudKeys(tmp_.path());
    ASSERT_THAT(keys, quarn::test::IsOk());
    // An empty secret is accepted as long as the member is present; a file without the member is
    // refused in the next test.
    EXPECT_TRUE(keys->pskSecret.empty());
    const std::string block("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    EXPECT_EQ(keys->des.Encrypt(block, 2), std::string("\x85\xe8\x13\x54\x0f\x0a\xb4\x05", 8));
    EXPECT_EQ(keys->des.Encrypt(block, 3), std::string("\x85\xe8\x13\x54\x0f\x0a\xb4\x05", 8));
    EXPECT_NE(keys->des.Encrypt(block, 1), std::string("\x85\xe8\x13\x54\x0f\x0a\xb4\x05", 8));
}

TEST_F(CloudKeyFile, BadContentIsRefusedWithoutShowingIt) {
    // k1 and s are bare members without braces, so that the cases can join them freely.
    const std::string k1 = std::string("\"des_key_1\": \"") + key1 + "\"";
    const std::string s = std::string("\"psk_secret\": \"") + secret + "\"";
    // Each message is only a part of the expected text. In the array case, substr(13) drops the
    // quoted name, the colon and the blank (11 + 1 + 1 characters), which leaves the quoted key:
    // valid JSON, but not an object. The unknown member differs from a real name by one
    // underscore, so a misspelt optional key is reported rather than ignored.
    const struct {
        const char* why;
        std::string content;
        const char* message;
    } cases[] = {
        {"not JSON", std::string("des_key_1=") + key1 + "\npsk_secret=" + secret, "is not a JSON object"},
        {"broken JSON", "{" + k1 + ", " + s, "is not a JSON object"},
        {"an array", "[" + k1.substr(13) + "]", "is not a JSON object"},
        {"empty", "", "is not a JSON object"},
        {"no key 1", doc(s), "holds no \"des_key_1\""},
        {"no secret", doc(k1), "holds no \"psk_secret\""},
        {"key 1 too short", doc("\"des_key_1\": \"notakey\", " + s), "\"des_key_1\" that is not 16 hexadecimal"},
        {"key 1 a number", doc("\"des_key_1\": 12345, " + s), "\"des_key_1\" that is not a text"},
        {"key 2 bad", doc(k1 + ", \"des_key_2\": \"notakey\", " + s), "\"des_key_2\" that is not 16 hexadecimal"},
        {"secret a number", doc(k1 + ", \"psk_secret\": 12345"), "\"psk_secret\" that is not a text"},
        {"unknown member", doc(k1 + ", " + s + ", \"des_key1\": \"notakey\""), "holds an unknown member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto file = write(c.content);
        const auto keys = readCloudKeyFile(file);
        // Must be fatal, since the lines below read the error of a failed result.
        ASSERT_THAT(keys, HasError(Code::InvalidState, HasSubstr(c.message)));
        EXPECT_THAT(keys.error().message(), HasSubstr(file.string()));
        expectNoSecretIn(keys.error());
    }
}

TEST_F(CloudKeyFile, OnlyAPrivateRegularFileOfRootOrTheServiceUser) {
    const std::string good = doc(std::string("\"des_key_1\": \"") + key1 + "\", \"psk_secret\": \"" + secret + "\"");
    for (const mode_t mode : {0600, 0400}) {
        write(good, mode);
        EXPECT_THAT(loadCloudKeys(tmp_.path()), quarn::test::IsOk()) << std::oct << mode;
    }
    // Each mode opens the file to group or others by at least one bit; 0610 and 0601 show that the
    // execute bit alone is enough for a refusal.
    for (const mode_t mode : {0644, 0640, 0604, 0660, 0610, 0601}) {
        // The trace prints the mode in decimal: 0644 appears as 420.
        SCOPED_TRACE(mode);
        write(good, mode);
        const auto keys = loadCloudKeys(tmp_.path());
        EXPECT_THAT(keys, HasError(Code::InvalidAccess, HasSubstr("must give no access to group or others")));
        if (!keys.hasValue()) expectNoSecretIn(keys.error());
    }

    // A link to a good file is refused, never followed.
    const auto target = tmp_ / "elsewhere.json";
    {
        std::ofstream(target) << good;
    }
    // With a private mode on the target, the link itself is the only reason left to refuse.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // The loop above left a file under this name, and a link cannot be created over it.
    std::filesystem::remove(tmp_ / "cloud-keys.json");
    std::filesystem::create_symlink(target, tmp_ / "cloud-keys.json");
    EXPECT_THAT(loadCloudKeys(tmp_.path()), HasError(Code::InvalidAccess, HasSubstr("is a symbolic link")));
    // Removes the link, not its target.
    std::filesystem::remove(tmp_ / "cloud-keys.json");

    // Not a regular file.
    std::filesystem::create_directory(tmp_ / "cloud-keys.json");
    ::chmod((tmp_ / "cloud-keys.json").c_str(), 0700);
    // Mode 0700 gives group and others nothing, so the refusal must come from the file type.
    EXPECT_THAT(loadCloudKeys(tmp_.path()), HasError(Code::InvalidAccess, HasSubstr("is not a regular file")));
    std::filesystem::remove(tmp_ / "cloud-keys.json");

    // Missing: the system's code.
    EXPECT_THAT(loadCloudKeys(tmp_.path()),
                HasError(std::errc::no_such_file_or_directory, HasSubstr("Cannot open the cloud key file")));

    // Another user's file.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Reached by root only. The content and mode are good, and root may open the file whoever owns
    // it, so the owner check has to decide.
    const auto file = write(good);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const auto keys = loadCloudKeys(tmp_.path());
    EXPECT_THAT(keys, HasError(Code::InvalidAccess, HasSubstr("belongs to uid 65534, not to root or to the service user")));
}

TEST_F(CloudKeyFile, DeepNestingIsRefusedWithoutDeepRecursion) {
    // 32,700 nested arrays fit under the 64 KiB bound; read on a 1 MiB stack.
    const std::string k1 = std::string("\"des_key_1\": \"") + key1 + "\"";
    const std::string s = std::string("\"psk_secret\": \"") + secret + "\"";
    // nested(3, "\"x\"") gives [[["x"]]].
    const auto nested = [](std::size_t levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    // objects(2) gives {"a":{"a":0}}. A level costs 6 bytes, so 10,000 levels take 60,001 bytes
    // and stay below the size bound.
    const auto objects = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
        return text + "0" + std::string(levels, '}');
    };
    // The last case nests only 4 levels, the outer object included, so it passes the depth limit
    // and fails on the member's type instead.
    const struct {
        const char* why;
        std::string content;
        const char* message;
    } cases[] = {
        {"32,700 arrays", nested(32'700, ""), "nests arrays or objects deeper than 16 levels"},
        {"arrays in a member", doc(k1 + ", \"des_key_2\": " + nested(32'000, "\"x\"") + ", " + s),
         "nests arrays or objects deeper than 16 levels"},
        {"objects in a member", doc(k1 + ", " + s + ", \"psk_extra\": " + objects(10'000)),
         "nests arrays or objects deeper than 16 levels"},
        {"shallow nesting", doc(k1 + ", \"psk_secret\": " + nested(3, "\"x\"")), "\"psk_secret\" that is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto file = write(c.content);
        quarn::ErrorOr<quarn::crypto::legacy::CloudKeys> keys = quarn::Error();
        // 1 << 20 bytes shared by 32,700 levels leave about 32 bytes for each, too little for a
        // call per level. A reader that recursed would overflow this stack instead of returning
        // the error.
        quarn::test::onStackOf(std::size_t{1} << 20, [&] { keys = readCloudKeyFile(file); });
        ASSERT_THAT(keys, HasError(Code::InvalidState, HasSubstr(c.message)));
        EXPECT_THAT(keys.error().message(), HasSubstr(file.string()));
        expectNoSecretIn(keys.error());
    }
}

TEST_F(CloudKeyFile, LargeFileIsRefused) {
    // Apart from its length the file is valid: 70,000 characters of secret alone exceed the 65,536
    // bytes allowed.
    write(doc(std::string("\"des_key_1\": \"") + key1 + "\", \"psk_secret\": \"" + std::string(70000, 'x') + "\""));
    EXPECT_THAT(loadCloudKeys(tmp_.path()), HasError(Code::InvalidState, HasSubstr("is larger than 64 KiB")));
}

} // namespace
