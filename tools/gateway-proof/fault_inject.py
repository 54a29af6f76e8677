#!/usr/bin/python3
"""Kill -9 fault injection: nothing a modality was told Success for may be lost.

    fault_inject.py BUILD_DIR [--trials N] [--instances N] [--mode optimize|retain_original|both]
                    [--seed S] [--senders N] [--kills N] [--dir DIR] [--keep]

Per trial, parallel `storescu -v` send N instances with fresh SOP Instance UIDs
(CT, colour and multi-frame ultrasound, which ffmpeg re-encodes under optimize)
while FerrowService is killed with SIGKILL at random moments -- during
reception, while ffmpeg runs, while uploads are under way, during the start-up
scan -- and started again on the same data folder; meanwhile the simulated
cloud now and then refuses (a NO at the prelude), drops (the connection closed,
a pre-shared-key handshake that fails) or slows down uploads. Then the faults
stop and the gateway drains. After the drain:
  - every UID that storescu saw answered with Success (0x0000) is at the cloud:
    under retain_original with exactly the data set sent (the meta header is
    the gateway's), under optimize as a DICOM instance that reads back with that
    UID;
  - the `incoming` and `processed` folders are empty but for junk: partial
    receptions cut by a kill (never answered with Success), which the gateway
    keeps as "Invalid left-over file"; they are counted and removed;
  - the gateway never ended by itself, its output has no sanitizer report;
  - the device token, the PSK secret and the DES key text are in no log, crash
    report, command line or environment of the gateway or its children.
A repeat (delivered twice after a kill) is allowed and counted. Exits 0 when
every trial passed; prints one line per trial and a summary.
"""

import argparse
import base64
import copy
import io
import json
import random
import shutil
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian

sys.dont_write_bytecode = True  # no caches in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Failure  # noqa: E402

CALLING, CALLED = "FAULT-MODALITY", "FERROW"


def template(kind):
    """A small instance of `kind`: "ct" (16-bit, single frame), "sc" (colour,
    single frame) or "us" (colour, 8 frames: the ffmpeg path under optimize)."""
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    classes = {"ct": "1.2.840.10008.5.1.4.1.1.2", "sc": "1.2.840.10008.5.1.4.1.1.7", "us": "1.2.840.10008.5.1.4.1.1.3.1"}
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID = classes[kind]
    ds.Modality = {"ct": "CT", "sc": "OT", "us": "US"}[kind]
    ds.PatientName, ds.PatientID = "Fault^Injection", "FI-0001"
    ds.StudyDate, ds.StudyTime, ds.AccessionNumber = "20260101", "120000", "FI1"
    ds.StudyInstanceUID, ds.SeriesInstanceUID = pydicom.uid.generate_uid(), pydicom.uid.generate_uid()
    ds.SeriesNumber, ds.InstanceNumber = 1, 1
    ds.Rows = ds.Columns = 64
    y, x = np.mgrid[0:64, 0:64]
    if kind == "ct":
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        ds.RescaleIntercept, ds.RescaleSlope = "-1024", "1"
        ds.WindowCenter, ds.WindowWidth = "40", "400"
        ds.PixelData = ((x * 37 + y * 11) % 4096).astype(np.uint16).tobytes()
    else:
        frames = 8 if kind == "us" else 1
        ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PlanarConfiguration = 3, "RGB", 0
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
        if kind == "us":
            ds.NumberOfFrames, ds.FrameTime, ds.CineRate = frames, "40", 25
        pixels = np.stack([np.stack([(x * 4 + f * 8) % 256, (y * 4) % 256, ((x + y) * 2) % 256], axis=-1)
                           for f in range(frames)]).astype(np.uint8)
        ds.PixelData = pixels.tobytes()
    return ds


