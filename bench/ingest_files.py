# The test files of the ingest benchmarks (ingest-bench.sh, ingest-cpu-bench.sh),
# run with Debian's python3 (pydicom, numpy):
#
#   ingest_files.py template DIR KIND CODE   DIR/template.dcm of KIND (ct, mr10, mf200, jpeg
#                                             before its JPEG encoding), SOP Instance UID
#                                             1.2.826.0.1.3680043.9.7777.CODE.10000.10000
#   ingest_files.py copies DIR N             DIR/00000.dcm ... of DIR/template.dcm, each with
#                                             its own SOP Instance UID (same length)
#   ingest_files.py patch RUN FILE...        gives the files run number RUN in their SOP
#                                             Instance UIDs (same length, in place)
import re
import sys

UID_IN_HEAD = rb'(1\.2\.826\.0\.1\.3680043\.9\.7777\.\d\.\d{5}\.)\d{5}'
HEAD = 8192


def template(out, kind, code):
    import numpy as np
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    shape = {'ct': (512, 512, 1), 'mr10': (2240, 2240, 1), 'mf200': (1024, 1024, 100), 'jpeg': (512, 512, 1)}[kind]
    klass = {'ct': '1.2.840.10008.5.1.4.1.1.2', 'mr10': '1.2.840.10008.5.1.4.1.1.1.1',
             'mf200': '1.2.840.10008.5.1.4.1.1.7.3', 'jpeg': '1.2.840.10008.5.1.4.1.1.2'}[kind]
    rows, cols, frames = shape
    ds = Dataset()
    ds.SOPClassUID = klass
    ds.SOPInstanceUID = '1.2.826.0.1.3680043.9.7777.%s.10000.10000' % code
    ds.StudyInstanceUID = '1.2.826.0.1.3680043.9.7777.0.1'
    ds.SeriesInstanceUID = '1.2.826.0.1.3680043.9.7777.0.1.' + code
    ds.Modality = {'ct': 'CT', 'mr10': 'DX', 'mf200': 'OT', 'jpeg': 'CT'}[kind]
    ds.PatientID = 'BENCH'
    ds.PatientName = 'Bench^Ingest'
    ds.Rows, ds.Columns, ds.SamplesPerPixel = rows, cols, 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    if frames > 1:
        ds.NumberOfFrames = frames
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:rows, 0:cols]
    base = (1024 + 900 * np.sin(x / 37.0) * np.cos(y / 53.0) +
            ((x - cols / 2) ** 2 + (y - rows / 2) ** 2 < (rows / 3) ** 2) * 600)
    planes = [np.clip(base + rng.integers(0, 64, size=base.shape) + f * 3, 0, 4095).astype(np.uint16)
              for f in range(min(frames, 4))]
    ds.PixelData = b''.join(planes[f % len(planes)].tobytes() for f in range(frames))
    fm = FileMetaDataset()
    fm.MediaStorageSOPClassUID = ds.SOPClassUID
    fm.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    fm.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.file_meta = fm
    ds.preamble = b'\0' * 128
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(out + '/template.dcm')


def copies(out, n):
    data = open(out + '/template.dcm', 'rb').read()
    head, tail = data[:HEAD], data[HEAD:]
    for i in range(n):
        h = re.sub(UID_IN_HEAD, lambda m: m.group(1) + b'1%04d' % i, head)
        with open('%s/%05d.dcm' % (out, i), 'wb') as f:
            f.write(h)
            f.write(tail)


def patch(run, names):
    pat = re.compile(rb'(1\.2\.826\.0\.1\.3680043\.9\.7777\.\d\.)\d{5}(\.\d{5})')
    for name in names:
        with open(name, 'r+b') as f:
            head = f.read(HEAD)
            new, n = pat.subn(lambda m: m.group(1) + b'1%04d' % run + m.group(2), head)
            if n < 2:
                sys.exit('no UID to patch in ' + name)
            f.seek(0)
            f.write(new)


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'template':
        template(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == 'copies':
        copies(sys.argv[2], int(sys.argv[3]))
    elif command == 'patch':
        patch(int(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit('unknown command ' + command)
