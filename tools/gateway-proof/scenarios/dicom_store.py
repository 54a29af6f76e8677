"""The dicom-store group of the end-to-end suite (suite.py): the gateway's DICOM
listener from the senders a site has.

Phase 1: echoscu; storescu with half of the corpus's valid uncompressed files;
send-as-is.sh (../shared/testdata) with half of the compressed ones, each in its
own transfer syntax (those the listener does not negotiate must be refused at
the association); the corpus's invalid files and hostile requests (UIDs and AE
titles that could steer a path or a cloud line, a data set that is not its
request's) from a raw sender (rawscu.py), C-ECHO answered after each; data sets
nested 8,000 and 40,000 levels deep (each refused, never uploaded, and an
instance after it in the same association stored) and one nested exactly 128
levels deep (stored), in implicit and explicit VR little endian; the
duplicate-UID pair in one association; the valid files into Orthanc over REST.
Phase 2 (after a restart): the other halves, and Orthanc stores every valid
file to the gateway, one association each. At the end every instance a sender
was answered Success or a Warning for is at the simulator under its SOP
Instance UID and that sender's AE title, its body a readable DICOM holding that
UID with its native pixel data whole (a data set cut short by its own end goes
up exactly as it came), and after the last stop the listener's folders are
empty. Without the corpus, instances made here (instances.py) take the valid
files' place.
"""

import csv
import io
import os
import subprocess
import time
import urllib.error
import uuid
from pathlib import Path

# Imported here, on the suite's main thread: a first import of pydicom from two
# scenario threads at once fails half-way.
try:
    import pydicom
    import instances
except ImportError:  # run(): the group is skipped, naming the package
    pydicom = instances = None

import base
import harness
import rawscu
from base import check, wait_for

UNCOMPRESSED = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "implicit/no-meta"}
IMPLICIT_LE, EXPLICIT_LE = "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"
CT_CLASS = "1.2.840.10008.5.1.4.1.1.2"
STORESCU_AE, ASIS_AE, RAW_AE, ECHO_AE = "DS-STORESCU", "DS-ASIS", "DS-RAW", "DS-ECHO"


# The transfer syntaxes of the corpus that the listener does not negotiate (the
# video ones: MPEG-2, MPEG-4, H.264, HEVC; JPEG Lossless Process 14 other than
# its selection value 1): a file in one of them is refused at the association,
# nothing is acknowledged. Any other refusal fails the group.
NOT_NEGOTIATED = {f"1.2.840.10008.1.2.4.{n}" for n in range(100, 109)} | {"1.2.840.10008.1.2.4.57"}


def testdata_folders():
    """Where send-as-is.sh may be: beside the corpus script the suite uses, and
    ../shared/testdata of the repository."""
    folders = []
    script = os.environ.get("FERROW_CORPUS_SCRIPT")
    if script:
        folders.append(Path(script).parent)
    folders.append(harness.REPO.parent / "shared" / "testdata")
    return folders


def send_as_is_script():
    for folder in testdata_folders():
        if (folder / "send-as-is.sh").is_file():
            return folder / "send-as-is.sh"
    return None


def manifest(corpus):
    """{relative path: row} of the corpus's MANIFEST.tsv, each row with its "file"."""
    with open(corpus / "MANIFEST.tsv", newline="") as f:
        rows = {row["path"]: row for row in csv.DictReader(f, delimiter="\t")}
    for path, row in rows.items():
        row["file"] = corpus / path
    return rows


def made_here(folder):
    """Rows in the manifest's form for instances made here (pydicom) where there
    is no corpus: the demo's handful, Explicit VR Little Endian."""
    rows = {}
    for path, uid in instances.handful(folder):
        rows[f"dicom/{path.name}"] = {"path": f"dicom/{path.name}", "file": path, "expect": "valid",
                                      "sop_instance_uid": uid, "transfer_syntax_uid": EXPLICIT_LE}
    return rows


