// Throughput of the whole-file functions and of the stream copy, against cp.
//
// The 1 GiB cases run one iteration each; their file exists in the temporary
// folder only while the benchmark runs.

#include "quarnLib/file/Stream.h"
#include "quarnLib/file/readAll.h"
#include "quarnLib/file/writeFile.h"
#include "quarnLib/io/copy.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

// Times five ways of moving a file's bytes: reading it whole, writing it whole, copying it through
// streams, copying it with the standard library, and running cp as a child process. Each benchmark
// builds a Files object before its timed loop, so making the input is not measured. After the loop
// setBytes turns the iteration count into a byte total.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quarn::file::Mode;
using quarn::file::Path;
using ConstBytes = quarn::memory::View<const unsigned char>;

constexpr Mode writeMode = Mode::fromBits(19);
constexpr Mode readMode = Mode::fromBits(104);

/// A private folder with a source file of `size` bytes, removed at the end.
class Files {
public:
    explicit Files(std::uint64_t size) {
        std::string pattern = (fs::temp_directory_path() / "filebench.XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds
        // the real name only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        const std::string block(1 << 20, 'x');
        quarn::file::Stream out(source(), writeMode);
        // Writes whole 1 MiB blocks, then the rest: 1 GiB takes 1024 passes, 2.5 MiB would take
        // two full blocks and one of 512 KiB, and 0 leaves the file empty.
        for (std::uint64_t left = size; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
            if (out.write(ConstBytes(block.data(), n))) std::abort();
            left -= n;
        }
    }
    ~Files() {
        // With an error code, a failed removal does not throw filesystem_error, which would end
        // the program if it left a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Path source() const { return Path(dir_ / "source"); }
    Path target() const { return Path(dir_ / "target"); }

private:
    fs::path dir_;
};

void setBytes(benchmark::State& state, std::uint64_t size) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_readAll(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const Files files(size);
    for (auto _ : state) {
        // The result lives inside the loop body, so releasing it counts towards the time too.
        auto r = quarn::file::readAll(files.source(), readMode);
        if (!r.hasValue()) state.SkipWithError(r.error().what());
        benchmark::DoNotOptimize(r);
    }
    setBytes(state, size);
}

void BM_writeFile(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const Files files(0);
    const std::string data(size, 'y');
    for (auto _ : state) {
        if (const auto e = quarn::file::writeFile(files.target(), ConstBytes(data.data(), data.size()), writeMode))
            state.SkipWithError(e.what());
    }
    setBytes(state, size);
}

void BM_streamCopy(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const Files files(size);
    for (auto _ : state) {
        quarn::file::Stream in(files.source(), readMode);
        quarn::file::Stream out(files.target(), writeMode);
        quarn::io::copy(in, out, size);
    }
    setBytes(state, size);
}

void BM_copyFile(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const Files files(size);
    // From the second pass on the target exists, and copy_file would throw without
    // overwrite_existing.
    for (auto _ : state)
        fs::copy_file(files.source().fsPath(), files.target().fsPath(), fs::copy_options::overwrite_existing);
    setBytes(state, size);
}

void BM_cp(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const Files files(size);
    std::string src = files.source().fsPath().string();
    std::string dst = files.target().fsPath().string();
    std::string cp = "/bin/cp";
    // posix_spawn takes non-const char pointers, so these point into the strings above, which must
    // outlive the loop; the null ends the list.
    char* argv[] = {cp.data(), src.data(), dst.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // The order matters: waitpid needs the pid of a successful spawn, and the exit status has
        // a meaning only once WIFEXITED holds.
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("cp failed");
    }
    setBytes(state, size);
}

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t GiB = std::int64_t{1} << 30;

// The last line has no semicolon because each use supplies it.
#define FILE_BENCH(fn)                                                                                     \
    BENCHMARK(fn)->Arg(MiB)->Unit(benchmark::kMillisecond);                                                \
    BENCHMARK(fn)->Arg(GiB)->Iterations(1)->Unit(benchmark::kMillisecond)

FILE_BENCH(BM_readAll);
FILE_BENCH(BM_writeFile);
FILE_BENCH(BM_streamCopy);
FILE_BENCH(BM_copyFile);
FILE_BENCH(BM_cp);

} // namespace
