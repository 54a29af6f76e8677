// The console sink: where lines go, colours on terminals only, prefixes, and the
// structured form.

#include "quarnLib/Quarn/LibApp.h"
#include "quarnLib/log/Options.h"
#include "quarnLib/log/fields.h"
#include "quarnLib/log/sink/Console.h"
#include "quarnLib/log/write.h"
#include "quarnLib/test/log/LogLineSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

using quarn::log::Level;
using quarn::log::Topic;
using quarn::log::sink::Console;

/// A pipe whose write end is a fully buffered stream, so that a missing flush shows.
class Pipe {
public:
    // The stream takes over the write descriptor, while the read descriptor stays with this class,
    // so the two ends are closed in different ways.
    Pipe() {
        // Only the read end is made non-blocking afterwards, so that available() can drain the
        // pipe and return while the writer is still open.
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        out_ = ::fdopen(fds_[1], "w");
        // The buffer has to be set before the first output on the stream. With 65536 bytes of
        // room, a short line reaches the pipe only through an explicit flush.
        std::setvbuf(out_, nullptr, _IOFBF, 1 << 16);
    }
    ~Pipe() {
        // This also closes the descriptor given to fdopen, so fds_[1] must not be closed a second
        // time.
        std::fclose(out_);
        closeReader();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    std::FILE* out() const { return out_; }
    // May be called more than once: the descriptor becomes -1 after the first close, and the
    // destructor then skips it.
    void closeReader() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    /// What has reached the reading end so far.
    std::string available() {
        std::string text;
        char buf[4096];
        // An empty pipe with an open writer gives -1 because of O_NONBLOCK, and a closed writer
        // gives 0; both end the loop. The text is consumed, so a second call returns only what
        // came later.
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    int fds_[2] = {-1, -1};
    std::FILE* out_ = nullptr;
};

/// An application that wants console output without running at a console.
class QuietApp : public quarn::Quarn::LibApp {
public:
    QuietApp() : LibApp("Test", 0, nullptr) {}
    // Together with useConsole() this separates writing from flushing: a line goes into the stream
    // but reaches the pipe only after an fflush.
    bool isConsole() const override { return false; }
    bool useConsole() const override { return true; }
};

class ConsoleSink : public testing::Test {
protected:
    // The expected lines are compared as whole strings, so the options that add parts to a line
    // are fixed here. A test that needs another form changes the option itself.
    void SetUp() override {
        auto& o = quarn::log::options();
        o.consoleFormat = quarn::log::ConsoleFormat::Human;
        o.consoleColor = false;
        o.prefix = true;
        o.threadName = false;
        o.timestamp = false;
        o.memory = false;
        o.location = false;
    }
    // The fields are reached without a Console object and outlive the sink of one test, so they
    // are emptied here to keep them out of the next one.
    void TearDown() override { Console::threadFields().clear(); }

    // Goes straight to the sink, without the registry. The time argument is left empty because
    // SetUp switches time stamps off.
    static void record(Console& sink, const char* message = "m") {
        sink.write(Level::Info, message, Topic::Conn, {}, std::source_location::current(), {});
    }
    static std::string tid() { return std::to_string(::gettid()); }

    quarn::test::ScopedLineOptions options_;
};

// Every block has its own pipe, sink and application object, so nothing carries over. The pipe is
// declared before the sink and therefore outlives it, which matters because the sink uses the
// pipe's stream.
TEST_F(ConsoleSink, WritesOnlyForAnApplicationThatWantsTheConsole) {
    const char* console[] = {"prog"};
    const char* daemon[] = {"prog", "--daemon", "--dataDir=/x"};
    const std::string line = "[" + tid() + "] Info [Conn] m\n";
    {
        Pipe pipe;
        Console sink(pipe.out());
        record(sink); // no application object
        // Without this flush the empty result would prove nothing, as a written line could still
        // sit in the buffer.
        std::fflush(pipe.out());
        EXPECT_EQ(pipe.available(), "");
    }
    {
        Pipe pipe;
        Console sink(pipe.out());
        const quarn::Quarn::LibApp app("Test", 3, daemon);
        EXPECT_FALSE(app.isConsole());
        record(sink);
        std::fflush(pipe.out());
        EXPECT_EQ(pipe.available(), "");
    }
    {
        Pipe pipe;
        Console sink(pipe.out());
        const quarn::Quarn::LibApp app("Test", 1, console);
        EXPECT_TRUE(app.isConsole());
        record(sink);
        EXPECT_EQ(pipe.available(), line); // flushed at once
    }
    {
        Pipe pipe;
        Console sink(pipe.out());
        const QuietApp app;
        record(sink);
        EXPECT_EQ(pipe.available(), ""); // written, not flushed
        std::fflush(pipe.out());
        EXPECT_EQ(pipe.available(), line);
    }
}

// Both records go through one registered sink. The format is changed between them, and the second
// line shows that the sink follows the option at the time of the write.
TEST_F(ConsoleSink, RecordsFromLogWrite) {
    const char* argv[] = {"prog"};
    const quarn::Quarn::LibApp app("Test", 1, argv);
    Pipe pipe;
    const auto sink = std::make_shared<Console>(pipe.out());
    // Without the prefix the line has neither thread id nor level, which leaves the message and
    // its fields.
    quarn::log::options().prefix = false;
    quarn::log::registerSink(sink);
    quarn::log::write(Level::Info, "through write", quarn::log::makeFields("n", 1));
    quarn::log::options().consoleFormat = quarn::log::ConsoleFormat::Structured;
    quarn::log::write(Topic::Conn, "structured", {});
    // No later record may reach this sink, because its stream is closed when the pipe ends with
    // the test.
    quarn::log::unregisterSink(sink);

    const std::string text = pipe.available();
    const auto firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, firstEnd + 1), "through write n=1\n");
    // The rest must be exactly one JSON value, since parse throws on further text; the final
    // newline counts as white space.
    const auto second = nlohmann::json::parse(text.substr(firstEnd + 1));
    EXPECT_EQ(second["message"], "structured");
    EXPECT_EQ(second["log_topic"], "conn");
}