def fresh_uid():
    return "2.25." + str(uuid.uuid4().int)


def halves(items):
    return items[0::2], items[1::2]


def body_problem(data, uid):
    """What is wrong with an upload's body as the DICOM instance `uid` (None: a
    readable instance of that UID whose native pixel data is whole)."""
    try:
        ds = pydicom.dcmread(io.BytesIO(data), force=True)
        if str(ds.get("SOPInstanceUID", "")) != uid:
            return f"the body holds SOP Instance UID {ds.get('SOPInstanceUID')}"
        if "PixelData" not in ds:
            return None
        pixels = ds.PixelData
        if ds.file_meta.TransferSyntaxUID.is_compressed:
            return None if pixels else "empty encapsulated Pixel Data"
        need = (int(ds.Rows) * int(ds.Columns) * int(ds.get("SamplesPerPixel", 1)) * int(ds.BitsAllocated) // 8
                * int(ds.get("NumberOfFrames", 1) or 1))
        if len(pixels) < need:
            return f"Pixel Data holds {len(pixels)} bytes of {need}"
    except Exception as e:  # noqa: BLE001 - any reading fault is the finding
        return f"{type(e).__name__}: {e}"
    return None


def ct_data_set(uid, syntax):
    """The data set of a small CT (instances.py) in `syntax`, little endian."""
    ds = instances.dataset("ct", uid)
    ds.file_meta.TransferSyntaxUID = syntax
    ds.is_little_endian, ds.is_implicit_VR = True, syntax == IMPLICIT_LE
    out = io.BytesIO()
    ds.save_as(out, write_like_original=False)
    return rawscu.data_set_of(out.getvalue())[0]


