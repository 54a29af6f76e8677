#pragma once
// Outside programs for the DICOM tests: Debian's Python with pydicom to make
// files, the toolkit's command-line tools to check them.
//
//     auto made = quarncom::test::python(kPrelude + "ds = image(8)\nsave(ds, sys.argv[1])", {path});
//     ASSERT_EQ(made.status, 0) << made.out;
//     EXPECT_THAT(quarncom::test::run("dcmdump " + quote(path)).out, HasSubstr("(0035,0010)"));

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarncom::test {

/// The exit status and everything the command wrote to stdout and stderr.
struct Ran {
    int status = -1;
    std::string out;
};

/// `text` in single quotes for the shell.
inline std::string quote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

/// Runs a shell command line (stderr joined to stdout).
inline Ran run(const std::string& commandLine) {
    Ran r;
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

/// Helpers for the Python scripts of the tests (pydicom 2.3):
///   image(bits, rows=4, cols=4, frames=1, samples=1)  an uncompressed image data set
///   save(ds, path, meta=True)                        writes it (without meta header when meta is False)
inline const std::string kPrelude = R"(
import sys
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

def image(bits, rows=4, cols=4, frames=1, samples=1):
    ds = Dataset()
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.SOPInstanceUID = "1.2.3.4.5.6"
    ds.StudyInstanceUID = "1.2.3.4"
    ds.SeriesInstanceUID = "1.2.3.4.5"
    ds.PatientName = "TEST^PATIENT"
    ds.PatientID = "ID1"
    ds.Modality = "OT"
    ds.Rows = rows
    ds.Columns = cols
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "MONOCHROME2" if samples == 1 else "RGB"
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated = 16 if bits > 8 else 8
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    dtype = np.uint16 if bits > 8 else np.uint8
    n = rows * cols * samples * frames
    arr = (np.arange(n, dtype=np.uint32) * 7919 % (1 << bits)).astype(dtype)
    ds.PixelData = arr.tobytes()
    ds["PixelData"].VR = "OW" if bits > 8 else "OB"
    return ds

def save(ds, path, meta=True, syntax=ExplicitVRLittleEndian):
    ds.is_little_endian = True
    ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
    if meta:
        fm = FileMetaDataset()
        fm.MediaStorageSOPClassUID = ds.SOPClassUID
        fm.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
        fm.TransferSyntaxUID = syntax
        ds.file_meta = fm
        ds.preamble = b"\0" * 128
    ds.save_as(path, write_like_original=not meta)
)";

/// Runs `script` with Debian's Python (/usr/bin/python3, which sees pydicom and
/// numpy); `args` are its sys.argv[1:].
inline Ran python(const std::string& script, const std::vector<std::string>& args = {}) {
    char name[] = "/tmp/quarncom-test-XXXXXX.py";
    const int fd = ::mkstemps(name, 3);
    if (fd < 0) return {};
    ::close(fd);
    std::ofstream(name) << script;
    std::string line = "/usr/bin/python3 " + quote(name);
    for (const auto& a : args) line += " " + quote(a);
    Ran r = run(line);
    ::unlink(name);
    return r;
}

} // namespace quarncom::test
