// The command screen's cost, each case beside its reference in the same run.
//
// BM_screenCommandSet: a command set just under the largest the screen lets
// through (CommandScreen::maxCommandBytes), sent in PDVs of 8 bytes (each in a
// P-DATA-TF of its own), beside the same command set in one PDV. Bytes per
// second count the command set's bytes.
//
// BM_screenDataSet / BM_copyDataSet: 8 MiB of a data set in P-DATA-TFs of 16 KiB
// and 128 KiB, each filled by one PDV, fed as the association's connection
// reads them (64 KiB a read) and taken as the toolkit reads a PDU (its header,
// then its body), beside a plain memcpy of the same bytes in reads of the same
// length: the screen hands data sets on at the speed of a memory copy.
//
// BM_receiveInstance: a C-STORE request's PDUs (its command set, then a 0.5 MB
// or 10 MB data set in PDVs of 16 KiB, as storescu sends them) written into a
// local stream socket by another thread and read as the toolkit reads an
// association's PDUs, through the screened connection the listener uses
// (edge::dicom::newScreenedConnection) and, beside it, the toolkit's plain TCP
// connection over the same kind of socket.
//
// Everything runs under the listener's maximum PDU length.
#include "libquarncom/dicom/commandScreen.h"
#include "libquarncom/dicom/network.h"

#include <benchmark/benchmark.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

/// `bytes` in PDVs of `piece` bytes, each in a P-DATA-TF of its own: those of a
/// command set, or of a data set.
std::string inPdus(const std::string& bytes, std::size_t piece, bool command = true) {
    std::string out;
    const char kind = command ? '\x01' : '\x00';
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        out += std::string("\x04\x00", 2);
        putBigEndian32(out, static_cast<std::uint32_t>(n + 6));
        putBigEndian32(out, static_cast<std::uint32_t>(n + 2));
        out.push_back('\x01');
        out.push_back(static_cast<char>(kind | (at + n == bytes.size() ? '\x02' : '\x00')));
        out.append(bytes, at, n);
    }
    return out;
}

/// The data set bytes of the data-set cases: not all zero, so that nothing
/// could take a short cut.
std::string dataSetBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    return bytes;
}

std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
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

constexpr std::size_t dataSetCaseBytes = std::size_t{8} << 20;

/// The P-DATA-TFs of the data-set cases: each `pduLength` long, one PDV filling it.
std::string dataSetPdus(std::int64_t pduLength) {
    return inPdus(dataSetBytes(dataSetCaseBytes), static_cast<std::size_t>(pduLength) - 6, false);
}

/// Argument: the P-DATA-TFs' length, each filled by one data PDV.
void BM_screenDataSet(benchmark::State& state) {
    const std::string stream = dataSetPdus(state.range(0));
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    std::vector<unsigned char> pdu(listenerMaxPDU + 6);
    for (auto _ : state) {
        CommandScreen screen(listenerMaxPDU);
        // The toolkit takes a PDU's header, then its body, in as many reads as
        // it takes.
        std::size_t headerGot = 0;
        std::size_t bodyGot = 0;
        std::size_t body = 0;
        for (std::size_t at = 0; at < stream.size(); at += readBytes) {
            if (screen.feed(bytes + at, std::min(readBytes, stream.size() - at))) {
                state.SkipWithError("refused");
                return;
            }
            while (screen.pending() > 0) {
                if (headerGot < 6) {
                    headerGot += screen.take(pdu.data() + headerGot, 6 - headerGot);
                    if (headerGot == 6) body = bigEndian32(pdu.data() + 2);
                    continue;
                }
                bodyGot += screen.take(pdu.data() + 6 + bodyGot, body - bodyGot);
                if (bodyGot == body) {
                    benchmark::DoNotOptimize(pdu.data());
                    benchmark::ClobberMemory();
                    headerGot = bodyGot = 0;
                }
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetLabel("feed + take");
}
BENCHMARK(BM_screenDataSet)->Arg(16384)->Arg(131072)->Unit(benchmark::kMicrosecond);

/// The reference: memcpy of the same bytes in reads of the same length.
void BM_copyDataSet(benchmark::State& state) {
    const std::string stream = dataSetPdus(state.range(0));
    std::vector<unsigned char> to(readBytes);
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += readBytes) {
            std::memcpy(to.data(), stream.data() + at, std::min(readBytes, stream.size() - at));
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetLabel("memcpy");
}
BENCHMARK(BM_copyDataSet)->Arg(16384)->Arg(131072)->Unit(benchmark::kMicrosecond);

/// A C-STORE request's command set (implicit VR), a few hundred bytes as a
/// modality sends it.
std::string storeCommandSet() {
    std::string command;
    const auto element = [&](std::uint16_t element, const std::string& value) {
        const char header[8] = {0, 0, static_cast<char>(element & 0xFF), static_cast<char>(element >> 8),
                                static_cast<char>(value.size() & 0xFF), static_cast<char>(value.size() >> 8 & 0xFF), 0,
                                0};
        command.append(header, sizeof header);
        command += value;
    };
    element(0x0002, std::string("1.2.840.10008.5.1.4.1.1.2\0", 26));
    element(0x0100, std::string("\x01\x00", 2));
    element(0x0110, std::string("\x01\x00", 2));
    element(0x0700, std::string("\x00\x00", 2));
    element(0x0800, std::string("\x01\x01", 2));
    element(0x1000, "1.2.826.0.1.3680043.9.7777.1.10000.10000");
    return command;
}

/// Reads exactly `n` bytes from `connection` as the toolkit does (again after
/// an interrupted read); false at the end or a failure.
bool readWhole(DcmTransportConnection& connection, unsigned char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = connection.read(into + got, n - got);
        if (r > 0) got += static_cast<std::size_t>(r);
        else if (r < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

/// Arguments: the data set's bytes, and 1 through the screen, 0 directly.
void BM_receiveInstance(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool screened = state.range(1) != 0;
    constexpr std::size_t senderMaxPDU = 16384;
    const std::string stream =
        inPdus(storeCommandSet(), senderMaxPDU - 6) + inPdus(dataSetBytes(size), senderMaxPDU - 6, false);
    std::vector<unsigned char> pdu(listenerMaxPDU + 6);
    for (auto _ : state) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        std::thread writer([&stream, fd = pair[1]] {
            for (std::size_t at = 0; at < stream.size();) {
                const ssize_t n = ::write(fd, stream.data() + at, stream.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        // The connection owns (and closes) its end.
        std::unique_ptr<DcmTransportConnection> connection(
            screened ? edge::dicom::newScreenedConnection(pair[0], listenerMaxPDU) : new DcmTCPConnection(pair[0]));
        std::size_t received = 0;
        while (readWhole(*connection, pdu.data(), 6)) {
            const std::size_t body = bigEndian32(pdu.data() + 2);
            if (body > listenerMaxPDU || !readWhole(*connection, pdu.data() + 6, body)) break;
            received += 6 + body;
            benchmark::DoNotOptimize(pdu.data());
        }
        writer.join();
        if (received != stream.size()) {
            state.SkipWithError("the stream did not arrive whole");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetLabel(screened ? "through the screen" : "directly");
}
BENCHMARK(BM_receiveInstance)
    ->ArgsProduct({{512 * 1024, 10 * 1024 * 1024}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
