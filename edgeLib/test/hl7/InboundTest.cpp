// The inbound HL7 folder against the simulated cloud service: a dropped file
// arrives byte for byte, announced with its size in 8 hexadecimal digits, and
// leaves the folder; a refusal moves it into "rejected"; with the cloud down or
// refusing the handshake it stays and is tried again until the cloud takes it;
// a file still being written is not sent early.

#include "edgeLib/service/hl7/Inbound.h"
#include "edgeLib/test/hl7/HL7CloudTest.h"
#include "quarnLib/conf/Doc.h"

#include "quarnLib/test/support/fileContents.h"
#include "quarnLib/test/support/freePort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace hl7_inbound_test {

using edge::service::hl7::Inbound;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Waits (bounded, 60 s) until `done` holds.
bool within60s(const std::function<bool()>& done) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
}

// Each test calls start() to configure and run the service, feeds the folder through drop() or by
// writing into it, and then judges by the simulator's records and by what is left on disk.
class InboundFolderTest : public edge::test::HL7CloudTest {
protected:
    void TearDown() override {
        // The service must go while what the base class set up still stands; left to the member's
        // destructor, it would outlive the base TearDown().
        folder_.reset();
        HL7CloudTest::TearDown();
    }

    fs::path watched() const { return dir_.path() / "hl7-in"; }

    void start(const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json values = {{"path", watched().native()},
                                 {"min_file_interval", "200ms"},
                                 {"max_file_interval", "1s"},
                                 {"failsafe_idle_interval", "1h"},
                                 {"failsafe_kickback_interval", "200ms"}};
        // Keys in `extra` replace the defaults above, and a null value removes one.
        values.merge_patch(extra);
        quarn::conf::globalDoc().loadJson({{"services", {{"hl7-inbound", values}}}});
        folder_ = std::make_unique<Inbound>();
        // A failed ASSERT returns from start() only: the calling test is marked failed but runs
        // on.
        ASSERT_NO_THROW(folder_->init());
    }

    /// Writes `content` under a temporary name and renames it into the folder.
    void drop(const std::string& name, const std::string& content) {
        const fs::path staging = dir_.path() / ("staging-" + name);
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and the file closed before the rename.
        std::ofstream(staging, std::ios::binary) << content;
        // Both paths lie under dir_, so the rename shows the service the complete file at once,
        // not a growing one.
        fs::rename(staging, watched() / name);
    }

    static std::vector<nlohmann::json> uploads() { return uploadsSoFar(); }


    // Pads with zeros to at least 8 lower-case digits: 64 bytes give "00000040".
    static std::string sizeField(std::size_t n) {
        char text[16];
        std::snprintf(text, sizeof text, "%08zx", n);
        return text;
    }

    std::unique_ptr<Inbound> folder_;
};

TEST_F(InboundFolderTest, DroppedFilesArriveByteForByteAndLeave) {
    start();
    const std::string message = "MSH|^~\\&|LAB|HOSP|RIS|SITE|20240102||ORU^R01|F1|P|2.5\rPID|1||42\r";
    // Any name: with an extension, without one; bytes outside ASCII kept.
    const std::string binary = std::string("MSH|^~\\&|\xc3\xa9\x00\x1c\x0b|x\r\n", 16);
    drop("message.hl7", message);
    drop("NOEXT", binary);
    drop("ten", "0123456789");
    ASSERT_TRUE(within60s([&] { return uploads().size() == 3; }));
    // A recorded upload does not mean the file has left the folder yet, hence a second wait.
    // is_empty throws on a missing path, so "rejected" must exist too.
    ASSERT_TRUE(within60s([&] { return fs::is_empty(watched() / "rejected") && !fs::exists(watched() / "ten") &&
                                        !fs::exists(watched() / "NOEXT") && !fs::exists(watched() / "message.hl7"); }));
    // The files may arrive in any order, so the request lines are looked up by body; the three
    // contents differ and cannot overwrite each other.
    std::map<std::string, std::string> bodies;
    for (const auto& r : uploads()) {
        const std::string body = edge::test::uploadBody(r);
        bodies[body] = r.value("line", "");
    }
    for (const std::string& content : {message, binary, std::string("0123456789")}) {
        // Checked before the lookup below, because operator[] would quietly insert an empty line
        // for a missing body.
        ASSERT_TRUE(bodies.count(content)) << testing::PrintToString(content);
        EXPECT_EQ(bodies[content], "inbound-HL7|sim-token|file|" + sizeField(content.size()));
    }
    // Spelled out by hand, so that an error in sizeField() cannot hide: ten bytes are 0000000a.
    EXPECT_EQ(bodies["0123456789"], "inbound-HL7|sim-token|file|0000000a");
    EXPECT_TRUE(fs::is_empty(watched() / "ignored"));
}