class Instances:
    """N files with fresh SOP Instance UIDs: 60 % CT, 20 % colour, 20 % ultrasound cine."""

    def __init__(self, folder, count, rng):
        folder.mkdir(parents=True, exist_ok=True)
        templates = {kind: template(kind) for kind in ("ct", "sc", "us")}
        self.files, self.uid_of, self.path_of = [], {}, {}
        for i in range(count):
            kind = rng.choices(["ct", "sc", "us"], weights=[6, 2, 2])[0]
            ds = copy.deepcopy(templates[kind])
            uid = "2.25.%d" % rng.getrandbits(127)
            ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = uid
            ds.InstanceNumber = i + 1
            path = folder / f"{i:05d}-{kind}.dcm"
            ds.save_as(path, write_like_original=False)
            self.files.append(str(path))
            self.uid_of[str(path)] = uid
            self.path_of[uid] = str(path)


class Senders:
    """Parallel storescu runs over a share of the files each; a run cut by a kill
    is started again with the files not yet answered with Success (at most
    `attempts` sends of one file)."""

    def __init__(self, port, files, count, rng, attempts=6):
        self.port, self.attempts = port, attempts
        self.shares = [files[i::count] for i in range(count)]
        self.succeeded, self.sends = set(), {}
        self.statuses = {}
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._send, args=(share, rng.random()), daemon=True)
                         for share in self.shares]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def active(self):
        return any(t.is_alive() for t in self._threads)

    def join(self):
        for t in self._threads:
            t.join()

    def _send(self, share, jitter):
        time.sleep(jitter * 0.3)
        # Without an association (the gateway down or starting) nothing counts as
        # an attempt; the deadline ends the retries of a gateway that never returns.
        deadline = time.monotonic() + 900
        while time.monotonic() < deadline:
            with self._lock:
                todo = [f for f in share if f not in self.succeeded and self.sends.get(f, 0) < self.attempts]
            if not todo:
                return
            ok, _, output = harness.storescu(self.port, todo, CALLING, CALLED, timeout=900)
            with self._lock:
                self.succeeded.update(ok)
                # Every file that storescu began to send counts as one attempt.
                for line in output.splitlines():
                    m = harness.SENDING.match(line)
                    if m:
                        self.sends[m.group(1)] = self.sends.get(m.group(1), 0) + 1
                for line in output.splitlines():
                    m = harness.RESPONSE.match(line)
                    if m:
                        self.statuses[m.group(1)] = self.statuses.get(m.group(1), 0) + 1
            if len(ok) < len(todo):
                time.sleep(0.2 + jitter * 0.3)


class CloudFaults:
    """Now and then a fault at the simulated cloud: a refused prelude, a closed
    prelude, a failing pre-shared-key handshake of an upload, slow uploads."""

    def __init__(self, sim, rng):
        self.sim, self.rng = sim, rng
        self.played = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(self.rng.uniform(0.5, 2.5)):
            choice = self.rng.choice(["refuse", "drop", "psk", "slow", "slow"])
            count = self.rng.randint(1, 3)
            command = {
                "refuse": {"verb": "prelude", "reply": "NO"},
                "drop": {"verb": "prelude", "close": True},
                "psk": {"verb": "dicom", "wrong_secret": True},
                "slow": {"verb": "dicom", "delay_ms": self.rng.randint(200, 1000)},
            }[choice]
            self.sim.control({"cmd": "fault", "count": count, **command})
            self.played[choice] = self.played.get(choice, 0) + 1

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.sim.control({"cmd": "clear_faults"})