class Scenario(base.Scenario):
    name = "dicom-store"

    def __init__(self):
        super().__init__()
        # (SOP Instance UID, calling AE title) -> how it was stored (a Success or
        # Warning answer): each path must bring its own copy to the simulator.
        self.stored = {}
        self.duplicates = None  # (UID, the answers to the pair)
        self.sent_as_is = {}  # (UID, calling AE title) -> the data set of a malformed instance stored
        self.never = {}  # (UID, calling AE title) -> how it was refused: must never reach the simulator
        self.orthanc_ids = []
        self.began = None

    # -- helpers -----------------------------------------------------------------

    def echo(self, ctx, when):
        status, output = harness.echoscu(ctx.dicom_port, ECHO_AE, ctx.dicom_ae, attempts=3)
        check(status == 0, f"C-ECHO {when} failed:\n{output[-2000:]}")

    def keep(self, uid, calling, how):
        self.stored.setdefault((uid, calling), how)

    def send_storescu(self, ctx, rows):
        files = [r["file"] for r in rows]
        stored, status, output = harness.storescu(ctx.dicom_port, files, STORESCU_AE, ctx.dicom_ae, timeout=300)
        stored = {str(f) for f in stored}
        failed = [r["path"] for r in rows if str(r["file"]) not in stored]
        check(not failed, f"storescu: valid files not stored: {failed} (status {status}):\n{output[-3000:]}")
        for r in rows:
            self.keep(r["sop_instance_uid"], STORESCU_AE, f"storescu {r['path']}")
        self.say(f"storescu: {len(rows)} uncompressed files answered Success or a Warning")

    def send_as_is(self, ctx, rows):
        script = send_as_is_script()
        if script is None:
            self.skip_part("compressed files in their own transfer syntax: send-as-is.sh is absent (looked in "
                           + ", ".join(str(p) for p in testdata_folders()) + ")")
            return
        stored, refused = [], []
        for r in rows:
            path = r["file"]
            done = subprocess.run(["timeout", "120", "bash", str(script), "127.0.0.1", str(ctx.dicom_port),
                                   ctx.dicom_ae, ASIS_AE, str(path)], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=180)
            output = done.stdout.decode(errors="replace")
            # The script says FAILED for a Warning too: judge by the status, as a modality does.
            statuses = [line.split("Store Response (", 1)[1].rsplit(")", 1)[0] for line in output.splitlines()
                        if "Store Response (" in line]
            if output.startswith("ok ") or any(harness.status_class(s) != "failure" for s in statuses):
                self.keep(r["sop_instance_uid"], ASIS_AE, f"send-as-is {r['path']}")
                stored.append(r)
            elif r["transfer_syntax_uid"] in NOT_NEGOTIATED and not statuses and (
                    "Association Rejected" in output or "presentation context" in output.lower()):
                refused.append(f"{Path(r['path']).name} ({r['transfer_syntax_uid']})")
            else:
                raise harness.Failure(f"send-as-is: {r['path']} ({r['transfer_syntax_uid']}) was not stored:\n"
                                      f"{output[-2000:]}")
        self.say(f"send-as-is: {len(stored)} compressed files in their own transfer syntax answered Success or a "
                 f"Warning ({', '.join(sorted({r['transfer_syntax_uid'] for r in stored}))})"
                 + (f"; refused at the association, a transfer syntax the listener does not negotiate: "
                    f"{', '.join(refused)}" if refused else ""))

    def raw_store(self, ctx, data_set, sop_class, sop_uid, syntax, calling=RAW_AE):
        return rawscu.store(ctx.dicom_port, ctx.dicom_ae, calling, sop_class, sop_uid, syntax, data_set)

    def send_invalid(self, ctx, rows):
        """The corpus's invalid files as the data set of a C-STORE, as a broken
        modality would send them: refused, or stored and then delivered."""
        outcomes = []
        for r in rows:
            path = r["file"]
            data_set, syntax = rawscu.data_set_of(path.read_bytes())
            sop_class = r["sop_class_uid"] if r["sop_class_uid"] not in ("", "-") else CT_CLASS
            sop_uid = r["sop_instance_uid"] if r["sop_instance_uid"] not in ("", "-") else fresh_uid()
            if syntax is None:
                syntax = IMPLICIT_LE if r["transfer_syntax_uid"].startswith("implicit") else EXPLICIT_LE
            status, note = self.raw_store(ctx, data_set, sop_class, sop_uid, syntax)
            check(status is not None or "refused" in note or "aborted" in note,
                  f"{r['path']}: no C-STORE response and no clear refusal ({note})")
            if status is not None and rawscu.stored(status):
                self.sent_as_is[(sop_uid, RAW_AE)] = data_set
                self.keep(sop_uid, RAW_AE, f"invalid {r['path']} (answered 0x{status:04X})")
            outcomes.append(f"{Path(r['path']).name}: {note}")
            self.echo(ctx, f"after the invalid {r['path']}")
        self.say("invalid files: " + "; ".join(outcomes))

    def send_hostile(self, ctx, sample):
        """Requests whose UIDs or AE titles could steer a path or a cloud line, and
        a data set that is not the one its request names."""
        data_set, syntax = rawscu.data_set_of(sample.read_bytes())
        real_class = rawscu.element_text(data_set, syntax, 0x0008, 0x0016)
        cases = [
            ("a request UID aiming outside the folder", real_class, "../../../../tmp/ferrow-suite-escape", RAW_AE,
             "failure"),
            ("a request UID with a line separator", real_class, "1.2.3|x|4", RAW_AE, "failure"),
            ("a 65-character request UID", real_class, "1." + "2" * 63, RAW_AE, "failure"),
            ("a calling AE title with '|'", real_class, fresh_uid(), "DS|EVIL", "failure"),
            ("a data set whose UID is not its request's", real_class, fresh_uid(), RAW_AE, 0xA900),
        ]
        lines = []
        for what, sop_class, sop_uid, calling, expected in cases:
            status, note = self.raw_store(ctx, data_set, sop_class, sop_uid, syntax or EXPLICIT_LE, calling)
            refused = status is None and ("refused" in note or "aborted" in note)
            if expected == "failure":
                check(refused or (status is not None and not rawscu.stored(status)),
                      f"{what}: not refused ({note})")
            else:
                check(status == expected, f"{what}: answered {note}, expected 0x{expected:04X}")
            lines.append(f"{what}: {note}")
        escaped = [p for p in (Path("/tmp/ferrow-suite-escape"), Path("/tmp/ferrow-suite-escape.dcm"),
                               Path("/tmp/ferrow-suite-escape.part")) if p.exists()]
        check(not escaped, f"a file outside the gateway's folders: {escaped}")
        self.echo(ctx, "after the hostile requests")
        self.say("hostile requests refused: " + "; ".join(lines))

    def send_nested(self, ctx):
        """Data sets whose sequences nest 8,000 and 40,000 levels deep (a few
        hundred kilobytes; the toolkit's reader takes a level of its call stack
        for each), each followed by a CT in the same association: the deep one
        is refused and never uploaded, the CT stored. One nested exactly 128
        levels deep (the deepest the gateway takes) is stored."""
        lines = []
        for syntax, name in ((IMPLICIT_LE, "implicit VR"), (EXPLICIT_LE, "explicit VR")):
            for depth in (8000, 40000):
                deep_uid, after_uid = fresh_uid(), fresh_uid()
                deep = rawscu.nested_data_set(depth, syntax, [(0x0008, 0x0016, "UI", CT_CLASS),
                                                              (0x0008, 0x0018, "UI", deep_uid)])
                what = f"a data set nested {depth:,} levels deep ({name}, {len(deep) // 1024} KB)"
                answers = rawscu.store_all(ctx.dicom_port, ctx.dicom_ae, RAW_AE, CT_CLASS, syntax,
                                           [(deep_uid, deep), (after_uid, ct_data_set(after_uid, syntax))])
                (status, note), (after_status, after_note) = answers
                check(status is not None and not rawscu.stored(status), f"{what}: answered {note}")
                check(after_status is not None and rawscu.stored(after_status),
                      f"a CT after {what} in the same association: {after_note}")
                self.never[(deep_uid, RAW_AE)] = what
                self.keep(after_uid, RAW_AE, f"the CT after {what}")
                self.echo(ctx, f"after {what}")
                lines.append(f"{what}: {note}, the CT after it {after_note}")
            uid = fresh_uid()
            status, note = self.raw_store(ctx, rawscu.nested_data_set(128, syntax, [(0x0008, 0x0016, "UI", CT_CLASS),
                                                                                    (0x0008, 0x0018, "UI", uid)]),
                                          CT_CLASS, uid, syntax)
            check(status is not None and rawscu.stored(status), f"a data set nested 128 levels deep ({name}): "
                  f"answered {note}")
            self.keep(uid, RAW_AE, f"nested 128 levels deep ({name})")
            lines.append(f"nested 128 levels deep ({name}): {note}")
        self.say("nested data sets: " + "; ".join(lines))

    def send_duplicates(self, ctx, rows):
        """Two different instances under one SOP Instance UID, one after the other
        in one association: the second is a re-send while the first is held in the
        pipeline (0xB780) or a new instance once it has gone; never a failure."""
        files = [r["file"] for r in rows]
        stored, status, output = harness.storescu(ctx.dicom_port, files, STORESCU_AE, ctx.dicom_ae, timeout=120)
        answers = [t for _, t in harness.store_responses(output)]
        check(len(stored) == len(files), f"the duplicate-UID pair was answered {answers}:\n{output[-2000:]}")
        self.keep(rows[0]["sop_instance_uid"], STORESCU_AE, "the duplicate-UID pair")
        self.duplicates = (rows[0]["sop_instance_uid"], answers)
        self.say(f"duplicate-UID pair in one association: answered {answers}")

    def orthanc_upload(self, ctx, rows):
        for r in rows:
            reply = ctx.orthanc.post("/instances", (r["file"]).read_bytes())
            check(reply and reply.get("ID"), f"Orthanc did not take {r['path']}: {reply}")
            self.orthanc_ids.append((reply["ID"], r))
        self.say(f"Orthanc took {len(rows)} valid files over REST")

    def orthanc_store(self, ctx):
        """Orthanc sends each instance in its own association (a job of its own, not
        permissive: a refused instance fails the job)."""
        failed, refused = [], []
        for orthanc_id, r in self.orthanc_ids:
            try:
                reply = ctx.orthanc.post("/modalities/gateway/store", {"Resources": [orthanc_id], "Synchronous": True},
                                         timeout=300)
            except urllib.error.HTTPError as e:
                detail = e.read().decode(errors="replace")[:300]
                if r["transfer_syntax_uid"] in NOT_NEGOTIATED and "transcode" in detail.lower():
                    refused.append(f"{Path(r['path']).name} ({r['transfer_syntax_uid']})")
                else:
                    failed.append(f"{r['path']}: HTTP {e.code} {detail}")
                continue
            except OSError as e:
                failed.append(f"{r['path']}: {e}")
                continue
            if reply.get("FailedInstancesCount", 1) != 0 or reply.get("InstancesCount") != 1:
                failed.append(f"{r['path']}: {reply}")
                continue
            self.keep(r["sop_instance_uid"], ctx.orthanc.aet, f"Orthanc {r['path']}")
        check(not failed, "Orthanc could not store to the gateway: " + "; ".join(failed)
              + f" (see {ctx.orthanc.log_path})")
        self.say(f"Orthanc stored {len(self.orthanc_ids) - len(refused)} instances to the gateway"
                 + (f"; not sent, a transfer syntax the listener does not negotiate and Orthanc cannot transcode: "
                    f"{', '.join(refused)}" if refused else ""))

    def arrived(self, ctx):
        """{(UID, calling AE title): [records]} of the uploads the simulator took."""
        found = {}
        for r in ctx.records("dicom"):
            if r["result"] == "ok":
                found.setdefault((harness.upload_uid(r), harness.upload_ae_titles(r)[1]), []).append(r)
        return found

    def check_arrivals(self, ctx, timeout):
        def probe():
            got = self.arrived(ctx)
            return got if set(self.stored) <= set(got) else None

        try:
            got = wait_for("the stored instances at the simulator", probe, timeout=timeout, pause=1)
        except harness.Failure:
            got = self.arrived(ctx)
            missing = {f"{uid} from {ae}": how for (uid, ae), how in self.stored.items() if (uid, ae) not in got}
            raise harness.Failure(f"{len(missing)} instance(s) answered Success or a Warning never reached the "
                                  f"simulator: {missing}")
        unreadable, notes = [], []
        for (uid, ae), how in self.stored.items():
            body = ctx.body(got[(uid, ae)][0])
            problem = body_problem(body, uid)
            if problem and (uid, ae) in self.sent_as_is:
                # A value cut short by its data set's end: never rewritten, it goes up
                # exactly as it came.
                if rawscu.data_set_of(body)[0] != self.sent_as_is[(uid, ae)]:
                    unreadable.append(f"{uid} ({how}): {problem}, and its data set is not the one sent")
                else:
                    notes.append(f"{how}: {problem}")
            elif problem:
                unreadable.append(f"{uid} ({how}): {problem}")
        check(not unreadable, "uploads that are no readable, whole DICOM of their UID: " + "; ".join(unreadable))
        uploaded = [how for key, how in self.never.items() if key in got]
        check(not uploaded, f"refused instances reached the simulator: {uploaded}")
        for note in notes:
            self.say(f"a malformed data set answered Success went up exactly as it came: {note}")
        if self.duplicates:
            # Two different instances answered Success (not "already held") are two uploads.
            uid, answers = self.duplicates
            wanted = sum(1 for a in answers if a == "Success")
            copies = len(got.get((uid, STORESCU_AE), []))
            check(copies >= wanted, f"the duplicate-UID pair was answered {answers}, the simulator took {copies} "
                  f"upload(s) of {uid}")
            self.say(f"duplicate-UID pair: {copies} upload(s) of {uid} for the answers {answers}")
        return got

    # -- the phases --------------------------------------------------------------

    def after(self, ctx):
        """With everything delivered and the gateway stopped, the listener's folders
        hold nothing: no refused instance left a file behind, none is waiting."""
        left = {}
        for name in ("receiving", "incoming", "processed"):
            folder = ctx.data / "scp" / name
            if folder.is_dir():
                files = sorted(p.name for p in folder.rglob("*") if p.is_file())
                if files:
                    left[name] = files[:10]
        check(not left, f"files left in the listener's folders after the last stop: {left}")
        self.say("the listener's receiving, incoming and processed folders are empty after the last stop")

    def run(self, ctx, phase):
        if pydicom is None:
            raise base.Skip("pydicom and numpy are not importable (python3-pydicom python3-numpy; run the suite "
                            "with /usr/bin/python3)")
        base.tool("storescu")
        base.tool("echoscu")
        if self.began is None:
            self.began = time.monotonic()
        began = time.monotonic()
        self.echo(ctx, f"at the start of phase {phase}")
        self.say(f"phase {phase}: C-ECHO answered")
        if phase == 2:
            left = [how for key, how in self.stored.items() if key not in self.arrived(ctx)]
            self.say(f"{len(left)} of phase 1's stored instances were not at the simulator at the restart"
                     + (f": {left}" if left else ""))
        if ctx.corpus is not None:
            rows = manifest(ctx.corpus)
        else:
            if phase == 1:
                self.skip_part(f"the corpus's files (instances made here in their place): {ctx.corpus_note}")
            rows = made_here(ctx.folder("dicom-store") / f"made-{phase}")
        valid = [r for p, r in sorted(rows.items()) if p.startswith("dicom/") and r["expect"] == "valid"]
        plain = [r for r in valid if r["transfer_syntax_uid"] in UNCOMPRESSED]
        packed = [r for r in valid if r["transfer_syntax_uid"] not in UNCOMPRESSED]
        half = 0 if phase == 1 else 1
        self.send_storescu(ctx, halves(plain)[half])
        if packed:
            self.send_as_is(ctx, halves(packed)[half])
        if phase == 1:
            invalid = [r for p, r in sorted(rows.items()) if p.startswith("dicom-invalid/")]
            if invalid:
                self.send_invalid(ctx, invalid)
            self.send_hostile(ctx, plain[0]["file"])
            self.send_nested(ctx)
            pair = [r for p, r in sorted(rows.items()) if p.startswith("dicom-duplicate-uid/")]
            if pair:
                self.send_duplicates(ctx, pair)
            if ctx.orthanc is None:
                self.skip_part("Orthanc as a sender: Orthanc is not installed (scripts/setup installs it)")
            else:
                self.orthanc_upload(ctx, valid)
        else:
            if ctx.orthanc is not None:
                self.orthanc_store(ctx)
            got = self.check_arrivals(ctx, timeout=300)
            self.say(f"all {len(self.stored)} instances answered Success or a Warning (per sender) are at the "
                     f"simulator, each a readable DICOM of its SOP Instance UID with its pixel data whole "
                     f"({sum(len(v) for v in got.values())} uploads seen from all senders)")
        self.echo(ctx, f"at the end of phase {phase}")
        self.say(f"phase {phase} took {time.monotonic() - began:.0f} s; the group so far "
                 f"{time.monotonic() - self.began:.0f} s")
