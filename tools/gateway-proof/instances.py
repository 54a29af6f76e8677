"""The test instances of the demo and the fault injection, made here from
nothing but pydicom and numpy (Debian's /usr/bin/python3): small instances of
the common kinds, and large ones written straight to disk.

    make(kind, path, uid=None, number=1)   one small instance of `kind` (KINDS)
    handful(folder)                        the demo's six: CT, MR, CR, a colour SC,
                                           an ultrasound cine, an encapsulated PDF
    make_large(path, size, uid)            a 16-bit digital X-ray of about `size`
                                           bytes, written in pieces; its digests
    dataset_digest(path)                   SHA-256 of a file's data set (what
                                           follows the meta header), streamed

Every instance is Explicit VR Little Endian with a fresh SOP Instance UID
unless one is given; the pixel data are patterns, never random noise, so that
a compressor sees an image.
"""

import hashlib
import struct
from pathlib import Path

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

KINDS = ("ct", "mr", "cr", "sc", "us", "pdf")

SOP_CLASS = {
    "ct": "1.2.840.10008.5.1.4.1.1.2",        # CT Image Storage
    "mr": "1.2.840.10008.5.1.4.1.1.4",        # MR Image Storage
    "cr": "1.2.840.10008.5.1.4.1.1.1",        # Computed Radiography Image Storage
    "sc": "1.2.840.10008.5.1.4.1.1.7",        # Secondary Capture Image Storage
    "us": "1.2.840.10008.5.1.4.1.1.3.1",      # Ultrasound Multi-frame Image Storage
    "pdf": "1.2.840.10008.5.1.4.1.1.104.1",   # Encapsulated PDF Storage
    "dx": "1.2.840.10008.5.1.4.1.1.1.1",      # Digital X-Ray Image Storage - For Presentation
}
MODALITY = {"ct": "CT", "mr": "MR", "cr": "CR", "sc": "OT", "us": "US", "pdf": "DOC", "dx": "DX"}

# The demo's handful: (file name, kind).
HANDFUL = [("ct.dcm", "ct"), ("mr.dcm", "mr"), ("cr.dcm", "cr"), ("sc-colour.dcm", "sc"),
           ("us-cine.dcm", "us"), ("report.dcm", "pdf")]


def _base(kind, uid, number):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID = SOP_CLASS[kind]
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = uid or generate_uid()
    ds.Modality = MODALITY[kind]
    ds.PatientName, ds.PatientID = "Proof^Gateway", "GP-0001"
    ds.PatientBirthDate, ds.PatientSex = "19700101", "O"
    ds.StudyDate, ds.StudyTime, ds.AccessionNumber = "20260101", "120000", "GP1"
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.StudyID, ds.SeriesNumber, ds.InstanceNumber = "1", 1, number
    return ds


def _grey(ds, rows, columns, bits_stored, frames=1):
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, bits_stored, bits_stored - 1, 0
    y, x = np.mgrid[0:rows, 0:columns]
    planes = [((x * 37 + y * 11 + f * 101) % (1 << bits_stored)).astype("<u2") for f in range(frames)]
    ds.PixelData = np.stack(planes).tobytes()


def _colour(ds, rows, columns, frames):
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PlanarConfiguration = 3, "RGB", 0
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    y, x = np.mgrid[0:rows, 0:columns]
    pixels = np.stack([np.stack([(x * 4 + f * 8) % 256, (y * 4) % 256, ((x + y) * 2) % 256], axis=-1)
                       for f in range(frames)]).astype(np.uint8)
    ds.PixelData = pixels.tobytes()


