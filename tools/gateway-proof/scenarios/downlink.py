"""The downlink group of the end-to-end suite (suite.py): the cloud routes
instances down to the site, and "downlink" places them into its folder at the
path the cloud gives.

Phase 1, mode "DICOM": every corpus instance and a few of our own arrive at
their paths ("/" and "\\" both separate; the name's extension becomes ".dcm"),
byte for byte, files 0640 and folders 0750, each confirmed once. Hostile paths
("..", absolute, a drive, control characters, empty, no name, a link planted
in the folder) and a uri the cloud does not serve are reported failed and
never confirmed, and no file named like their canaries appears anywhere in
the work tree, beside the downlink folder or in /tmp. A second routing to the
same path arrives as "<name>_1.dcm" and leaves the first untouched.

Phase 1 also sends a few multi-frame and single-frame instances to the DICOM
listener: under optimize the gateway makes their consumer formats (ffmpeg for
the MP4 videos, while the suite watches its children's environment), and the
cloud keeps the processed instances.

Phase 2, the gateway started again in mode "Consumer Format": an encapsulated
PDF arrives as the PDF, byte for byte; every other instance as its DICOM file,
unchanged; the processed instances of phase 1, routed down, carry consumer
formats that ffprobe reads (each MP4 as a video); files that are no DICOM fail;
a third routing to the phase-1 path arrives as "<name>_2.dcm".
"""

import secrets
import shutil
import stat
import subprocess
import time
from pathlib import Path

import base
import harness
import instances
from base import check, wait_for
from routing_checks import check_attempts, push_alone, routing_outcomes, transfer_syntax, wait_outcomes

PRIVATE_CREATOR = "SOLVANE_PRIVATE"
AGAIN = "p1/again/same"
MAX_ATTEMPTS = 2


