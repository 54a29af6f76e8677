"""The dicom-folder group of the end-to-end suite (suite.py): the watched
DICOM/PDF folder ("dicom-dir") beside every other service.

Files go into the folder as a site puts them there: copied in (cp), written
elsewhere and renamed in (mv), in sub-folders, one written slowly by a writer
that keeps it open, and a set dropped while the gateway is stopped between the
phases. What the group proves, judged at the simulator:

- every valid DICOM file arrives under its SOP Instance UID as Export/Export
  from 127.0.0.1, its body a readable instance with that UID (the gateway runs
  processing_mode optimize), both files of the corpus's duplicate UID pair
  included; the file leaves the folder and emptied sub-folders are pruned;
- the corpus's broken files go to "rejected" (the empty one to "ignored", the
  one cut short in its pixel data goes out exactly as it is), as do files whose
  SOP Instance UID could forge a line or a path, and files whose sequences nest
  8,000 and 40,000 levels deep (implicit and explicit VR; never uploaded, the
  gateway still answering), while ones nested exactly 128 levels deep go up;
  two broken files of one name both end in "rejected"; links (to a file, to a
  folder outside, dangling), FIFOs and a file above max_file_size go to
  "ignored" unfollowed and unopened, and what the links point at stays as it
  was and is not uploaded; names with a leading dash, a line feed, "|" or no
  extension are no obstacle;
- PDF reports go up as documents (their exact bytes) with the JSON of their
  side file (<name>.pdf.info, or <stem>.info), and both files leave; a side
  file larger than 1 MiB or not JSON sends both files to "rejected", one that
  is a link is never read (its PDF, naming no patient, is rejected); a PDF
  named after its patient waits until the cloud's recent studies list the
  patient, then goes up with that patient ID, even across a restart;
- at the end the folder holds nothing but what "rejected" and "ignored" must
  hold, and no file appeared outside the folder.

Where the corpus is absent its parts are skipped with a message; instances
made here still go through every path.
"""

import io
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import base
from base import check, wait_for

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import dicom_dir  # noqa: E402  (its hostile UIDs and its CT maker)
import harness  # noqa: E402
import instances  # noqa: E402
import rawscu  # noqa: E402  (its data sets nested deeper than a toolkit writes them)
from pydicom.uid import generate_uid  # noqa: E402

# Where each broken corpus file ends; None: it is uploaded exactly as it is.
CORPUS_BROKEN = {"not_dicom_plain_text.dcm": "rejected", "garbage_after_dicm_prefix.dcm": "rejected",
                 "sop_uid_missing_no_meta.dcm": "rejected", "truncated_in_meta_header.dcm": "rejected",
                 "empty_zero_bytes.dcm": "ignored", "truncated_in_pixel_data.dcm": None}
# How the valid instances are put in, in turn; "stopped": while the gateway is
# stopped between the phases.
WAYS = ["cp", "mv", "cp-sub", "mv-sub", "stopped"]
SIDE_LIMIT = 1 << 20
MAX_FILE_SIZE = 8_000_000  # above the corpus's largest file
TIMEOUT = 300


def dicom_fields(record):
    return record["line"].split("|")


