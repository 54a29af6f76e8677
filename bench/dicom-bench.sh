#!/usr/bin/env bash
# Times the DICOM processing beside the reference tools on the same files and
# prints one table. Not run by CI.
#
#   bench/dicom-bench.sh [BUILD_DIR]     (default build/bench: Release, benchmarks on)
#
# Our side is bench/dicom_bench (Google Benchmark, one call per iteration); the
# peers run as one process per image, in batches of BATCH (default 20) images,
# so their start-up is spread over the batch as it is in a real run.
#   Baseline q99 re-encoding   process() of an 8-bit DX      vs dcmcjpeg +eb +q 99
#   JPEG-LS lossless           process() of a 16-bit CR      vs dcmcjpls
#   consumer JPEG              the JPEG of a 16-bit CR       vs dcmj2pnm +oj +Jq 99
#   MP4                        100 and 500 frames, fed as stored (JPEG) and transcoded (raw)
#   decision on a kept file    5 MB and 500 MB instances that are kept: time and peak RSS growth
#   nested data sets           process() of a 16x16 image nested 1 to 128 levels, and at 64 levels
#                              with 0 to 100000 items (made by dicom_bench itself)
#   deflated data sets         the nesting check of 16 to 255 MiB inflated vs the toolkit's load
#                              of the same: time and peak RSS growth (made by dicom_bench itself)
# Our process() rows include what the new handling adds (the consumer JPEG, the
# private block, the atomic write), so the ratio is an upper bound of our cost.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
BATCH="${BATCH:-20}"
PY=/usr/bin/python3

if [[ ! -x "$BUILD/bench/dicom_bench" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROW_TESTS=OFF -DFERROW_BENCH=ON >/dev/null
  nice cmake --build "$BUILD" -j 2 --target dicom_bench >/dev/null
fi

DIR="$(mktemp -d)"
trap 'rm -rf "$DIR"' EXIT

# ---- inputs ------------------------------------------------------------------------
"$PY" - "$DIR" <<'PY'
import sys, numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
out = sys.argv[1]
def save(name, modality, rows, cols, bits, frames=1, private=False):
    ds = Dataset()
    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.SOPInstanceUID = generate_uid(prefix='2.25.')
    ds.Modality = modality
    ds.PatientName = 'Bench^Image'
    ds.Rows, ds.Columns, ds.SamplesPerPixel = rows, cols, 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated = bits; ds.BitsStored = 8 if bits == 8 else 12; ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 0
    if frames > 1:
        ds.NumberOfFrames = frames; ds.FrameTime = '40'
    if bits == 16:
        ds.WindowCenter, ds.WindowWidth = '2048', '4096'
    if private:
        ds.add_new(0x00350010, 'LO', 'SOLVANE_PRIVATE')
    dtype = np.uint8 if bits == 8 else np.uint16
    if private and rows * cols > 4_000_000:  # the large kept instance: its values do not matter
        ds.PixelData = np.zeros((frames, rows, cols), dtype).tobytes()
        return finish(ds, name)
    y, x = np.mgrid[0:rows, 0:cols]
    rng = np.random.default_rng(1)
    planes = []
    for f in range(frames):
        img = ((x * 3 + y * 5 + f * 7) % 4096) + rng.integers(0, 64, (rows, cols))
        planes.append((img % (256 if bits == 8 else 4096)).astype(dtype))
    ds.PixelData = (np.stack(planes) if frames > 1 else planes[0]).tobytes()
    finish(ds, name)
def finish(ds, name):
    m = FileMetaDataset(); m.MediaStorageSOPClassUID = ds.SOPClassUID
    m.MediaStorageSOPInstanceUID = ds.SOPInstanceUID; m.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta = m; ds.is_little_endian = True; ds.is_implicit_VR = False
    ds.save_as(f'{out}/{name}', write_like_original=False)
save('dx8.dcm', 'DX', 512, 512, 8)
save('cr16.dcm', 'CR', 512, 512, 16)
save('cine100_raw.dcm', 'US', 256, 256, 8, 100)
save('cine500_raw.dcm', 'US', 256, 256, 8, 500)
save('kept_small.dcm', 'CT', 1600, 1600, 16, private=True)          # about 5 MB
save('kept_500mb.dcm', 'CT', 16000, 16000, 16, private=True)        # about 500 MB
PY
dcmcjpeg +eb "$DIR/cine100_raw.dcm" "$DIR/cine100_jpeg.dcm"
dcmcjpeg +eb "$DIR/cine500_raw.dcm" "$DIR/cine500_jpeg.dcm"

# ---- peers: one process per image, BATCH images ------------------------------------
peer_us() {  # $1 input, rest: the tool and its options; prints microseconds per image
  local input=$1; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < BATCH; i++)); do "$@" "$input" "$DIR/peer.out" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 / BATCH ))
}
DCMCJPEG=$(peer_us "$DIR/dx8.dcm" dcmcjpeg +eb +q 99)
DCMCJPLS=$(peer_us "$DIR/cr16.dcm" dcmcjpls)
DCMJ2PNM=$(peer_us "$DIR/cr16.dcm" dcmj2pnm +oj +Jq 99)