TEST_F(ConsoleSink, ColoursOnATerminalOnly) {
    const char* argv[] = {"prog"};
    const quarn::Quarn::LibApp app("Test", 1, argv);

    int master = -1, slave = -1;
    // A pseudo-terminal makes the slave end a real terminal to the sink, while the test reads the
    // output from the master end.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw); // no "\r\n" for "\n"
    ::tcsetattr(slave, TCSANOW, &raw);
    std::FILE* terminal = ::fdopen(slave, "w");
    Console onTerminal(terminal);

    // One read may return only part of a line, so it repeats until a newline ends the text. Each
    // wait is limited to ten seconds, so that a missing line becomes a failed comparison and not a
    // hang.
    auto readLine = [master] {
        std::string text;
        while (text.empty() || text.back() != '\n') {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    };

    quarn::log::options().consoleColor = true;
    record(onTerminal);
    // The id, the level and the topic are each coloured and reset on their own. The space after
    // the id lies inside its colour and another follows the reset, so two spaces show here where
    // the plain line has one.
    EXPECT_EQ(readLine(), "\x1b[38;2;255;218;185m[" + tid() + "] \x1b[0m \x1b[38;2;060;179;113mInfo\x1b[0m "
                          "\x1b[38;2;064;224;208m[Conn]\x1b[0m m\n");
    quarn::log::options().consoleColor = false;
    record(onTerminal);
    EXPECT_EQ(readLine(), "[" + tid() + "] Info [Conn] m\n");

    Pipe pipe;
    Console piped(pipe.out());
    quarn::log::options().consoleColor = true;
    // Colour is requested as in the first case, but the stream is a pipe, so the line must stay
    // free of escape sequences.
    record(piped);
    EXPECT_EQ(pipe.available(), "[" + tid() + "] Info [Conn] m\n");

    std::fclose(terminal);
    ::close(master);
}

TEST_F(ConsoleSink, AClosedReaderIsAFailedWriteNotTheEnd) {
    const char* argv[] = {"prog"};
    const quarn::Quarn::LibApp app("Test", 1, argv);
    Pipe pipe;
    pipe.closeReader();
    Console sink(pipe.out());
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    // By default SIGPIPE ends the process. It has to be ignored before the record below, so that
    // the write fails with an error instead.
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    record(sink);
    // No fflush is needed to see the error, because at a console the sink flushes the record
    // itself.
    EXPECT_TRUE(std::ferror(pipe.out()));
    std::clearerr(pipe.out());
}

TEST_F(ConsoleSink, PrefixesSetPushedAndRestored) {
    // Prefixes can be set and read without any output, so no stream is needed.
    Console sink(nullptr);
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "global" : "thread");
        EXPECT_EQ(sink.setPrefix("a", global), "");
        EXPECT_EQ(sink.setPrefix("b", global), "a");
        // Clears "b", which would otherwise stand in front of the pushed prefixes.
        sink.setPrefix("", global);
        {
            auto x = sink.pushPrefix("x", global);
            EXPECT_EQ(sink.prefix(global), "x");
            {
                auto y = sink.pushPrefix("y", global);
                EXPECT_EQ(sink.prefix(global), "x y");
            }
            EXPECT_EQ(sink.prefix(global), "x");
            // The prefix is "x" here, and that is what z captures. Ending x first brings back the
            // empty text, and z then puts "x" back at the end of the block, which is why the
            // prefix is cleared afterwards.
            auto z = sink.pushPrefix("z", global);
            x.reset(); // out of order: back to what it was before "x", later pushes gone
            EXPECT_EQ(sink.prefix(global), "");
        }
        EXPECT_EQ(sink.prefix(global), "x"); // "z" ends last and restores its own capture
        sink.setPrefix("", global);
    }
}

