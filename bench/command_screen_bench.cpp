// The command screen's cost against the bytes of a command set: one just under
// the largest it lets through (CommandScreen::maxCommandBytes), sent in PDVs of
// 8 bytes (each in a P-DATA-TF of its own), beside the same command set in one
// PDV. The bytes are fed as the association's connection reads them (64 KiB a
// read) and everything handed on is taken, under the listener's maximum PDU
// length. Bytes per second count the command set's bytes.

#include "libquarncom/dicom/commandScreen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using edge::dicom::CommandScreen;

constexpr std::uint32_t listenerMaxPDU = 131072;
constexpr std::size_t readBytes = 65536;

void putBigEndian32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

/// A command set of status details (0000,0902), implicit VR, just under the
/// largest let through.
std::string largeCommandSet() {
    const std::uint32_t valueBytes = 4000;
    std::string element("\x00\x00\x02\x09", 4);
    for (int shift = 0; shift < 32; shift += 8) element.push_back(static_cast<char>(valueBytes >> shift & 0xFF));
    element += std::string(valueBytes, 'x');
    std::string command;
    while (command.size() + element.size() < CommandScreen::maxCommandBytes) command += element;
    return command;
}

/// `command` in PDVs of `piece` bytes, each in a P-DATA-TF of its own.
std::string inPdus(const std::string& command, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < command.size(); at += piece) {
        const std::size_t n = std::min(piece, command.size() - at);
        out += std::string("\x04\x00", 2);
        putBigEndian32(out, static_cast<std::uint32_t>(n + 6));
        putBigEndian32(out, static_cast<std::uint32_t>(n + 2));
        out.push_back('\x01');
        out.push_back(at + n == command.size() ? '\x03' : '\x01');
        out.append(command, at, n);
    }
    return out;
}

/// Argument: the PDVs' length, 0 for one PDV.
void BM_screenCommandSet(benchmark::State& state) {
    const std::string command = largeCommandSet();
    const std::size_t piece = state.range(0) == 0 ? command.size() : static_cast<std::size_t>(state.range(0));
    const std::string stream = inPdus(command, piece);
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    std::vector<unsigned char> handed(readBytes);
    for (auto _ : state) {
        CommandScreen screen(listenerMaxPDU);
        for (std::size_t at = 0; at < stream.size(); at += readBytes) {
            if (screen.feed(bytes + at, std::min(readBytes, stream.size() - at))) {
                state.SkipWithError("refused");
                return;
            }
            while (screen.take(handed.data(), handed.size()) > 0) benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * command.size()));
    state.SetLabel(state.range(0) == 0 ? "one PDV" : "8-byte PDVs");
}
BENCHMARK(BM_screenCommandSet)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
