#pragma once
// Small DICOM files for the processing tests, made by pydicom and checked with
// the reference tools (DCMTK, gdcmconv, ffprobe) through the runners of
// libquarncom/test/support/tools.h.
//
//     Fixtures fx;                                   // a private folder
//     auto cr = fx.make("cr16.dcm", "modality=CR bits=16 window=2048/4096");
//     auto jpeg = fx.tool({"dcmcjpeg", "+eb", cr, fx / "cr16_jpeg.dcm"});
//
// make's options: modality (or "-" for none), rows, cols, frames, nf (the Number
// of Frames text), bits (8 or 16), stored, spp (1 or 3), pi (or "none"), window
// ("center/width"), ft (Frame Time), sopclass, uid, noise=1 (random pixels).

#include "libquarncom/test/support/tools.h"
#include "quarnLib/test/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarncom::test {

inline const std::string fixtureScript = R"PY(
import sys
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

out = sys.argv[1]
o = dict(a.split('=', 1) for a in sys.argv[2:])
rows, cols = int(o.get('rows', 64)), int(o.get('cols', 64))
frames = int(o.get('frames', 1))
bits = int(o.get('bits', 8))
spp = int(o.get('spp', 1))
stored = int(o.get('stored', bits if bits == 8 else 12))
modality = o.get('modality', 'CT')
uid = o.get('uid', generate_uid(prefix='2.25.'))

ds = Dataset()
ds.SOPClassUID = o.get('sopclass', '1.2.840.10008.5.1.4.1.1.7')
ds.SOPInstanceUID = uid
ds.StudyInstanceUID = generate_uid(prefix='2.25.')
ds.SeriesInstanceUID = generate_uid(prefix='2.25.')
if modality != '-':
    ds.Modality = modality
ds.PatientName = 'Test^Fixture'
ds.PatientID = 'FIX001'
ds.SpecificCharacterSet = 'ISO_IR 100'
ds.Rows, ds.Columns = rows, cols
ds.SamplesPerPixel = spp
if o.get('pi', 'auto') != 'none':
    ds.PhotometricInterpretation = o.get('pi', 'RGB' if spp == 3 else 'MONOCHROME2')
if spp == 3:
    ds.PlanarConfiguration = 0
ds.BitsAllocated = bits
ds.BitsStored = stored
ds.HighBit = stored - 1
ds.PixelRepresentation = 0
if frames > 1 or 'nf' in o:
    ds.NumberOfFrames = o.get('nf', str(frames))
if 'ft' in o:
    ds.FrameTime = o['ft']
if 'window' in o:
    c, w = o['window'].split('/')
    ds.WindowCenter, ds.WindowWidth = c, w
y, x = np.mgrid[0:rows, 0:cols]
maxv = (1 << stored) - 1
planes = []
for f in range(frames):
    base = ((x * 7 + y * 3 + f * 11) % 256) / 255.0
    if spp == 3:
        img = np.stack([base, 1 - base, (base * 2) % 1], axis=-1)
    else:
        img = base
    if o.get("noise"):
        img = np.random.default_rng(f).random(img.shape)
    planes.append((img * maxv).astype(np.uint16 if bits == 16 else np.uint8))
arr = np.stack(planes) if frames > 1 else planes[0]
ds.PixelData = arr.tobytes()
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = ds.SOPClassUID
meta.MediaStorageSOPInstanceUID = uid
meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds.file_meta = meta
ds.is_little_endian = True
ds.is_implicit_VR = False
ds.save_as(out, write_like_original=False)
)PY";

/// Runs a command given as its words (each quoted for the shell).
inline Ran runWords(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + quote(w);
    return run(line);
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Fixtures {
public:
    bool ok() const { return folder_.ok(); }
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return folder_ / name; }

    /// Makes `name` in the folder with pydicom; `options` are blank-separated key=value.
    std::filesystem::path make(const std::string& name, const std::string& options) const {
        std::vector<std::string> args = {(folder_ / name).string()};
        std::istringstream words(options);
        for (std::string w; words >> w;) args.push_back(w);
        const auto made = python(fixtureScript, args);
        EXPECT_EQ(made.status, 0) << "fixture " << name << " " << options << ": " << made.out;
        return folder_ / name;
    }

    /// Runs a reference tool whose last argument is the file it makes; returns that file.
    std::filesystem::path tool(const std::vector<std::string>& args) const {
        const auto ran = runWords(args);
        EXPECT_EQ(ran.status, 0) << args.front() << " failed: " << ran.out;
        return args.back();
    }

private:
    quarn::test::TempFolder folder_;
};

} // namespace quarncom::test