class Killer:
    """SIGKILLs the gateway at chosen moments and starts it again."""

    def __init__(self, gateway, scp, rng, mode):
        self.gateway, self.scp, self.rng, self.mode = gateway, scp, rng, mode
        self.kills = {}

    def _kill(self, phase):
        if not self.gateway.kill9():
            raise Failure(f"FerrowService had ended by itself (status {self.gateway.proc.returncode}) before a "
                          f"kill during {phase}; see {self.gateway.console_log}")
        self.kills[phase] = self.kills.get(phase, 0) + 1

    def _wait_for(self, condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.01)
        return False

    def _ffmpeg_running(self):
        return any(harness.process_name(c) in ("ffmpeg", "gdcmconv") for c in harness.children(self.gateway.pid))

    def _pending(self, folder):
        return bool(listing(self.scp / folder))

    def backlog(self):
        return self._pending("incoming") or self._pending("processed")

    def restart(self, scan_kill_chance):
        """Starts the gateway again; with `scan_kill_chance`, kills it again during
        its start-up scan (before it accepts associations) and starts it once more."""
        start = self.gateway.console_log.stat().st_size if self.gateway.console_log.exists() else 0
        self.gateway.start()
        if self.rng.random() < scan_kill_chance:
            time.sleep(self.rng.uniform(0.0, 0.3))
            with open(self.gateway.console_log, "rb") as f:
                f.seek(start)
                accepting = b"Accepting assocations" in f.read()
            self._kill("start-up scan" if not accepting else "just after start-up")
            self.gateway.start()

    def one(self, senders_active):
        """One kill at a moment of a randomly chosen kind; returns the kind."""
        phases = ["processing", "upload"] + (["reception", "reception"] if senders_active else [])
        phase = self.rng.choice(phases)
        if phase == "reception":
            time.sleep(self.rng.uniform(0.05, 1.0))
        elif phase == "processing" and self.mode == "optimize":
            if not self._wait_for(self._ffmpeg_running, 10):
                phase = "processing (no ffmpeg seen)"
        elif phase == "processing":
            # Under retain_original nothing is started: files waiting in incoming.
            if not self._wait_for(lambda: self._pending("incoming"), 10):
                phase = "processing (none pending)"
        elif phase == "upload":
            if self._wait_for(lambda: self._pending("processed"), 10):
                time.sleep(self.rng.uniform(0.0, 0.3))
            else:
                phase = "upload (none pending)"
        self._kill(phase)
        self.restart(scan_kill_chance=0.35)
        return phase


def listing(folder):
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def junk(path):
    """True when `path` is no DICOM file with a SOP Instance UID: what a kill
    during a reception leaves (never answered with Success)."""
    try:
        return "SOPInstanceUID" not in pydicom.dcmread(path, stop_before_pixels=True)
    except Exception:  # noqa: BLE001 -- unreadable is junk
        return True


def drain(gateway, sim, scp, timeout):
    """Waits until `incoming` and `processed` hold nothing but junk (partial
    receptions cut by a kill) and that has not changed for 3 s; returns every
    finished upload record (the simulator's list is cleared) and the junk."""
    deadline = time.monotonic() + timeout
    stable_since, last = None, None
    while True:
        if not gateway.running():
            raise Failure(f"FerrowService ended by itself (status {gateway.proc.returncode}) during the drain; "
                          f"see {gateway.console_log}")
        files = [scp / "incoming" / n for n in listing(scp / "incoming")] + \
                [scp / "processed" / n for n in listing(scp / "processed")]
        now = time.monotonic()
        settled = all(junk(f) for f in files) if len(files) < 50 else False
        if settled and files == last:
            stable_since = stable_since or now
        else:
            stable_since = None
        last = files
        if stable_since and now - stable_since >= 3.0:
            break
        if now > deadline:
            raise Failure(f"no drain within {timeout:.0f} s: incoming {len(listing(scp / 'incoming'))} file(s), "
                          f"processed {len(listing(scp / 'processed'))} file(s)")
        time.sleep(0.25)
    for _ in range(60):
        batch = sim.received(clear=False)
        if all(r["result"] != "open" for r in batch if r["verb"] == "dicom"):
            break
        time.sleep(0.5)
    records = [r for r in sim.received(clear=True) if r["verb"] == "dicom"]
    return records, files


def body_of(record):
    """The record's body as a dataset, None when the simulator did not keep it,
    False when it does not read as DICOM."""
    if "body_b64" not in record:
        return None
    try:
        return pydicom.dcmread(io.BytesIO(base64.b64decode(record["body_b64"])))
    except Exception:  # noqa: BLE001 -- any parse failure is "not readable"
        return False


