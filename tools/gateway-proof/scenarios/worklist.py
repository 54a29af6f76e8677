"""The worklist group of the end-to-end suite (suite.py): Modality Worklist
C-FIND against the gateway's listener, answered from the simulator's
"worklist" queue (preloaded with worklist_proof.ITEMS, handed out whole on every
search and kept; no other group uses it).

Phase 1: findscu -W as a modality (each item one Pending response, ISO_IR 192,
the private block only where the item holds its members; the search line the
cloud receives), the corpus's worklist/*.dcm queries, hostile values in one
association (each arrives percent-encoded in its own field, the association
goes on), and raw identifiers no findscu sends, among them ones nested 8,000
levels deep (0xC000, the next query on their association answered). Phase 2
(after a restart): the modality's query again, and Orthanc's find-worklist,
which must get the same items.
"""

import re
import shutil
import struct
import subprocess
import time
import urllib.parse
import warnings

# Imported here, on the suite's main thread: a first import of pydicom from two
# scenario threads at once fails half-way.
try:
    from pydicom.dataset import Dataset, FileMetaDataset
except ImportError:  # run(): the group is skipped, naming the package
    Dataset = FileMetaDataset = None

import base
import harness
import rawscu
import worklist_proof as proof
from base import check

MODALITY_AE, CORPUS_AE, HOSTILE_AE, RAW_AE = "US01", "CORPUS", "WL-HOSTILE", "WL-RAW"
# The keys of the cloud's search line, in their order.
KEYS = ["calling_aetitle", "called_aetitle", "name", "patientid", "birthdate", "sex", "accession", "aetitle",
        "modality", "start", "end", "now"]
HOSTILE = ["O'BRIEN\"&x=1", "A|~~", "100%", "X" * 1000, "M\u00dcLLER", "../../etc/passwd", "a\\b^c=d\r\nQ"]