# The smallest PDF that readers open: one empty page. The cross-reference
# offsets are computed below.
def _pdf():
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def dataset(kind, uid=None, number=1, size=64):
    """A small instance of `kind` (one of KINDS) as a pydicom data set: 16-bit
    CT, MR and CR (12 bits stored), an 8-bit RGB secondary capture, an RGB
    ultrasound cine of 30 frames (which optimize turns into a video), an
    encapsulated PDF."""
    ds = _base(kind, uid, number)
    if kind == "ct":
        _grey(ds, size, size, 12)
        ds.ImageType = ["ORIGINAL", "PRIMARY", "AXIAL"]
        ds.RescaleIntercept, ds.RescaleSlope, ds.RescaleType = "-1024", "1", "HU"
        ds.WindowCenter, ds.WindowWidth = "40", "400"
        ds.KVP, ds.SliceThickness = "120", "1.0"
    elif kind == "mr":
        _grey(ds, size, size, 12)
        ds.ScanningSequence, ds.SequenceVariant, ds.MRAcquisitionType = "SE", "NONE", "2D"
        ds.EchoTime, ds.RepetitionTime = "20", "500"
    elif kind == "cr":
        _grey(ds, size * 2, size * 2, 12)
        ds.BodyPartExamined = "CHEST"
    elif kind == "sc":
        _colour(ds, size, size, 1)
        ds.ConversionType = "WSD"
    elif kind == "us":
        _colour(ds, size, size, 30)
        ds.NumberOfFrames, ds.FrameTime, ds.CineRate = 30, "40", 25
        ds.FrameIncrementPointer = pydicom.tag.Tag("FrameTime")
    elif kind == "pdf":
        ds.ConversionType = "WSD"
        ds.BurnedInAnnotation = "YES"
        ds.DocumentTitle = "Gateway proof report"
        ds.MIMETypeOfEncapsulatedDocument = "application/pdf"
        ds.ConceptNameCodeSequence = []
        document = _pdf()
        ds.EncapsulatedDocument = document + (b"\0" if len(document) % 2 else b"")
        ds.EncapsulatedDocumentLength = len(document)
    else:
        raise ValueError(f"unknown instance kind {kind}")
    return ds


def make(kind, path, uid=None, number=1):
    """Writes one small instance of `kind` to `path`; returns its SOP Instance UID."""
    ds = dataset(kind, uid, number)
    ds.save_as(path, write_like_original=False)
    return str(ds.SOPInstanceUID)


def handful(folder):
    """The demo's six instances in `folder`; returns [(path, SOP Instance UID)]."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    return [(folder / name, make(kind, folder / name, number=n))
            for n, (name, kind) in enumerate(HANDFUL, 1)]


def make_large(path, size, uid, number=1):
    """A 16-bit DX image of about `size` bytes (square, 12 bits stored) at `path`,
    its pixel data written in pieces so that no copy of it is held in memory.
    Under optimize the gateway re-encodes it losslessly (JPEG-LS), which the
    judge can decode and compare. Returns the SHA-256 (hex) of its data set
    ("dataset") and of its pixel data ("pixels"), and the pixel data's length."""
    side = max(64, int((size / 2) ** 0.5) // 16 * 16)
    ds = _base("dx", uid, number)
    ds.Rows = ds.Columns = side
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.ImageType = ["ORIGINAL", "PRIMARY"]
    ds.PresentationIntentType = "FOR PRESENTATION"
    ds.BodyPartExamined = "CHEST"
    ds.save_as(path, write_like_original=False)
    length = side * side * 2
    y, x = np.mgrid[0:256, 0:side]
    pixels = hashlib.sha256()
    with open(path, "ab") as f:
        # (7FE0,0010) OW with a 4-byte length, Explicit VR Little Endian.
        f.write(struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OW", 0, length))
        for top in range(0, side, 256):
            rows = min(256, side - top)
            band = ((x[:rows] * 37 + (y[:rows] + top) * 11 + number * 7) % 4096).astype("<u2").tobytes()
            pixels.update(band)
            f.write(band)
    return {"dataset": dataset_digest(path), "pixels": pixels.hexdigest(), "pixel_length": length}


def dataset_offset(f):
    """The offset at which the data set of the open DICOM file `f` begins (after
    the preamble, "DICM" and the meta group, found through its group length)."""
    f.seek(128)
    if f.read(4) != b"DICM":
        raise ValueError("no DICOM preamble")
    group, element, vr, length = struct.unpack("<HH2sH", f.read(8))
    if (group, element, vr) != (2, 0, b"UL") or length != 4:
        raise ValueError("the meta header does not begin with its group length")
    (group_length,) = struct.unpack("<I", f.read(4))
    return 144 + group_length


def dataset_digest(path):
    """SHA-256 (hex) of the data set of the DICOM file `path`: the bytes after
    its meta header, which the gateway keeps as received under retain_original."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(dataset_offset(f))
        while True:
            piece = f.read(1 << 20)
            if not piece:
                break
            digest.update(piece)
    return digest.hexdigest()
