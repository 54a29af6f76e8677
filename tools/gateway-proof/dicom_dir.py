#!/usr/bin/python3
"""The watched DICOM folder of the real gateway against the simulated cloud.

    dicom_dir.py BUILD_DIR [--dir DIR] [--keep] [--corpus DIR]

FerrowService runs at the console with only the service "dicom-dir"; files are
put into its folder as a site would (cp, mv) and the simulator's records tell
what arrived:

- a CT copied in arrives under its SOP Instance UID, as Export/Export from
  127.0.0.1, and leaves the folder; a text file goes to "rejected", an empty one
  to "ignored"; files whose SOP Instance UID could forge a line or a path go to
  "rejected" (made here, and the corpus's broken files when a corpus is at hand:
  --corpus DIR, else ../shared/testdata/make-corpus.sh makes one, else they are
  skipped with a message);
- with the simulator down a file stays and is tried again, and no scratch
  folder is left in the data folder's temp folder; it arrives once the
  simulator is back;
- a NO at the prelude keeps the file; a NO to the upload line removes it as a
  repeat;
- r.pdf.info written, then r.pdf moved in: the document arrives with that JSON
  (a value holding "|" arrives as the same value) and both files leave;
  ACME_12345_2024.pdf waits until the studies list holds "12345", then arrives
  with {"file_suffix":".pdf","patient_id":"12345"}; a bad side file sends both
  files to "rejected"; the studies are asked for at most once per 20 s;
- after a restart with max_wait 10 s, a PDF whose patient is not listed goes to
  "rejected".

Exits 0 when every check holds.
"""

import argparse
import hashlib
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no caches in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import instances  # noqa: E402
from harness import Failure  # noqa: E402

CORPUS_SCRIPT = harness.REPO.parent / "shared/testdata/make-corpus.sh"
# (The toolkit itself drops white space inside a UID, so a line feed is no test.)
HOSTILE_UIDS = {"pipe": "1.2.3|4", "dots": "../../etc/passwd", "long": "1" * 65, "letters": "1.2.abc",
                "control": "1.2.3\x014"}


def say(text):
    print(f"dicom-dir: {text}", flush=True)


def wait_for(what, check, timeout=90):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.2)


def fields(record):
    return record["line"].split("|")


def dicom_uploads(sim):
    return [r for r in sim.received() if r["verb"] == "dicom" and r["result"] == "ok"]


def documents(sim):
    return [r for r in sim.received() if r["verb"] == "document" and r["result"] == "ok"]


def uploaded(sim, uid):
    return [r for r in dicom_uploads(sim) if harness.upload_uid(r) == uid]


def ct(path, uid):
    instances.make("ct", path, uid=uid)
    return path