TEST_F(ConsoleSink, PrefixesInHumanLinesOfEachThread) {
    Console sink(nullptr);
    sink.setPrefix("svc", true);
    std::string mine, other;
    {
        const auto job = sink.pushPrefix("job", false);
        mine = sink.formatRecord(Level::Info, "m", std::nullopt, {}, {}, {});
        // The join comes before other is read. The second thread sees the global prefix but not
        // "job", and as its id is not known here, only the end of its line is compared.
        std::thread([&] { other = sink.formatRecord(Level::Info, "m", std::nullopt, {}, {}, {}); }).join();
    }
    EXPECT_EQ(mine, "[" + tid() + "] Info [svc job] m\n");
    EXPECT_NE(other.find("] Info [svc] m\n"), std::string::npos) << other;
    EXPECT_EQ(sink.formatRecord(Level::Info, "m", std::nullopt, {}, {}, {}), "[" + tid() + "] Info [svc] m\n");

    // The structured form ignores prefixes and carries the thread's context fields.
    quarn::log::options().consoleFormat = quarn::log::ConsoleFormat::Structured;
    Console::threadFields()["ctx"] = "job-1";
    EXPECT_EQ(sink.formatRecord(Level::Info, "m", std::nullopt, {}, {}, {}),
              R"({"ctx":"job-1","log_level":"info","message":"m"})"
              "\n");
}

TEST_F(ConsoleSink, OneDefaultInstance) {
    // Two null pointers would also compare equal below, so null is ruled out first.
    EXPECT_NE(quarn::log::sink::defaultConsole(), nullptr);
    EXPECT_EQ(quarn::log::sink::defaultConsole().get(), quarn::log::sink::defaultConsole().get());
}

} // namespace