TEST_F(InboundFolderTest, RefusedFileIsRejectedAndNotSent) {
    // Set before the start, so that the first announcement already meets the refusal.
    sim_->control({{"cmd", "fault"}, {"verb", "inbound_hl7"}, {"reply", "NO"}});
    start();
    drop("refused.hl7", "MSH|^~\\&|A|B|C|D|T||ADT^A01|R1|P|2.3\r");
    ASSERT_TRUE(within60s([&] { return fs::exists(watched() / "rejected" / "refused.hl7"); }));
    EXPECT_FALSE(fs::exists(watched() / "refused.hl7"));
    const auto records = uploads();
    ASSERT_EQ(records.size(), 1u); // one try, no retry
    // The request line was recorded but no content followed: the refusal came before any byte of
    // the file was sent.
    EXPECT_EQ(edge::test::uploadBody(records[0]), "");
    EXPECT_EQ(quarn::test::readFile(watched() / "rejected" / "refused.hl7"), "MSH|^~\\&|A|B|C|D|T||ADT^A01|R1|P|2.3\r");
}

TEST_F(InboundFolderTest, UnreachableOrRefusingCloudIsRetriedUntilItTakesTheFile) {
    // Nothing listens on the cloud's port first; then the cloud refuses the
    // handshake; then it takes the file.
    connectTo(quarn::test::freePort());
    start();
    const std::string message = "MSH|^~\\&|A|B|C|D|T||ADT^A01|RETRY|P|2.3\r";
    drop("retry.hl7", message);
    const auto failures = [&] { return countRecords("Failed to handle"); };
    // A second failure is what proves a retry; one would only show the first attempt.
    ASSERT_TRUE(within60s([&] { return failures() >= 2; }));
    EXPECT_TRUE(fs::exists(watched() / "retry.hl7"));
    EXPECT_TRUE(fs::is_empty(watched() / "rejected"));

    // The fault is in place before the service is pointed at the live port, so no attempt can slip
    // through in between.
    sim_->control({{"cmd", "fault"}, {"verb", "prelude"}, {"reply", "NO"}});
    connectTo(sim_->port());
    // The count includes the failures of the first phase, so this phase is measured from here.
    // Asking for two more leaves room for an attempt on the old port that fails late.
    const int before = failures();
    ASSERT_TRUE(within60s([&] { return failures() >= before + 2; }));
    EXPECT_TRUE(fs::exists(watched() / "retry.hl7"));
    EXPECT_TRUE(fs::is_empty(watched() / "rejected"));
    EXPECT_TRUE(uploads().empty());

    // The same service instance carries on, without a restart or a new drop.
    sim_->control({{"cmd", "clear_faults"}});
    ASSERT_TRUE(within60s([&] { return !fs::exists(watched() / "retry.hl7"); }));
    const auto records = uploads();
    // Exactly one record: the failed attempts before it left no duplicate upload.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(edge::test::uploadBody(records[0]), message);
    EXPECT_TRUE(fs::is_empty(watched() / "rejected"));
}

TEST_F(InboundFolderTest, FileBeingWrittenIsNotSentEarly) {
    start();
    // Written in place rather than through drop(), so the service can see the file while it grows.
    const fs::path file = watched() / "slow.hl7";
    const std::string part = "MSH|^~\\&|A|B|C|D|T||ADT^A01|SLOW|P|2.3\r";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string written;
    // Each 700 ms pause is longer than min_file_interval (200 ms) and shorter than
    // max_file_interval (1 s). The five together take 3.5 s, so a file sent merely because of its
    // age would be caught.
    for (int i = 0; i < 5; ++i) {
        const std::string piece = i == 0 ? part : "NTE|" + std::to_string(i) + "\r";
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        written += piece;
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(uploads().empty()) << "sent while being written, after piece " << i;
    }
    ::close(fd);
    ASSERT_TRUE(within60s([&] { return uploads().size() == 1 && !fs::exists(file); }));
    // The body must hold all five pieces, 39 bytes of MSH and four NTE segments of 6 bytes, 63 in
    // all.
    EXPECT_EQ(edge::test::uploadBody(uploads()[0]), written);
}

} // namespace hl7_inbound_test