def readable(record, uid):
    """True when the record's body is a DICOM instance whose SOP Instance UID is `uid`;
    None when the simulator did not keep the body."""
    ds = body_of(record)
    if ds is None or ds is False:
        return ds
    try:
        ds.decode()
        return str(ds.SOPInstanceUID) == uid
    except Exception:  # noqa: BLE001
        return False


def unchanged(record, path):
    """True when the record's body holds the data set of `path` exactly as sent
    (transfer syntax, every element, the pixel data); the meta header is the
    gateway's own. None when the simulator did not keep the body."""
    got = body_of(record)
    if got is None or got is False:
        return got
    sent = pydicom.dcmread(path)
    return (sent.file_meta.TransferSyntaxUID == got.file_meta.TransferSyntaxUID and sent == got
            and sent.PixelData == got.PixelData)


def trial(number, args, rng, sim, gateway, scp, work, watch):
    mode = args.mode if args.mode != "both" else ("retain_original", "optimize")[number % 2]
    gateway.extra = [f"--dicom.processing_mode={mode}"]
    instances = Instances(work / f"trial-{number}", args.instances, rng)
    began = time.monotonic()
    gateway.start()
    if harness.echoscu(args.port, CALLING, CALLED, attempts=240)[0] != 0:
        raise Failure("echoscu never succeeded after the start")
    faults = CloudFaults(sim, rng).start()
    senders = Senders(args.port, instances.files, args.senders, rng).start()
    killer = Killer(gateway, scp, rng, mode)
    try:
        # Kills while the senders send and the backlog drains (the last one after
        # the senders, when there is still something to drain).
        for _ in range(args.kills):
            if not senders.active() and not killer.backlog():
                break
            killer.one(senders.active())
        senders.join()
        if killer.backlog():
            killer.one(False)
    finally:
        faults.stop()
    records, junk_files = drain(gateway, sim, scp, args.drain_timeout)
    stop_status = gateway.stop()

    arrived = {}
    for r in records:
        if r["result"] == "ok":
            arrived.setdefault(harness.upload_uid(r), []).append(r)
    succeeded = {instances.uid_of[f] for f in senders.succeeded}
    missing, wrong, unchecked = [], [], 0
    for uid in sorted(succeeded):
        got = arrived.get(uid)
        if not got:
            missing.append(uid)
        else:
            if mode == "retain_original":
                verdicts = [unchanged(r, instances.path_of[uid]) for r in got]
            else:
                verdicts = [readable(r, uid) for r in got]
            if True not in verdicts:
                if None in verdicts:
                    unchecked += 1
                else:
                    wrong.append(uid)
    repeats = sum(1 for uid in succeeded if len(arrived.get(uid, [])) > 1)
    # What a kill during a reception left: no instance, never answered with
    # Success. Counted and removed, so that each trial counts its own.
    junk_sizes = [f.stat().st_size for f in junk_files]
    for f in junk_files:
        f.unlink()
    left = [n for n in listing(scp / "incoming") + listing(scp / "processed")]
    result = {"trial": number, "mode": mode, "instances": args.instances, "successes": len(succeeded),
              "missing": len(missing), "wrong": len(wrong), "unchecked": unchecked, "repeats": repeats,
              "arrived_without_success": len(set(arrived) - succeeded), "left_in_folders": len(left),
              "junk_left": junk_sizes, "stop_status": stop_status,
              "kills": killer.kills, "cloud_faults": faults.played, "responses": senders.statuses,
              "seconds": round(time.monotonic() - began, 1)}
    if missing:
        result["missing_uids"] = missing[:20]
    if wrong:
        result["wrong_uids"] = wrong[:20]
    shutil.rmtree(work / f"trial-{number}", ignore_errors=True)
    return result