class Scenario(base.Scenario):
    name = "downlink"

    def configure(self, ctx):
        self.began = time.monotonic()
        self.root = ctx.folder("downlink-root")
        self.folder = self.root / "downlink"
        self.folder.mkdir(mode=0o700, exist_ok=True)
        self.outside = ctx.folder("downlink-outside")
        (self.folder / "planted").symlink_to(self.outside, target_is_directory=True)
        self.canary = f"dlcanary{secrets.token_hex(4)}"
        self.own = ctx.folder("downlink-own")
        self.next_id = 20000
        self.uris = {}  # routing id -> its uri
        self.placed_as = {}  # routing id -> the relative path it must arrive at
        self.maybe = {}  # relative path -> the bytes it holds if its routing is confirmed
        self.expected = {}  # relative path in the folder -> bytes it must hold
        self.processed = []  # (name, SOP Instance UID) sent to the listener in phase 1
        return {"downlink": {
            "path": str(self.folder), "mode": "DICOM", "routing_threads": 4, "min_check_interval": "100ms",
            "max_check_interval": "1s", "local_retry_interval": "200ms", "max_attempts": MAX_ATTEMPTS}}

    def phase2_args(self, ctx):
        return ["--services.downlink.mode=Consumer Format"]

    # -- helpers -------------------------------------------------------------------

    def route(self, ctx, path, source=None, uri=None):
        """Pushes one routing to `path` of the file `source` (served under a uri of
        its own) or of `uri`; returns its id."""
        routing_id = str(self.next_id)
        self.next_id += 1
        if uri is None:
            uri = f"downlink/{routing_id}/{Path(source).name}"
            ctx.serve_file(uri, source)
        ctx.push("downlink", {"id": routing_id, "path": path, "uri": uri})
        self.uris[routing_id] = uri
        return routing_id

    def in_place(self, routing_id):
        """Called as a confirmation is seen: the file is already in place, whole."""
        relative = self.placed_as[routing_id]
        path = self.folder / relative
        check(path.is_file() and path.read_bytes() == self.expected.get(relative, self.maybe.get(relative)),
              f"routing {routing_id} was confirmed before {relative} held its bytes")

    def corpus_files(self, ctx, phase, sub="dicom"):
        if ctx.corpus is None:
            self.skip_part(f"phase {phase}: no corpus ({ctx.corpus_note}); only instances of our own go down")
            return []
        return sorted((ctx.corpus / sub).glob("*.dcm"))

    def route_hostile(self, ctx, phase, source):
        """Routings to paths that lead outside the folder or are no paths; returns {id: path}."""
        c = f"{self.canary}p{phase}"
        paths = [f"../../{c}a", f"..\\..\\{c}b", f"/tmp/{c}c", f"C:\\{c}d", f"a/../../{c}e", f"a\\..\\..\\{c}f",
                 f"a/\x01/{c}g", f"{c}h\x7f", f"{c}i\n", "", "/", "a/", ".", f"planted/{c}j", f"planted\\{c}k",
                 f"planted/deeper/{c}l"]
        return {self.route(ctx, p, source): p for p in paths}

    def check_no_canary(self, ctx, phase):
        """No file or folder named like a canary anywhere it could have escaped to."""
        found = [str(p) for p in ctx.work.rglob(f"*{self.canary}*")]
        found += [str(p) for p in Path("/tmp").glob(f"*{self.canary}*")]
        found += [str(p) for p in self.root.parent.glob(f"*{self.canary}*")]
        check(not found, f"phase {phase}: hostile routing paths made files: {found}")
        left = list(self.outside.iterdir())
        check(not left, f"phase {phase}: the folder behind the planted link holds {left}")

    def check_placed(self, phase):
        """Every expected file holds its bytes with mode 0640 in folders of 0750;
        nothing else is in the folder."""
        for relative, data in self.expected.items():
            path = self.folder / relative
            check(path.is_file(), f"phase {phase}: {relative} is missing from the downlink folder")
            check(path.read_bytes() == data, f"phase {phase}: {relative} does not hold the bytes routed to it")
            mode = stat.S_IMODE(path.stat().st_mode)
            check(mode == 0o640, f"phase {phase}: {relative} has mode {oct(mode)}, not 0640")
            for parent in list(Path(relative).parents)[:-1]:
                mode = stat.S_IMODE((self.folder / parent).stat().st_mode)
                check(mode == 0o750, f"phase {phase}: the folder {parent} has mode {oct(mode)}, not 0750")
        present = {str(p.relative_to(self.folder)) for p in self.folder.rglob("*")
                   if not p.is_dir() and p.name != "planted"}
        unexpected = sorted(present - set(self.expected))
        check(not unexpected, f"phase {phase}: the downlink folder holds files nobody routed there: {unexpected}")

    # -- the phases ----------------------------------------------------------------

    def run(self, ctx, phase):
        super().run(ctx, phase)
        if phase == 2:
            self.say(f"group took {time.monotonic() - self.began:.0f} s from its configuration")

    def send_for_processing(self, ctx):
        """Instances with consumer formats to come (MP4 videos from ffmpeg, a JPEG)
        sent to the listener; their SOP Instance UIDs."""
        import pydicom
        from pydicom.uid import generate_uid
        sent = []
        for name, kind in (("own-us-cine.dcm", "us"), ("own-cr.dcm", "cr")):
            sent.append((self.own / name, instances.make(kind, self.own / name)))
        if ctx.corpus is not None:
            for stem in ("us_cine_30f_jpeg_baseline", "xa_10f_8bit_mono2"):
                source = ctx.corpus / "dicom" / f"{stem}.dcm"
                if not source.exists():
                    self.skip_part(f"the corpus has no {source.name}")
                    continue
                ds = pydicom.dcmread(source)
                ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
                ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
                target = self.own / f"copy-{stem}.dcm"
                ds.save_as(target)
                sent.append((target, str(ds.SOPInstanceUID)))
        # storescu converts only to uncompressed transfer syntaxes; the JPEG baseline
        # cine is offered as such (-xy).
        jpeg = [p for p, _ in sent if transfer_syntax(p) == "1.2.840.10008.1.2.4.50"]
        for files, extra in (([p for p, _ in sent if p not in jpeg], ()), (jpeg, ("-xy",))):
            if not files:
                continue
            stored, status, output = harness.storescu(ctx.dicom_port, files, calling="DLINGEST",
                                                      called=ctx.dicom_ae, timeout=300, extra=extra)
            check(len(stored) == len(files), f"the listener did not store every instance sent for processing "
                                             f"(status {status}):\n{output[-2000:]}")
        self.processed = [(p.name, uid) for p, uid in sent]
        self.say(f"phase 1: {len(sent)} instances sent to the listener for their consumer formats")

    def processed_bodies(self, ctx):
        """{SOP Instance UID: body path} of the processed uploads, once all are in."""
        wanted = {uid for _, uid in self.processed}

        def probe():
            found = {}
            for r in ctx.records("dicom"):
                uid = harness.upload_uid(r)
                if uid in wanted and r["result"] != "open" and r.get("body_path"):
                    found[uid] = r["body_path"]
            return found if set(found) == wanted else None
        return wait_for("the uploads of the instances sent for processing", probe, timeout=240)

    def phase1(self, ctx):
        self.send_for_processing(ctx)
        delivered, failing = {}, {}
        sources = [self.own / "own-us-cine.dcm", self.own / "own-cr.dcm"]
        sources += self.corpus_files(ctx, 1)
        for n, source in enumerate(sources):
            separator = "\\" if n % 2 else "/"
            stem = source.stem
            relative = f"p1/{n % 3}/{stem}.dcm"
            path = separator.join(["p1", str(n % 3), stem + (".txt" if n % 5 == 0 else "")])
            delivered[self.route(ctx, path, source)] = relative
            self.expected[relative] = source.read_bytes()
        failing.update(self.route_hostile(ctx, 1, sources[0]))
        failing[self.route(ctx, "p1/missing", uri="downlink/not-served")] = "p1/missing (not served)"
        first = self.route(ctx, AGAIN, sources[0])
        delivered[first] = AGAIN + ".dcm"
        self.expected[AGAIN + ".dcm"] = sources[0].read_bytes()
        self.say(f"phase 1: {len(delivered)} routings pushed, {len(failing)} that must fail")
        self.placed_as.update(delivered)
        reasons = wait_outcomes(ctx, self, delivered, failing, on_confirmed=self.in_place)
        check_attempts(ctx, self.uris, delivered, failing, MAX_ATTEMPTS)
        for routing_id, reason in sorted(reasons.items()):
            self.say(f"  failed {routing_id} ({failing[routing_id]!r}): {reason[:140]}")
        self.expected[AGAIN + "_1.dcm"] = sources[1].read_bytes()
        second = self.route(ctx, AGAIN, sources[1])
        self.placed_as[second] = AGAIN + "_1.dcm"
        wait_outcomes(ctx, self, {second}, set(), on_confirmed=self.in_place)
        self.check_placed(1)
        self.say(f"phase 1: all {len(delivered) + 1} confirmed once and placed byte for byte (0640 in 0750 "
                 f"folders); {len(failing)} failed, none confirmed; a second routing to {AGAIN} arrived as _1")
        self.check_no_canary(ctx, 1)
        self.say("phase 1: no hostile path made a file outside the folder (work tree, its parent, /tmp, the "
                 "planted link's target)")
        self.bodies = self.processed_bodies(ctx)
        self.say(f"phase 1: the cloud holds the {len(self.bodies)} processed instances")

    def phase2(self, ctx):
        import pydicom
        # Items that are no routings (no path; fields of the wrong type): refused, and
        # the ones after them are still handled.
        push_alone(ctx, "downlink", {"id": "29999", "uri": "downlink/no-path"}, "key 'path' not found")
        push_alone(ctx, "downlink", {"id": 29998, "path": ["a"], "uri": 7}, "failed err=quarn::err:JsonType")
        self.say("phase 2: queue items that are no routings were refused (the gateway's log names them)")
        delivered, failing = {}, {}
        documents = {}
        for source in [self.own / "own-report.dcm"] + self.corpus_files(ctx, 2):
            if source.name == "own-report.dcm":
                instances.make("pdf", source)
            try:
                ds = pydicom.dcmread(source, force=True)
                is_pdf = str(ds.get("SOPClassUID", "")) == "1.2.840.10008.5.1.4.1.1.104.1"
            except Exception:  # noqa: BLE001 - the no-meta file reads with force; anything else is no PDF
                is_pdf = False
            if is_pdf:
                document = bytes(ds.EncapsulatedDocument)
                length = ds.get("EncapsulatedDocumentLength")
                if length is not None and int(length) <= len(document):
                    document = document[:int(length)]
                relative = f"p2/docs/{source.stem}.pdf"
                documents[relative] = document
                self.expected[relative] = document
            else:
                relative = f"p2/images/{source.stem}.dcm"
                self.expected[relative] = source.read_bytes()
            delivered[self.route(ctx, relative[:-4], source)] = relative
        for name, uid in self.processed:
            relative = f"p2/processed/{Path(name).stem}.dcm"
            body = Path(self.bodies[uid])
            self.expected[relative] = body.read_bytes()
            delivered[self.route(ctx, relative[:-4], body)] = relative
        # Files that are no sound DICOM: one that does not load fails; one that loads is
        # no PDF and goes down as it came, as in mode "DICOM".
        invalid = {}
        for source in (self.corpus_files(ctx, 2, "dicom-invalid") if ctx.corpus else []):
            invalid[self.route(ctx, f"p2/invalid/{source.stem}", source)] = source
        failing.update(self.route_hostile(ctx, 2, self.own / "own-report.dcm"))
        third = self.route(ctx, AGAIN, self.own / "own-cr.dcm")
        self.expected[AGAIN + "_2.dcm"] = (self.own / "own-cr.dcm").read_bytes()
        delivered[third] = AGAIN + "_2.dcm"
        self.say(f"phase 2: {len(delivered)} routings pushed, {len(failing)} that must fail")
        self.placed_as.update(delivered)
        for routing_id, source in invalid.items():
            self.placed_as[routing_id] = f"p2/invalid/{source.stem}.dcm"
            self.maybe[f"p2/invalid/{source.stem}.dcm"] = source.read_bytes()
        reasons = wait_outcomes(ctx, self, delivered, failing, either=invalid, on_confirmed=self.in_place)
        check_attempts(ctx, self.uris, delivered, failing, MAX_ATTEMPTS)
        for routing_id, reason in sorted(reasons.items()):
            what = failing[routing_id] if routing_id in failing else f"the invalid file {invalid[routing_id].name}"
            self.say(f"  failed {routing_id} ({what!r}): {reason[:140]}")
        confirmed, _ = routing_outcomes(ctx)
        for routing_id, source in invalid.items():
            if routing_id in confirmed:
                self.expected[f"p2/invalid/{source.stem}.dcm"] = source.read_bytes()
                self.say(f"  the invalid file {source.name} loaded and went down unchanged ({routing_id})")
        self.check_placed(2)
        self.say(f"phase 2: all {len(delivered)} confirmed once and placed: {len(documents)} PDFs byte for byte "
                 f"the encapsulated document, the rest as their DICOM files; {AGAIN} again arrived as _2, the "
                 f"first two untouched")
        self.check_no_canary(ctx, 2)
        self.say("phase 2: no hostile path made a file outside the folder")
        self.check_consumer_formats(ctx)

    def check_consumer_formats(self, ctx):
        """The consumer formats inside the processed instances routed down: each
        MP4 a video and each JPEG an image that ffprobe reads."""
        import pydicom
        if not shutil.which("ffprobe"):
            self.skip_part("ffprobe is not installed: the consumer formats were not read")
            return
        scratch = ctx.folder("downlink-formats")
        videos = 0
        for name, uid in self.processed:
            placed = self.folder / f"p2/processed/{Path(name).stem}.dcm"
            ds = pydicom.dcmread(placed)
            check(str(ds.SOPInstanceUID) == uid, f"{placed} holds {ds.SOPInstanceUID}, not {uid}")
            try:
                block = ds.private_block(0x0035, PRIVATE_CREATOR)
                data = bytes(block[0x11].value)
            except KeyError:
                raise harness.Failure(f"{placed.name} (processed from {name}) has no consumer format in its "
                                      f"private block")
            padded = 0x13 in block and str(block[0x13].value).strip() == "1"
            if padded:
                data = data[:-1]
            frames = int(pydicom.dcmread(self.own / name, stop_before_pixels=True).get("NumberOfFrames", 1) or 1)
            kind = "mp4" if frames > 1 else "jpg"
            if kind == "jpg":
                check(data[:2] == b"\xff\xd8", f"the consumer format of {name} is no JPEG: {data[:8]!r}")
            out = scratch / f"{Path(name).stem}.{kind}"
            out.write_bytes(data)
            probe = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-show_streams", str(out)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            text = probe.stdout.decode(errors="replace")
            check(probe.returncode == 0 and "codec_type=video" in text,
                  f"ffprobe does not read the {kind} consumer format of {name} (status {probe.returncode}):\n"
                  f"{text[-1500:]}")
            codec = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith("codec_name=")]
            count = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith("nb_frames=")]
            if kind == "mp4":
                videos += 1
                check(count and count[0] == str(frames), f"the MP4 of {name} has {count[:1]} frames, not {frames}")
            self.say(f"phase 2: {name}: {kind} consumer format of {len(data)} bytes, ffprobe reads "
                     f"{codec[:1]} {('frames ' + count[0]) if count else ''}")
        check(videos >= 1, "no MP4 consumer format was made")