# ---- ours ---------------------------------------------------------------------------
DICOM_BENCH_DIR="$DIR" "$BUILD/bench/dicom_bench" --benchmark_format=json --benchmark_min_time=0.5 \
  > "$DIR/ours.json" 2>/dev/null

"$PY" - "$DIR/ours.json" "$DCMCJPEG" "$DCMCJPLS" "$DCMJ2PNM" "$BATCH" <<'PY'
import json, sys
ours = {b['name'].split('/')[0]: b for b in json.load(open(sys.argv[1]))['benchmarks']}
peer = {'BM_ProcessBaseline8Bit': ('dcmcjpeg +eb +q 99', int(sys.argv[2]) / 1000),
        'BM_ProcessJpegLs16Bit': ('dcmcjpls', int(sys.argv[3]) / 1000),
        'BM_ConsumerJpeg16Bit': ('dcmj2pnm +oj +Jq 99', int(sys.argv[4]) / 1000)}
rows = [('BM_ProcessBaseline8Bit', 'Baseline q99, 512x512 8-bit DX'),
        ('BM_ProcessJpegLs16Bit', 'JPEG-LS lossless, 512x512 16-bit CR'),
        ('BM_ConsumerJpeg16Bit', 'consumer JPEG q99, 512x512 16-bit'),
        ('BM_Mp4Direct100', 'MP4 100 frames 256x256, JPEG fed as stored'),
        ('BM_Mp4Direct500', 'MP4 500 frames 256x256, JPEG fed as stored'),
        ('BM_Mp4Transcode100', 'MP4 100 frames 256x256, raw transcoded q100'),
        ('BM_Mp4Transcode500', 'MP4 500 frames 256x256, raw transcoded q100'),
        ('BM_DecisionKeptSmall', 'decision, kept 5 MB instance'),
        ('BM_DecisionKept500MB', 'decision, kept 500 MB instance')]
print(f"{'case':46} {'ours ms':>10} {'peer':>22} {'peer ms':>9} {'ours/peer':>9} {'RSS+ kiB':>9}")
for key, label in rows:
    b = ours.get(key)
    if b is None or b.get('error_occurred'):
        print(f"{label:46} {'n/a':>10}"); continue
    ms = b['real_time'] if b['time_unit'] == 'ms' else b['real_time'] / 1e6
    name, pms = peer.get(key, ('', None))
    ratio = f"{ms / pms:9.2f}" if pms else f"{'':>9}"
    pcol = f"{pms:9.2f}" if pms else f"{'':>9}"
    rss = b.get('peakRssGrowthKiB')
    rcol = f"{rss:9.0f}" if rss is not None else ''
    print(f"{label:46} {ms:10.2f} {name:>22} {pcol} {ratio} {rcol}")
print(f"(peers: one process per image, {sys.argv[5]} images per batch)")
# Nested data sets: depth 1 is the reference; the time should follow the size.
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if b['name'].startswith('BM_ProcessNested') and not b.get('error_occurred'):
        ms = b['cpu_time'] if b['time_unit'] == 'ms' else b['cpu_time'] / 1e6
        print(f"{b['name']:46} {ms:10.2f} ms CPU, {b['inputBytes']:.0f} bytes")
# Deflated data sets: the nesting check beside the toolkit's load of the same.
for b in json.load(open(sys.argv[1]))['benchmarks']:
    if 'Deflated' in b['name'] and not b.get('error_occurred'):
        ms = b['real_time'] if b['time_unit'] == 'ms' else b['real_time'] / 1e6
        print(f"{b['name']:46} {ms:10.2f} ms, {b['inputBytes']:.0f} bytes, RSS+ {b['peakRssGrowthKiB']:.0f} kiB")
PY