class Scenario(base.Scenario):
    name = "worklist"

    def __init__(self):
        super().__init__()
        self.seen = set()  # seqs of worklist records already looked at
        self.modality_answers = None
        self.began = None

    def searches(self, ctx, calling):
        """The query fields of the worklist searches from `calling` that this group
        has not looked at yet."""
        found = []
        for r in ctx.records("worklist"):
            if r["seq"] in self.seen:
                continue
            query = r["line"].split("|")[3] if r["line"].count("|") >= 4 else r["line"]
            if f"calling_aetitle={calling}&" in query + "&":
                self.seen.add(r["seq"])
                found.append(query)
        return found

    def expected(self, pattern):
        return pattern.replace("called_aetitle=GATEWAY", "called_aetitle=" + re.escape(self.called))

    def findscu(self, ctx, name, args, calling, files=()):
        out = ctx.folder("worklist") / name
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        done = subprocess.run(["timeout", "120", "findscu", "-W", "-v", "-X", "-to", "60", "-aet", calling,
                               "-aec", ctx.dicom_ae] + args + ["127.0.0.1", str(ctx.dicom_port)]
                              + [str(f) for f in files], cwd=out, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=180)
        return done.returncode, done.stdout.decode(errors="replace"), sorted(out.glob("rsp*.dcm"))

    def modality_query(self, ctx, phase):
        status, output, files = self.findscu(ctx, f"modality-{phase}", proof.MODALITY_KEYS, MODALITY_AE)
        check(status == 0, f"findscu failed (status {status}):\n{output[-3000:]}")
        lines = self.searches(ctx, MODALITY_AE)
        check(len(lines) == 1 and re.fullmatch(self.expected(proof.MODALITY_LINE), lines[0]),
              f"the cloud received {lines}")
        check(len(files) == len(proof.ITEMS), f"{len(files)} Pending responses for {len(proof.ITEMS)} items:\n"
              f"{output[-3000:]}")
        dumps = [proof.dcmdump(f) for f in files]
        for text in dumps:
            check("(0008,0005) CS [ISO_IR 192]" in text, f"a response without ISO_IR 192:\n{text}")
        check("(6301,0010) LO [KRETZ_PRIVATE]" in dumps[0] and "(6301,1010)" in dumps[0]
              and "(6301,1013)" in dumps[0], f"the first response lacks its private block:\n{dumps[0]}")
        check(all("(6301," not in d for d in dumps[1:]), "a private block without private members")
        answers = proof.answers_of(files)
        check([a[:2] for a in answers] == [(i["patient_name"], i["patient_id"]) for i in proof.ITEMS],
              f"the answers {answers} are not the simulator's items in order")
        if self.modality_answers is not None:
            check(answers == self.modality_answers, f"after the restart the answers {answers} differ from "
                  f"{self.modality_answers}")
        self.modality_answers = answers
        self.say(f"phase {phase}: findscu -W got {len(files)} responses; the cloud received {lines[0]}")

    def corpus_queries(self, ctx):
        if ctx.corpus is None:
            self.skip_part(f"the corpus's worklist queries: {ctx.corpus_note}")
            return
        queries = sorted((ctx.corpus / "worklist").glob("*.dcm"))
        check(queries, "the corpus holds no worklist queries")
        status, output, files = self.findscu(ctx, "corpus", [], CORPUS_AE, files=queries)
        check(status == 0, f"findscu with the corpus's queries failed:\n{output[-3000:]}")
        check(len(files) == len(proof.ITEMS) * len(queries),
              f"{len(files)} responses for {len(queries)} queries of {len(proof.ITEMS)} items:\n{output[-3000:]}")
        lines = self.searches(ctx, CORPUS_AE)
        check(len(lines) == len(queries), f"{len(lines)} searches for {len(queries)} queries: {lines}")
        # One association, the queries in order: the searches arrive in that order.
        for query, line in zip(queries, lines):
            pattern = self.expected(proof.CORPUS_LINES.get(query.name,
                                                           r"calling_aetitle=CORPUS&called_aetitle=GATEWAY(&.*)?"))
            check(re.fullmatch(pattern, line) is not None, f"{query.name}: the cloud received {line}")
        self.say(f"corpus: {len(queries)} queries in one association, each answered with every item: "
                 + "; ".join(f"{q.name} -> {line}" for q, line in zip(queries, lines)))

    def hostile_queries(self, ctx):
        """Values that could steer the search line, one query file each, all in one
        association: each arrives percent-encoded in its one field."""
        folder = ctx.folder("worklist") / "hostile-queries"
        folder.mkdir(exist_ok=True)
        files = []
        for n, value in enumerate(HOSTILE):
            ds = Dataset()
            ds.SpecificCharacterSet = "ISO_IR 192"
            ds.PatientID = value
            ds.is_little_endian, ds.is_implicit_VR = True, True
            path = folder / f"q{n}.dcm"
            ds.file_meta = FileMetaDataset()
            ds.save_as(path, write_like_original=True)
            files.append(path)
        status, output, responses = self.findscu(ctx, "hostile", [], HOSTILE_AE, files=files)
        check(status == 0, f"findscu with hostile values failed:\n{output[-3000:]}")
        check(len(responses) == len(proof.ITEMS) * len(files),
              f"{len(responses)} responses for {len(files)} hostile queries:\n{output[-3000:]}")
        lines = self.searches(ctx, HOSTILE_AE)
        check(len(lines) == len(HOSTILE), f"{len(lines)} searches for {len(HOSTILE)} hostile queries")
        for value, line in zip(HOSTILE, lines):
            fields = line.split("&")
            check([f.split("=")[0] for f in fields] == ["calling_aetitle", "called_aetitle", "patientid"],
                  f"the fields for {value[:40]!r}: {line[:200]}")
            check(re.fullmatch(r"[A-Za-z0-9._~%&=-]*", line) is not None, f"an unencoded byte in {line[:200]}")
            decoded = urllib.parse.unquote(fields[2].split("=", 1)[1])
            # DICOM strips trailing spaces, and a LO value ends at a control character
            # as a modality would send it: the value as pydicom wrote it.
            check(decoded == value.rstrip(" "), f"{value[:40]!r} arrived as {decoded[:40]!r}")
        self.say(f"{len(HOSTILE)} hostile values in one association: each arrived percent-encoded in one field")

    def hostile_identifier(self, ctx):
        """Every key the gateway sends, each with a value that would add a field,
        split the line or end the request were it not encoded, and a date range
        that is no date: one line of the known keys, each once, the values as sent."""
        step = Dataset()
        step.ScheduledStationAETitle = "A|B&now=1"
        step.Modality = "M=R"
        step.ScheduledProcedureStepStartDate = "2024&now=1-2024%0A"
        step.ScheduledProcedureStepStartTime = "08|00-12 00"
        ds = Dataset()
        ds.SpecificCharacterSet = "ISO_IR 192"
        ds.PatientName = "EVIL^NAME&patientid=P1"
        ds.PatientID = "x|y|z"
        ds.PatientBirthDate = "1970%20"
        ds.PatientSex = "F&sex=M"
        ds.AccessionNumber = "\u00e9\u00e8#?"
        ds.ScheduledProcedureStepSequence = [step]
        ds.is_little_endian, ds.is_implicit_VR = True, True
        ds.file_meta = FileMetaDataset()
        path = ctx.folder("worklist") / "hostile-identifier.dcm"
        ds.save_as(path, write_like_original=True)
        status, output, responses = self.findscu(ctx, "hostile-identifier", [], HOSTILE_AE, files=[path])
        check(status == 0 and len(responses) == len(proof.ITEMS),
              f"the hostile identifier was not answered with every item (status {status}):\n{output[-3000:]}")
        lines = self.searches(ctx, HOSTILE_AE)
        check(len(lines) == 1, f"{len(lines)} searches for one query: {lines}")
        line = lines[0]
        check(re.fullmatch(r"[A-Za-z0-9._~%&=-]*", line) is not None, f"an unencoded byte in {line}")
        fields = [f.split("=", 1) for f in line.split("&")]
        names = [f[0] for f in fields]
        check(names == [k for k in KEYS if k in names] and len(set(names)) == len(names)
              and all(len(f) == 2 for f in fields), f"the fields of {line}")
        got = {k: urllib.parse.unquote(v) for k, v in fields}
        expected = {"name": "EVIL NAME&patientid=P1", "patientid": "x|y|z", "birthdate": "1970%20",
                    "sex": "F&sex=M", "accession": "\u00e9\u00e8#?", "aetitle": "A|B&now=1", "modality": "M=R",
                    "start": "2024&now=108|00", "end": "2024%0A12 00"}
        wrong = {k: (got.get(k), v) for k, v in expected.items() if got.get(k) != v}
        check(not wrong, f"values that did not arrive as sent (got, sent): {wrong}; the line {line}")
        self.say(f"a hostile identifier: one search of the known keys, every value as sent: {line}")

    def failed_search(self, ctx):
        """The cloud's reply without items: 0xC000, and the next query on the same
        association is answered."""
        ds = Dataset()
        ds.PatientName = "DOE"
        ds.is_little_endian, ds.is_implicit_VR = True, True
        ds.file_meta = FileMetaDataset()
        path = ctx.folder("worklist") / "plain.dcm"
        ds.save_as(path, write_like_original=True)
        ctx.sim.control({"cmd": "fault", "verb": "worklist", "body": "{}", "count": 1})
        status, output, files = self.findscu(ctx, "failed", [], HOSTILE_AE, files=[path, path])
        check("Failed: UnableToProcess" in output, f"no failure response for a reply without items:\n{output[-3000:]}")
        check(len(files) == len(proof.ITEMS), f"the second query on the association was not answered:\n"
              f"{output[-3000:]}")
        check(len(self.searches(ctx, HOSTILE_AE)) == 2, "the second query did not reach the cloud")
        self.say("a reply without items answered 0xC000; the next query on the association got every item")

    def raw_finds(self, ctx):
        """Worklist C-FINDs no findscu sends: an identifier that is no data set, one
        whose element runs far past its end, and a FIND of another class over the
        worklist's presentation context. None may be answered with items; the
        listener goes on."""
        header = struct.pack("<HHI", 0x0010, 0x0010, 0xFFFFFFF0) + b"DOE "
        # The sender itself first: a well-formed identifier gets every item.
        plain = struct.pack("<HHI", 0x0010, 0x0010, 4) + b"DOE "
        status, note = rawscu.find(ctx.dicom_port, ctx.dicom_ae, RAW_AE, plain)
        check(status == 0 and note.startswith(f"{len(proof.ITEMS)} pending"),
              f"a well-formed identifier from the raw sender was answered {note}")
        self.searches(ctx, RAW_AE)
        cases = [
            ("an identifier that is no data set", rawscu.find, b"MSH|^~\\&|not a data set\r" * 8, None),
            ("an element longer than its identifier", rawscu.find, header, None),
            ("a Patient Root FIND over the worklist context", rawscu.find, b"",
             "1.2.840.10008.5.1.4.1.2.1.1"),
        ]
        notes = []
        for what, send, identifier, command_class in cases:
            args = {"command_class": command_class} if command_class else {}
            status, note = send(ctx.dicom_port, ctx.dicom_ae, RAW_AE, identifier, **args)
            check("pending" not in note and status != 0, f"{what}: answered {note}")
            check(status is not None or "abort" in note or "refused" in note, f"{what}: {note}")
            rc, output = harness.echoscu(ctx.dicom_port, RAW_AE, ctx.dicom_ae, attempts=3)
            check(rc == 0, f"C-ECHO after {what} failed:\n{output[-2000:]}")
            notes.append(f"{what}: {note}")
        searched = self.searches(ctx, RAW_AE)
        check(not searched, f"a refused query reached the cloud: {searched}")
        self.say("raw worklist queries refused, C-ECHO answered after each: " + "; ".join(notes))

    def deep_identifiers(self, ctx):
        """Identifiers whose sequences nest 8,000 levels deep (the toolkit's reader
        takes a level of its call stack for each), in implicit and explicit VR:
        0xC000, no search, and a plain query after it in the same association is
        answered with every item."""
        notes = []
        for syntax, name in ((rawscu.IMPLICIT_LE, "implicit VR"), (rawscu.EXPLICIT_LE, "explicit VR")):
            deep = rawscu.nested_data_set(8000, syntax)
            plain = rawscu.nested_data_set(0, syntax, [(0x0010, 0x0010, "PN", "DOE")])
            (status, note), (after, after_note) = rawscu.find_all(ctx.dicom_port, ctx.dicom_ae, RAW_AE,
                                                                  [deep, plain], syntax=syntax)
            what = f"an identifier nested 8,000 levels deep ({name}, {len(deep) // 1024} KB)"
            check(status == 0xC000 and "pending" not in note, f"{what}: answered {note}")
            check(after == 0 and after_note.startswith(f"{len(proof.ITEMS)} pending"),
                  f"the plain query after {what} in the same association: answered {after_note}")
            searched = self.searches(ctx, RAW_AE)
            check(len(searched) == 1, f"{what} and a plain query after it: the cloud received {searched}")
            notes.append(f"{what}: {note}; the query after it: {after_note}")
        self.say("; ".join(notes))

    def orthanc_query(self, ctx):
        if ctx.orthanc is None:
            self.skip_part("Orthanc's find-worklist: Orthanc is not installed (scripts/setup installs it)")
            return
        query = {"PatientName": "DOE^JANE", "PatientID": "",
                 "ScheduledProcedureStepSequence": [{"Modality": "US", "ScheduledStationAETitle": "US01",
                                                     "ScheduledProcedureStepStartDate": "20240101"}]}
        answers = ctx.orthanc.post("/modalities/gateway/find-worklist", query)
        lines = self.searches(ctx, ctx.orthanc.aet)
        expected = self.expected(proof.MODALITY_LINE).replace("calling_aetitle=US01",
                                                               "calling_aetitle=" + ctx.orthanc.aet)
        check(len(lines) == 1 and re.fullmatch(expected, lines[0]) is not None,
              f"Orthanc's query reached the cloud as {lines}")
        got = [(a.get("PatientName", ""), a.get("PatientID", ""), a.get("AccessionNumber", "")) for a in answers]
        check(got == self.modality_answers, f"Orthanc's answers {got} differ from findscu's {self.modality_answers}")
        self.say(f"Orthanc's find-worklist: {len(answers)} answers, the same as findscu's")

    def run(self, ctx, phase):
        # The hostile values break their VRs' rules on purpose.
        warnings.filterwarnings("ignore", category=UserWarning, module=r"pydicom\.valuerep")
        if Dataset is None:
            raise base.Skip("pydicom is not importable (python3-pydicom; run the suite with /usr/bin/python3)")
        base.tool("findscu")
        base.tool("dcmdump")
        self.called = ctx.dicom_ae
        if self.began is None:
            self.began = time.monotonic()
            for item in proof.ITEMS:
                ctx.push("worklist", item)
        began = time.monotonic()
        self.modality_query(ctx, phase)
        if phase == 1:
            self.corpus_queries(ctx)
            self.hostile_queries(ctx)
            self.hostile_identifier(ctx)
            self.failed_search(ctx)
            self.raw_finds(ctx)
            self.deep_identifiers(ctx)
        else:
            self.orthanc_query(ctx)
        self.say(f"phase {phase} took {time.monotonic() - began:.0f} s; the group so far "
                 f"{time.monotonic() - self.began:.0f} s")