class Scenario(base.Scenario):
    name = "dicom-folder"

    def configure(self, ctx):
        self.began = time.monotonic()
        self.watched = ctx.folder("dicom-dir")
        self.staging = ctx.folder("dicom-folder-staging")  # same file system: mv is a rename
        self.outside = ctx.folder("dicom-folder-outside")  # what links point at
        self.corpus = ctx.corpus
        if self.corpus is None:
            self.skip_part(f"the corpus's files (DICOM, broken files, reports): {ctx.corpus_note}")
        self.expect_uids_by_phase = {1: {}, 2: {}}  # phase -> {SOP Instance UID: uploads at least}
        self.exact = {}  # UID -> the bytes it must arrive as (sent unprocessed)
        self.expect_where = {}  # "rejected/<name>" or "ignored/<name>" -> what it must be
        self.docs = {}  # PDF bytes -> (label, the JSON it must arrive with, phase)
        self.never = set()  # UIDs that must never arrive
        self.with_pixels = set()  # UIDs put in as images
        self.dropped_stopped = False
        return {"dicom-dir": {
            "path": str(self.watched), "min_file_interval": "1s", "max_file_interval": "3s",
            "failsafe_idle_interval": "3s", "failsafe_kickback_interval": "1s",
            "prune_empty_directory_after": "2s", "max_file_size": MAX_FILE_SIZE,
            "pdf": {"min_file_interval": "1s", "max_file_interval": "2s", "max_wait": "10min",
                    "recent_studies_stale_after": "2s"}}}

    # -- putting files in ---------------------------------------------------------

    def put(self, source, name, how="cp"):
        target = self.watched / name
        target.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["timeout", "60", how, "--", str(source), str(target)], check=True)
        return target

    def staged(self, name, data):
        path = self.staging / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def copy_staged(self, source, name):
        path = self.staging / name
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, path)
        return path

    def note_source(self, uid, path):
        """Remembers whether the instance put in as `uid` holds an image."""
        import pydicom
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if "PixelData" in pydicom.dcmread(str(path), force=True):
                self.with_pixels.add(uid)

    def expect_upload(self, uid, phase, count=1):
        by_phase = self.expect_uids_by_phase[phase]
        by_phase[uid] = by_phase.get(uid, 0) + count

    def valid_instances(self):
        """[(label, path, UID)]: the corpus's valid instances and a few made here."""
        found = []
        if self.corpus is not None:
            with open(self.corpus / "MANIFEST.tsv") as manifest:
                for row in manifest.read().splitlines()[1:]:
                    cells = row.split("\t")
                    if cells[1] == "valid" and cells[0].endswith(".dcm"):
                        found.append((cells[0].replace("/", "-"), self.corpus / cells[0], cells[3]))
        made = self.staging / "made"
        made.mkdir(exist_ok=True)
        for n, kind in enumerate(["ct", "mr", "sc", "us", "pdf"], 1):
            path = made / f"made-{kind}.dcm"
            found.append((path.name, path, instances.make(kind, path, number=n)))
        # Names a shell or a log line might trip over.
        for n, name in enumerate(["-dash odd name.dcm", "line\nfeed é|pipe.dcm", "no-extension"], 6):
            path = made / name
            found.append((name, path, instances.make("cr", path, number=n)))
        return found

    def put_valid(self, items, way, phase):
        for label, source, uid in items:
            name = {"cp": label, "mv": label, "cp-sub": f"sub-cp/{label}", "mv-sub": f"sub-mv/deep/{label}",
                    "stopped": f"offline/{label}" if len(label) % 2 else label}[way]
            if way.startswith("mv"):
                self.put(self.copy_staged(source, f"to-move/{label}"), name, "mv")
            else:
                self.put(source, name, "cp")
            self.expect_upload(uid, phase)
            self.note_source(uid, source)

    def put_awkward_places(self):
        """An instance 30 folders deep (pruned bottom-up once it left) and one in a
        sub-folder that is only named "rejected"."""
        for n, name in enumerate(["/".join(f"d{i}" for i in range(30)) + "/deep.dcm", "nested/rejected/named.dcm",
                                  "nested/ignored/named.dcm"]):
            source = self.staging / f"awkward-{n}.dcm"
            uid = instances.make("ct", source, number=n)
            self.note_source(uid, source)
            self.put(source, name, "mv")
            self.expect_upload(uid, 1)

    def put_broken(self):
        if self.corpus is not None:
            for name, where in CORPUS_BROKEN.items():
                source = self.corpus / "dicom-invalid" / name
                self.put(source, f"broken/{name}")
                if where is None:
                    uid = self.manifest_uid(f"dicom-invalid/{name}")
                    self.expect_upload(uid, 1)
                    self.exact[uid] = source.read_bytes()
                else:
                    self.expect_where[f"{where}/{name}"] = source.read_bytes()
            # A second broken file of the same name, from another sub-folder.
            twin = self.corpus / "dicom-invalid" / "not_dicom_plain_text.dcm"
            self.put(twin, "broken-twin/not_dicom_plain_text.dcm")
            self.twin_bytes = twin.read_bytes()
        text = self.staged("notes.txt", "This is a plain text file, not DICOM.\n")
        self.put(text, "notes.txt")
        self.expect_where["rejected/notes.txt"] = text.read_bytes()
        for name, uid in dicom_dir.HOSTILE_UIDS.items():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # pydicom warns of the bad UIDs made on purpose
                source = dicom_dir.ct(self.staging / f"hostile-{name}.dcm", uid)
            data = source.read_bytes()
            self.put(source, f"hostile/hostile-{name}.dcm", "mv")
            self.expect_where[f"rejected/hostile-{name}.dcm"] = data

    def put_nested(self):
        """Files whose sequences nest 8,000 and 40,000 levels deep (the toolkit's
        reader takes a level of its call stack for each) go to "rejected" and
        never up; ones nested exactly 128 levels deep go up."""
        ct_class = instances.SOP_CLASS["ct"]
        for syntax, name in ((rawscu.IMPLICIT_LE, "implicit"), (rawscu.EXPLICIT_LE, "explicit")):
            for depth in (8000, 40000, 128):
                uid = str(generate_uid())
                data_set = rawscu.nested_data_set(depth, syntax, [(0x0008, 0x0016, "UI", ct_class),
                                                                  (0x0008, 0x0018, "UI", uid)])
                label = f"nested-{depth}-{name}.dcm"
                data = rawscu.dicom_file(data_set, syntax, ct_class, uid)
                self.put(self.staged(label, data), f"nested/{label}", "mv")
                if depth > 128:
                    self.expect_where[f"rejected/{label}"] = data
                    self.never.add(uid)
                else:
                    self.expect_upload(uid, 1)

    def manifest_uid(self, path):
        with open(self.corpus / "MANIFEST.tsv") as manifest:
            for row in manifest.read().splitlines()[1:]:
                cells = row.split("\t")
                if cells[0] == path:
                    return cells[3]
        raise harness.Failure(f"{path} is not in the corpus's MANIFEST.tsv")

    def put_irregular(self):
        """Links and FIFOs: moved to "ignored", never followed nor opened."""
        target = self.outside / "outside.dcm"
        self.outside_uid = instances.make("ct", target)
        self.outside_bytes = target.read_bytes()
        inner = self.outside / "folder" / "inside.dcm"
        inner.parent.mkdir(exist_ok=True)
        self.outside_inner_uid = instances.make("ct", inner)
        self.never |= {self.outside_uid, self.outside_inner_uid}
        os.symlink(target, self.watched / "link-to-file.dcm")
        os.symlink(inner.parent, self.watched / "link-to-folder")
        os.symlink(self.outside / "nothing-here.dcm", self.watched / "dangling.dcm")
        (self.watched / "sub-fifo").mkdir()
        os.mkfifo(self.watched / "pipe.dcm")
        os.mkfifo(self.watched / "sub-fifo" / "pipe-deep.dcm")
        # A side file that is a link to JSON outside: never read; the PDF (its name
        # names no patient) is rejected.
        secret = self.outside / "outside.json"
        secret.write_text(json.dumps({"outside": "must never be read"}))
        os.symlink(secret, self.watched / "linked.pdf.info")
        linked = self.pdf_bytes("linked side file")
        self.put(self.staged("linked.pdf", linked), "linked.pdf", "mv")
        self.expect_where["rejected/linked.pdf"] = linked
        self.never_docs = {linked}
        # Larger than max_file_size (sparse: nothing is written).
        big = self.staging / "oversize.dcm"
        with open(big, "wb") as out:
            out.truncate(MAX_FILE_SIZE + 1)
        self.put(big, "oversize.dcm", "mv")
        self.irregular = {"ignored/oversize.dcm": stat.S_ISREG,
                          "ignored/link-to-file.dcm": stat.S_ISLNK, "ignored/link-to-folder": stat.S_ISLNK,
                          "ignored/dangling.dcm": stat.S_ISLNK, "ignored/pipe.dcm": stat.S_ISFIFO,
                          "ignored/pipe-deep.dcm": stat.S_ISFIFO}

    def slow_writer(self, phase):
        """A CT written in two halves by a writer that keeps the file open in
        between; taken early, it would go up cut short."""
        source = self.staging / "slow.dcm"
        uid = instances.make("sc", source)
        data = source.read_bytes()
        self.slow_uid = uid
        self.expect_upload(uid, phase)
        self.slow_size = len(data)
        (self.watched / "sub-slow").mkdir(exist_ok=True)
        out = open(self.watched / "sub-slow" / "slow.dcm", "wb")
        out.write(data[:len(data) // 2])
        out.flush()

        def finish():
            try:
                time.sleep(4)  # longer than the folder's settle time: the open writer alone holds it back
                out.write(data[len(data) // 2:])
            finally:
                out.close()

        thread = threading.Thread(target=finish, daemon=True)
        thread.start()
        return thread

    def put_pdf(self, name, data, side=None, side_name=None, expect=None, phase=1, where=None):
        """A PDF (moved in) after its side file (copied in). `expect`: the JSON it
        must arrive with; `where`: the folder both files must end in instead."""
        if side is not None:
            side_name = side_name or name + ".info"
            side_path = self.staged(side_name, side)
            self.put(side_path, side_name)
        self.put(self.staged(name, data), name, "mv")
        if where is None:
            check(data not in self.docs, f"two PDFs of the same bytes ({name})")
            self.docs[data] = (name, expect, phase)
        else:
            self.expect_where[f"{where}/{name}"] = data
            if side is not None:
                self.expect_where[f"{where}/{side_name}"] = side if isinstance(side, bytes) else side.encode()

    def pdf_bytes(self, label):
        base_pdf = b"%PDF-1.4\n%made by the gateway suite\n"
        if self.corpus is not None:
            base_pdf = (self.corpus / "reports" / "report_sidefile_example.pdf").read_bytes()
        return base_pdf + f"\n% {label}\n".encode()

    def put_pdfs(self):
        if self.corpus is not None:
            reports = self.corpus / "reports"
            info = (reports / "report_sidefile_example.pdf.info").read_text()
            self.put_pdf("report_sidefile_example.pdf", (reports / "report_sidefile_example.pdf").read_bytes(),
                         info, expect=json.loads(info))
        stem = {"patient_id": "STEM|1", "note": "side file named after the stem", "list": [1, "x|y"]}
        self.put_pdf("stem-report.pdf", self.pdf_bytes("stem"), json.dumps(stem), side_name="stem-report.info",
                     expect=stem)
        oversized = json.dumps({"pad": "x" * SIDE_LIMIT})
        self.put_pdf("oversized.pdf", self.pdf_bytes("oversized"), oversized, where="rejected")
        self.put_pdf("notjson.pdf", self.pdf_bytes("notjson"), "{not json", where="rejected")

    # -- what arrived ---------------------------------------------------------------

    def uploads(self, ctx):
        """UID -> [records] of this folder's DICOM uploads (Export/Export)."""
        found = {}
        for r in ctx.records("dicom"):
            if r["result"] == "ok" and harness.upload_ae_titles(r) == ("Export", "Export"):
                found.setdefault(harness.upload_uid(r), []).append(r)
        return found

    def documents(self, ctx):
        """PDF bytes -> [records] of the documents that arrived."""
        found = {}
        for r in ctx.records("document"):
            if r["result"] == "ok":
                found.setdefault(ctx.body(r), []).append(r)
        return found

    def missing_uploads(self, ctx, phase):
        wanted = {}
        for p in range(1, phase + 1):
            for uid, count in self.expect_uids_by_phase[p].items():
                wanted[uid] = wanted.get(uid, 0) + count
        got = self.uploads(ctx)
        return {uid: count - len(got.get(uid, [])) for uid, count in wanted.items()
                if len(got.get(uid, [])) < count}

    def check_uploads(self, ctx, uids):
        import pydicom
        got = self.uploads(ctx)
        for uid in uids:
            for r in got[uid]:
                f = dicom_fields(r)
                check(f[0].split("/", 1)[-1] == "127.0.0.1",
                      f"{uid} arrived as {r['line'][:300]!r}, not from 127.0.0.1")
                body = ctx.body(r)
                if uid in self.exact:
                    check(body == self.exact[uid], f"{uid} (cut short in its pixel data) was not sent as it is")
                    continue
                try:
                    ds = pydicom.dcmread(io.BytesIO(body))
                except Exception as e:  # noqa: BLE001 - any reading fault is the finding
                    raise harness.Failure(f"the upload of {uid} (record {r['seq']}) is not readable DICOM: {e}")
                check(str(ds.SOPInstanceUID) == uid,
                      f"the upload named {uid} holds SOP Instance UID {ds.SOPInstanceUID}")
                # An image keeps its pixels: as pixel data, or re-encoded into the gateway's private block.
                if uid in self.with_pixels:
                    check("PixelData" in ds or any(e.tag.group == 0x0035 and e.VR in ("OB", "OW") and e.value
                                                   for e in ds),
                          f"the upload of {uid} (record {r['seq']}) lost its image")
                if uid == getattr(self, "slow_uid", None) and not ds.file_meta.TransferSyntaxUID.is_compressed:
                    check(len(ds.PixelData) == ds.Rows * ds.Columns * ds.SamplesPerPixel * ds.BitsAllocated // 8,
                          "the file written slowly went up cut short")
        for uid in self.never:
            check(uid not in got, f"{uid}, reached only through a link, was uploaded")

    def wait_docs(self, ctx, phase):
        wanted = {data: v for data, v in self.docs.items() if v[2] <= phase}
        docs = wait_for(f"{len(wanted)} PDF reports as documents",
                        lambda: (lambda d: d if all(data in d for data in wanted) else None)(self.documents(ctx)),
                        TIMEOUT)
        leaked = [data[:40] for data in docs if data in self.never_docs]
        check(not leaked, f"a PDF whose side file is a link went up: {leaked}")
        for data, (name, expect, _) in wanted.items():
            for r in docs[data]:
                sent = json.loads(dicom_fields(r)[1])
                check(sent == expect, f"{name} arrived with {sent}, not {expect}")
        return wanted

    def leftovers(self):
        """Files (not folders) in the watched folder outside rejected/ and ignored/."""
        skip = {self.watched / "rejected", self.watched / "ignored"}
        left = []
        for root, dirs, files in os.walk(self.watched):
            dirs[:] = [d for d in dirs if Path(root) / d not in skip]
            left.extend(str((Path(root) / f).relative_to(self.watched)) for f in files)
        return sorted(left)

    def folders_left(self):
        return sorted(str(p.relative_to(self.watched)) for p in self.watched.iterdir()
                      if p.is_dir() and not p.is_symlink() and p.name not in ("rejected", "ignored"))

    def check_sorted_aside(self):
        """What must be in rejected/ and ignored/ is there, with its bytes."""
        def missing():
            return [n for n in list(self.expect_where) + list(self.irregular)
                    if not os.path.lexists(self.watched / n)]
        wait_for("the files bound for rejected/ and ignored/", lambda: not missing() or None, TIMEOUT)
        check(not missing(), f"missing: {missing()}")
        for name, data in self.expect_where.items():
            check((self.watched / name).read_bytes() == data, f"{name} does not hold the bytes put in")
        for name, kind in self.irregular.items():
            check(kind(os.lstat(self.watched / name).st_mode), f"{name} is not what was put in (a link or FIFO)")
        check(os.readlink(self.watched / "ignored/link-to-file.dcm") == str(self.outside / "outside.dcm"),
              "the link to a file was changed")
        check((self.outside / "outside.dcm").read_bytes() == self.outside_bytes,
              "the file a link pointed at was changed")
        check((self.outside / "folder" / "inside.dcm").is_file(), "the file inside a linked folder was taken")
        check(os.lstat(self.watched / "ignored/oversize.dcm").st_size == MAX_FILE_SIZE + 1,
              "the file larger than max_file_size changed")
        # The linked side file: moved aside by the folder, or with its PDF; never followed.
        side = [self.watched / w / "linked.pdf.info" for w in ("ignored", "rejected")]
        side = [p for p in side if os.path.lexists(p)]
        check(len(side) == 1 and os.readlink(side[0]) == str(self.outside / "outside.json"),
              f"the side file that is a link: {side}")
        if self.corpus is not None:
            # Files of one name are taken one after the other: the second may come a little later.
            def twins():
                return [p for p in (self.watched / "rejected").iterdir() if p.name.startswith("not_dicom_plain_text")]
            wait_for("both broken files of one name in rejected/", lambda: len(twins()) >= 2 or None, TIMEOUT)
            twins = twins()
            check(len(twins) == 2 and all(p.read_bytes() == self.twin_bytes for p in twins),
                  f"two broken files of one name: rejected/ holds {[p.name for p in twins]}")

    # -- the phases ---------------------------------------------------------------------

    def phase1(self, ctx):
        began = time.monotonic()
        wait_for("the watched folder's rejected/ and ignored/",
                 lambda: (self.watched / "rejected").is_dir() and (self.watched / "ignored").is_dir(), 60)
        valid = self.valid_instances()
        self.by_way = {way: valid[i::len(WAYS)] for i, way in enumerate(WAYS)}
        slow = self.slow_writer(1)
        for way in WAYS[:-1]:
            self.put_valid(self.by_way[way], way, 1)
        self.put_awkward_places()
        self.put_broken()
        self.put_nested()
        self.put_irregular()
        self.put_pdfs()

        # A PDF named after a patient the cloud does not list yet waits.
        studies_before = max([r["seq"] for r in ctx.records("studies")], default=0)
        named = None
        if self.corpus is not None:
            named = ("report_PATCT001_20240102.pdf",
                     (self.corpus / "reports" / "report_PATCT001_20240102.pdf").read_bytes(), "PATCT001")
        else:
            named = ("report_PATGEN001_20240102.pdf", self.pdf_bytes("named"), "PATGEN001")
        self.put_pdf(named[0], named[1], expect={"file_suffix": ".pdf", "patient_id": named[2]})
        # This one's patient is listed only in phase 2: it waits across the restart.
        self.late = ("report_PATLATE9_20240103.pdf", self.pdf_bytes("late"), "PATLATE9")
        self.put_pdf(self.late[0], self.late[1], expect={"file_suffix": ".pdf", "patient_id": self.late[2]}, phase=2)
        self.say(f"phase 1: {sum(len(v) for w, v in self.by_way.items() if w != 'stopped')} valid instances put in "
                 f"(cp, mv, in sub-folders), one written slowly, 3 in awkward places; {len(self.expect_where)} files "
                 f"bound for rejected/, {len(self.irregular)} links, FIFOs and an oversized file, "
                 f"{len(self.docs)} PDF reports")

        wait_for("a studies request after the named PDFs went in",
                 lambda: [r for r in ctx.records("studies") if r["seq"] > studies_before], TIMEOUT)
        waiting = [self.watched / named[0], self.watched / self.late[0]]
        check(all(p.exists() for p in waiting), "a PDF named after an unlisted patient left the folder")
        check(not any(data in (named[1], self.late[1]) for data in self.documents(ctx)),
              "a PDF named after an unlisted patient went up")
        ctx.push("studies", {"patient_id": "SOMEONE_ELSE"})
        ctx.push("studies", {"patient_id": named[2], "study": "1.2.826.0.1.3680043.2.1125.77"})

        slow.join(30)
        wait_for("every valid instance of phase 1 at the simulator",
                 lambda: not self.missing_uploads(ctx, 1) or None, TIMEOUT)
        self.check_uploads(ctx, self.expect_uids_by_phase[1])
        cut_short = "the one cut short in its pixel data as it is; " if self.exact else ""
        self.say(f"{len(self.expect_uids_by_phase[1])} SOP Instance UIDs arrived as Export/Export from 127.0.0.1, "
                 f"each a readable instance of its UID, its image kept ({cut_short}the one written slowly whole); "
                 "nothing reached through a link went up")
        self.check_sorted_aside()
        corpus_part = ("the corpus's broken files in rejected/ (two of one name both kept), its empty one in "
                       "ignored/; " if self.corpus is not None else "")
        status, output = harness.echoscu(ctx.dicom_port, "DF-ECHO", ctx.dicom_ae, attempts=3)
        check(status == 0, f"C-ECHO after the files nested too deep were rejected failed:\n{output[-2000:]}")
        self.say(f"{corpus_part}a text file, "
                 f"{len(dicom_dir.HOSTILE_UIDS)} hostile SOP Instance UIDs and files nested 8,000 and 40,000 levels "
                 "deep rejected (the gateway still answering C-ECHO), those nested 128 levels deep uploaded; links, "
                 "FIFOs and the oversized file in ignored/ unfollowed, what the links point at unchanged")
        wanted = self.wait_docs(ctx, 1)
        self.say(f"{len(wanted)} PDF reports arrived as documents with their side file's JSON or their listed "
                 f"patient ({named[0]}: {named[2]}); oversized and non-JSON side files rejected both files")
        wait_for("the folder to empty (but for the PDF whose patient is not listed)",
                 lambda: self.leftovers() == [self.late[0]] or None, TIMEOUT)
        wait_for("the emptied sub-folders to be pruned", lambda: self.folders_left() == [] or None, 60)
        self.say(f"phase 1: the folder emptied, its sub-folders pruned, in {time.monotonic() - began:.0f} s")

    def phase2_args(self, ctx):
        # The gateway is stopped now: what is dropped here is found after the start.
        self.put_valid(self.by_way["stopped"], "stopped", 2)
        text = self.staged("offline-notes.dcm", "Dropped while the gateway was stopped; not DICOM.\n")
        self.put(text, "offline/offline-notes.dcm")
        self.expect_where["rejected/offline-notes.dcm"] = text.read_bytes()
        described = {"patient_id": "OFF1", "dropped": "while stopped"}
        self.put_pdf("offline-report.pdf", self.pdf_bytes("offline"), json.dumps(described), expect=described, phase=2)
        # The first document after the start is answered FAIL once its body is in:
        # the gateway must send it again, not take it as delivered.
        self.fault_after = max([r["seq"] for r in ctx.records()], default=0)
        ctx.sim.control({"cmd": "fault", "verb": "document", "final_reply": "FAIL", "count": 1})
        self.dropped_stopped = True
        return []

    def phase2(self, ctx):
        began = time.monotonic()
        check(self.dropped_stopped, "nothing was dropped while the gateway was stopped")
        ctx.push("studies", {"patient_id": self.late[2], "study": "1.2.826.0.1.3680043.2.1125.78"})
        wait_for("every valid instance of both phases at the simulator",
                 lambda: not self.missing_uploads(ctx, 2) or None, TIMEOUT)
        self.check_uploads(ctx, self.expect_uids_by_phase[2])
        self.say(f"phase 2: the {len(self.expect_uids_by_phase[2])} instances dropped while the gateway was "
                 "stopped arrived after the start, readable, each under its UID")
        wanted = self.wait_docs(ctx, 2)
        failed = wait_for("the document answered FAIL", lambda: [r for r in ctx.records("document")
                                                                  if r["seq"] > self.fault_after], TIMEOUT)[0]
        failed_body = ctx.body(failed)
        wait_for("the document answered FAIL to be sent again",
                 lambda: [r for r in ctx.records("document") if r["seq"] > failed["seq"] and r["result"] == "ok"
                          and ctx.body(r) == failed_body], TIMEOUT)
        self.say(f"a document answered FAIL ({self.docs[failed_body][0]}) was sent again")
        self.say(f"{len(wanted)} documents in all; {self.late[0]} waited across the restart and went up once "
                 f"{self.late[2]} was listed")
        self.check_sorted_aside()
        wait_for("the folder to empty", lambda: self.leftovers() == [] or None, TIMEOUT)
        wait_for("the emptied sub-folders to be pruned", lambda: self.folders_left() == [] or None, 60)
        self.check_nothing_outside(ctx)
        self.say(f"phase 2: the folder emptied and pruned in {time.monotonic() - began:.0f} s; nothing outside it; "
                 f"the group took {time.monotonic() - self.began:.0f} s in all")

    def check_nothing_outside(self, ctx):
        """rejected/ and ignored/ hold only what was sent there; no file named
        after a hostile UID appeared anywhere in the work folder."""
        extra = []
        for where in ("rejected", "ignored"):
            for p in (self.watched / where).iterdir():
                name = f"{where}/{p.name}"
                if name in self.expect_where or name in self.irregular:
                    continue
                if where == "rejected" and p.name.startswith("not_dicom_plain_text") or p.name == "linked.pdf.info":
                    continue
                extra.append(name)
        check(not extra, f"unexpected files sorted aside: {extra}")
        # A UID used as a file name ("../../etc/passwd") must not have made one anywhere.
        strays = [os.path.join(root, f) for root, dirs, files in os.walk(ctx.work) for f in files + dirs
                  if f.startswith("passwd")]
        check(not strays, f"files outside the watched folder: {strays[:20]}")
        staged = sorted(str(p.relative_to(self.outside)) for p in self.outside.rglob("*"))
        check(staged == ["folder", "folder/inside.dcm", "outside.dcm", "outside.json"],
              f"the folder outside holds {staged}")