SCP_SETTINGS = {"associations": {"max_scan_wait": "60s"},
                "processing": {"retry_interval": "200ms"},
                "upload": {"retry_interval": "200ms"}}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="folder with FerrowService and cloud-sim")
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--instances", type=int, default=200)
    parser.add_argument("--mode", choices=["optimize", "retain_original", "both"], default="both",
                        help="the processing mode; both: alternating per trial")
    parser.add_argument("--seed", type=int, default=None, help="random seed (printed when not given)")
    parser.add_argument("--senders", type=int, default=4, help="parallel storescu runs")
    parser.add_argument("--kills", type=int, default=5,
                        help="kills per trial while sending or draining (one more after the senders)")
    parser.add_argument("--drain-timeout", type=float, default=900)
    parser.add_argument("--dir", help="the work folder (made afresh); default: a temporary one")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    print(f"fault-inject: {args.trials} trial(s) of {args.instances} instance(s), mode {args.mode}, seed {seed}",
          flush=True)

    ferrow, cloud_sim = harness.find_binaries(args.build)
    work, data = harness.make_workspace(args.dir, "ferrow-fault-")
    des_key, psk_secret = harness.make_key_file(data / "cloud-keys.json")
    sim = harness.CloudSim(cloud_sim, work / "ca", data / "cloud-keys.json", work / "cloud-sim.log")
    gateway = harness.Gateway(ferrow, data, sim.port, work / "console.log")
    args.port = harness.free_port()
    watch = None
    results, failed = [], False
    began = time.monotonic()
    try:
        gateway.write_config(args.port, extra_scp=SCP_SETTINGS)
        gateway.register()
        watch = harness.SecretWatch({"PSK secret": psk_secret, "DES key": des_key}, gateway)
        for token in {r.get("token") for r in sim.received(clear=True) if len(r.get("token") or "") >= 16}:
            watch.add("device token", token)
        if "device token" not in watch.secrets:
            raise Failure("the device token was not seen at the cloud during the registration")
        watch.start()
        for number in range(1, args.trials + 1):
            try:
                result = trial(number, args, rng, sim, gateway, data / "scp", work, watch)
            except Failure as e:
                result = {"trial": number, "failure": str(e)}
            if gateway.running():
                gateway.kill9()
            ok = not result.get("failure") and not result["missing"] and not result["wrong"] \
                and not result["left_in_folders"] and result["stop_status"] == 0
            failed |= not ok
            result["ok"] = ok
            results.append(result)
            print("fault-inject: " + json.dumps(result), flush=True)
        watch.stop()
        hits = watch.files([data / "logs", data / "CrashDumps", work / "console.log"])
        reports = harness.sanitizer_reports(gateway.log_text())
    except Failure as e:
        print(f"fault-inject: FAILED: {e}", flush=True)
        return 1
    finally:
        if watch:
            watch.stop()
        if gateway.running():
            gateway.kill9()
        sim.stop()

    total = {key: sum(r.get(key, 0) for r in results)
             for key in ("instances", "successes", "missing", "wrong", "unchecked", "repeats", "left_in_folders")}
    kills = {}
    for r in results:
        for phase, n in r.get("kills", {}).items():
            kills[phase] = kills.get(phase, 0) + n
    print(f"fault-inject: summary: trials {len(results)}, instances {total['instances']}, "
          f"successes {total['successes']}, missing {total['missing']}, wrong content {total['wrong']}, "
          f"unchecked {total['unchecked']}, repeats {total['repeats']}, left in folders {total['left_in_folders']}, "
          f"kills {json.dumps(kills)}, children seen {json.dumps(watch.children_seen)}, "
          f"duration {time.monotonic() - began:.0f} s, seed {seed}", flush=True)
    if hits:
        print("fault-inject: FAILED: a secret appeared where it must not: " + "; ".join(sorted(set(hits))), flush=True)
        failed = True
    if reports:
        print("fault-inject: FAILED: sanitizer reports: " + "; ".join(reports[:5]), flush=True)
        failed = True
    if failed:
        print(f"fault-inject: FAILED (work folder kept: {work})", flush=True)
        return 1
    if not args.dir and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("fault-inject: PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