class Run:
    def __init__(self, args):
        self.args = args
        self.ferrow, self.cloud_sim = harness.find_binaries(args.build)
        self.work, self.data = harness.make_workspace(args.dir, "ferrow-dicom-dir-")
        self.watched = self.work / "watched"
        self.staging = self.work / "staging"
        self.staging.mkdir()
        harness.make_key_file(self.work / "cloud-keys.json")
        shutil.copy(self.work / "cloud-keys.json", self.data / "cloud-keys.json")
        self.sim = None
        self.gateway = None
        self.sim_ports = []

    def start_sim(self):
        self.sim = harness.CloudSim(self.cloud_sim, self.work / "ca", self.work / "cloud-keys.json",
                                    self.work / "cloud-sim.log", extra_args=self.sim_ports)
        self.sim_ports = ["--port", str(self.sim.port), "--psk-port", str(self.sim.psk_port),
                          "--control-port", str(self.sim.control_port)]

    def write_config(self):
        config = {"meta": {"version": 2}, "net": {"host": "127.0.0.1", "port": self.sim.port},
                  "log": {"level": "Info"}, "dicom": {"processing_mode": "optimize"},
                  "services": {"dicom-dir": {
                      "path": str(self.watched), "min_file_interval": "1s", "max_file_interval": "3s",
                      "failsafe_idle_interval": "10s", "failsafe_kickback_interval": "1s",
                      "pdf": {"min_file_interval": "1s", "max_file_interval": "3s", "max_wait": "10min"}}}}
        harness.write_private(self.data / "config.json", json.dumps(config, indent=4) + "\n")

    def start_gateway(self, extra=()):
        self.gateway = harness.Gateway(self.ferrow, self.data, self.sim.port, self.work / "console.log")
        self.gateway.extra = list(extra)
        self.gateway.start()
        wait_for("the watched folder", lambda: (self.watched / "rejected").is_dir(), 60)

    def stop_gateway(self):
        status = self.gateway.stop()
        if status != 0:
            raise Failure(f"FerrowService ended with status {status} on SIGTERM")

    def put(self, source, name, how="cp"):
        """Puts `source` into the folder as `name` with cp or mv."""
        target = self.watched / name
        target.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([how, str(source), str(target)], check=True)
        return target

    def staged(self, name, data):
        path = self.staging / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def scratch_left(self):
        temp = self.data / "temp"
        return sorted(p.name for p in temp.iterdir()) if temp.is_dir() else []

    # --- the checks ---------------------------------------------------------------

    def dicom_files(self):
        source = ct(self.staging / "ct.dcm", "1.2.826.0.1.3680043.2.1125.9001")
        self.put(source, "CT0001.dcm")
        self.put(self.staged("notes.txt", "This is a plain text file.\n"), "notes.txt")
        self.put(self.staged("empty.dcm", b""), "empty.dcm")
        for name, uid in HOSTILE_UIDS.items():
            self.put(ct(self.staging / f"{name}.dcm", uid), f"hostile/{name}.dcm", "mv")
        records = wait_for("the CT to arrive", lambda: uploaded(self.sim, "1.2.826.0.1.3680043.2.1125.9001"))
        f = fields(records[0])
        if f[0].split("/", 1)[1] != "127.0.0.1" or (f[3], f[4]) != ("Export", "Export"):
            raise Failure(f"the CT arrived as {records[0]['line']!r}, not as Export/Export from 127.0.0.1")
        wait_for("the CT to leave the folder", lambda: not (self.watched / "CT0001.dcm").exists())
        wait_for("the text file in rejected", lambda: (self.watched / "rejected/notes.txt").exists())
        wait_for("the empty file in ignored", lambda: (self.watched / "ignored/empty.dcm").exists())
        for name in HOSTILE_UIDS:
            wait_for(f"{name}.dcm in rejected", lambda n=name: (self.watched / f"rejected/{n}.dcm").exists())
        names = {harness.upload_uid(r) for r in dicom_uploads(self.sim)}
        if names - {"1.2.826.0.1.3680043.2.1125.9001"}:
            raise Failure(f"unexpected uploads: {sorted(names)}")
        say("a CT arrived as Export/Export from 127.0.0.1 and left; text file rejected, empty file ignored, "
            f"{len(HOSTILE_UIDS)} hostile SOP Instance UIDs rejected")

    def corpus_files(self):
        corpus = Path(self.args.corpus) if self.args.corpus else None
        if corpus is None:
            if not CORPUS_SCRIPT.is_file():
                say(f"SKIPPED the corpus's broken files: {CORPUS_SCRIPT} is absent")
                return
            corpus = self.work / "corpus"
            made = subprocess.run(["bash", str(CORPUS_SCRIPT), str(corpus)], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            if made.returncode != 0:
                say(f"SKIPPED the corpus's broken files: make-corpus.sh failed:\n{made.stdout.decode()[-2000:]}")
                return
        broken = corpus / "dicom-invalid"
        expected = {"not_dicom_plain_text.dcm": "rejected", "garbage_after_dicm_prefix.dcm": "rejected",
                    "sop_uid_missing_no_meta.dcm": "rejected", "empty_zero_bytes.dcm": "ignored"}
        for name in expected:
            self.put(broken / name, f"corpus/{name}")
        for name, where in expected.items():
            wait_for(f"{name} in {where}", lambda n=name, w=where: (self.watched / w / n).exists())
        say(f"the corpus's broken files went where they belong ({len(expected)} files)")

        # Every valid instance arrives (processed under optimize where it applies);
        # one cut short inside its pixel data goes out exactly as it is.
        uids = {}
        with open(corpus / "MANIFEST.tsv") as manifest:
            for row in manifest.read().splitlines()[1:]:
                cells = row.split("\t")
                if cells[0].startswith("dicom/") or cells[0] == "dicom-invalid/truncated_in_pixel_data.dcm":
                    uids[cells[0]] = cells[3]
        for path in uids:
            self.put(corpus / path, "corpus/" + path.replace("/", "-"))
        wait_for(f"{len(uids)} corpus instances to arrive",
                 lambda: set(uids.values()) <= {harness.upload_uid(r) for r in dicom_uploads(self.sim)}, 600)
        truncated = corpus / "dicom-invalid/truncated_in_pixel_data.dcm"
        record = uploaded(self.sim, uids["dicom-invalid/truncated_in_pixel_data.dcm"])[0]
        if record["body_sha256"] != hashlib.sha256(truncated.read_bytes()).hexdigest():
            raise Failure("the instance cut short was not sent as it is")
        wait_for("the corpus folder to empty", lambda: not any(p.is_file() for p in (self.watched / "corpus").iterdir()))
        say(f"all {len(uids)} corpus instances arrived, the one cut short exactly as it is")

    def simulator_down(self):
        uid = "1.2.826.0.1.3680043.2.1125.9002"
        self.sim.stop()
        target = self.put(ct(self.staging / "down.dcm", uid), "down.dcm")
        wait_for("failed attempts while the simulator is down",
                 lambda: self.gateway.log_text().count(f"Failed to handle {target}") >= 2)
        if not target.exists():
            raise Failure("the file left the folder while the simulator was down")
        left = self.scratch_left()
        if left:
            raise Failure(f"scratch folders left in the temp folder: {left}")
        self.start_sim()
        wait_for("the file to arrive once the simulator is back", lambda: uploaded(self.sim, uid))
        wait_for("the file to leave", lambda: not target.exists())
        say("with the simulator down the file stayed and was retried, no scratch folder left; it arrived later")

    def refusals(self):
        kept_uid, repeat_uid = "1.2.826.0.1.3680043.2.1125.9003", "1.2.826.0.1.3680043.2.1125.9004"
        self.sim.control({"cmd": "fault", "verb": "prelude", "reply": "NO"})
        kept = self.put(ct(self.staging / "kept.dcm", kept_uid), "kept.dcm")
        wait_for("refused handshakes", lambda: len([r for r in self.sim.received()
                                                    if r["result"] == "prelude answered NO"]) >= 2)
        if not kept.exists() or uploaded(self.sim, kept_uid):
            raise Failure("a NO at the prelude did not keep the file")
        if f"SOPInstanceUID {kept_uid} is a repeat" in self.gateway.log_text():
            raise Failure("a NO at the prelude was taken for a repeat")
        self.sim.control({"cmd": "clear_faults"})
        wait_for("the kept file to arrive", lambda: uploaded(self.sim, kept_uid))
        wait_for("the kept file to leave", lambda: not kept.exists())

        self.sim.control({"cmd": "fault", "verb": "dicom", "reply": "NO"})
        repeat = self.put(ct(self.staging / "repeat.dcm", repeat_uid), "repeat.dcm")
        wait_for("the repeat to leave", lambda: not repeat.exists())
        self.sim.control({"cmd": "clear_faults"})
        if f"SOPInstanceUID {repeat_uid} is a repeat" not in self.gateway.log_text():
            raise Failure("a NO to the upload line was not logged as a repeat")
        if (self.watched / "rejected/repeat.dcm").exists():
            raise Failure("the repeat went to rejected")
        say("a NO at the prelude kept the file (it arrived later); a NO to the upload line removed it as a repeat")

    def pdfs(self):
        started = time.monotonic()
        described = {"patient_id": "P|1", "note": "a|b", "list": [1, "x|y"]}
        self.put(self.staged("r.pdf.info", json.dumps(described)), "r.pdf.info")
        self.put(self.staged("r.pdf", b"%PDF-1.4 side file\n"), "r.pdf", "mv")
        self.put(self.staged("bad.pdf.info", "{not json"), "bad.pdf.info")
        self.put(self.staged("bad.pdf", b"%PDF-1.4 bad side file\n"), "bad.pdf", "mv")
        self.put(self.staged("ACME_12345_2024.pdf", b"%PDF-1.4 waits\n"), "ACME_12345_2024.pdf", "mv")

        docs = wait_for("the PDF with a side file", lambda: [d for d in documents(self.sim)
                                                            if d["body_size"] == len(b"%PDF-1.4 side file\n")])
        sent = json.loads(fields(docs[0])[1])
        if sent != described:
            raise Failure(f"the side file's JSON arrived as {sent}, not {described}")
        wait_for("r.pdf and r.pdf.info to leave",
                 lambda: not (self.watched / "r.pdf").exists() and not (self.watched / "r.pdf.info").exists())
        wait_for("bad.pdf and bad.pdf.info in rejected", lambda: (self.watched / "rejected/bad.pdf").exists()
                 and (self.watched / "rejected/bad.pdf.info").exists())
        say("r.pdf arrived with its side file's JSON (\"|\" kept), both left; a bad side file rejected both")

        wait_for("a studies request", lambda: [r for r in self.sim.received() if r["verb"] == "studies"])
        time.sleep(2)
        if not (self.watched / "ACME_12345_2024.pdf").exists():
            raise Failure("ACME_12345_2024.pdf left before its patient was listed")
        self.sim.control({"cmd": "push", "queue": "studies", "item": {"patient_id": "999"}})
        self.sim.control({"cmd": "push", "queue": "studies", "item": {"patient_id": "12345", "study": "1.2.3"}})
        docs = wait_for("ACME_12345_2024.pdf", lambda: [d for d in documents(self.sim)
                                                       if d["body_size"] == len(b"%PDF-1.4 waits\n")], 120)
        sent = fields(docs[0])[1]
        if sent != '{"file_suffix":".pdf","patient_id":"12345"}':
            raise Failure(f"ACME_12345_2024.pdf arrived with {sent}")
        wait_for("ACME_12345_2024.pdf to leave", lambda: not (self.watched / "ACME_12345_2024.pdf").exists())
        elapsed = time.monotonic() - started
        requests = len([r for r in self.sim.received() if r["verb"] == "studies"])
        allowed = int(elapsed // 20) + 1
        if requests > allowed:
            raise Failure(f"{requests} studies requests in {elapsed:.0f} s (at most {allowed})")
        say(f"ACME_12345_2024.pdf waited for its study and arrived as {sent}; {requests} studies request(s) "
            f"in {elapsed:.0f} s")

    def max_wait(self):
        self.put(self.staged("NOBODY_777_2024.pdf", b"%PDF-1.4 nobody\n"), "NOBODY_777_2024.pdf", "mv")
        wait_for("NOBODY_777_2024.pdf in rejected", lambda: (self.watched / "rejected/NOBODY_777_2024.pdf").exists(),
                 120)
        if [d for d in documents(self.sim) if d["body_size"] == len(b"%PDF-1.4 nobody\n")]:
            raise Failure("an unlisted PDF was sent")
        say("with max_wait 10 s an unlisted PDF went to rejected")

    def run(self):
        self.start_sim()
        say(f"cloud simulator on 127.0.0.1:{self.sim.port}")
        self.write_config()
        gateway = harness.Gateway(self.ferrow, self.data, self.sim.port, self.work / "console.log")
        gateway.register()
        self.start_gateway()
        self.dicom_files()
        self.corpus_files()
        self.simulator_down()
        self.refusals()
        self.pdfs()
        self.stop_gateway()
        self.start_gateway(["--services.dicom-dir.pdf.max_wait=10s"])
        self.max_wait()
        self.stop_gateway()
        if self.scratch_left():
            raise Failure(f"scratch folders left in the temp folder: {self.scratch_left()}")
        reports = harness.sanitizer_reports(self.gateway.log_text())
        if reports:
            raise Failure("sanitizer reports in the gateway's output: " + "; ".join(reports[:5]))
        say("all checks passed")
        return 0

    def close(self):
        if self.gateway and self.gateway.running():
            self.gateway.kill9()
        if self.sim:
            self.sim.stop()
        if not self.args.dir and not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="folder with FerrowService and cloud-sim")
    parser.add_argument("--dir", help="the work folder (made afresh); default: a temporary one, removed")
    parser.add_argument("--keep", action="store_true", help="keep the temporary work folder")
    parser.add_argument("--corpus", help="a corpus made by make-corpus.sh (default: made afresh when the script "
                        "is at hand)")
    args = parser.parse_args()
    run = None
    try:
        run = Run(args)
        return run.run()
    except Failure as e:
        print(f"dicom-dir: FAILED: {e}", file=sys.stderr, flush=True)
        if run is not None:
            print(f"dicom-dir: work folder {run.work}", file=sys.stderr, flush=True)
            args.keep = True
        return 1
    finally:
        if run is not None:
            run.close()


if __name__ == "__main__":
    sys.exit(main())
