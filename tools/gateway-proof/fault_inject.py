#!/usr/bin/python3
"""Fault injection: nothing a modality was told was stored may be lost.

    fault_inject.py BUILD_DIR [--trials N] [--instances N] [--mode optimize|retain_original|both]
                    [--seed S] [--senders N] [--kills N] [--dir DIR] [--keep]
                    [--large N] [--large-size MB[,MB...]] [--slow-rate MB/s]
                    [--stalls N] [--stops N] [--refuse-repeats some|always|never]

Per trial, parallel `storescu -v` send N instances with fresh SOP Instance UIDs
(CT, colour and multi-frame ultrasound, which ffmpeg re-encodes under optimize)
while FerrowService is killed with SIGKILL at random moments -- during
reception, while ffmpeg runs, while uploads are under way, during the start-up
scan -- and started again on the same data folder; meanwhile the simulated
cloud now and then refuses (a NO at the prelude), drops (the connection closed,
a pre-shared-key handshake that fails) or slows down uploads.

A sender counts an instance as stored, as a modality does, when it was
answered with Success or a Warning-class status (any 0xBxxx among them); only a
Failure-class status or no response makes it send the instance again.

The further trial kinds (off unless asked for):
  --large N        N large instances per trial (16-bit DX images of the sizes of
                   --large-size, in turn), each sent by its own slow sender:
                   storescu through a relay that forwards --slow-rate MB a
                   second, so that kills land inside their receptions;
  --stops N        N orderly stops (SIGTERM, and the wait for the end) during a
                   slow reception per trial, then a start; each must exit 0;
  --stalls N       N stalled first senders per trial: a large instance goes out
                   slowly, its sender is stopped (SIGSTOP) a quarter of the way,
                   the same instance is sent again at once on a new association,
                   then the first sender is killed; the re-send's answer counts;
  --refuse-repeats the cloud answers NO to an upload of a UID it already has
                   (as the cloud service does) in every trial, every second
                   trial ("some", the default) or never.

After the faults stop and the gateway drains, the judge looks at the cloud (the
simulator writes every upload's body to disk):
  - every UID told stored is at the cloud, and every copy there (of any UID
    sent) is complete: under retain_original exactly the data set sent (the meta header
    is the gateway's); under optimize either that, or a processed instance that
    reads back with that UID and whose pixel data has its full length (native),
    frames (encapsulated) or, for the large images the gateway re-encodes
    losslessly, decodes (dcmdjpls) to exactly the pixels sent;
  - the `incoming` and `processed` folders are empty but for junk: partial
    receptions cut by a kill (never told stored), which the gateway keeps as
    "Invalid left-over file"; they are counted and removed;
  - the gateway never ended by itself, its output has no sanitizer report;
  - the device token, the PSK secret and the DES key text are in no log, crash
    report, command line or environment of the gateway or its children.
A repeat (delivered twice after a kill) is allowed and counted. Exits 0 when
every trial passed; prints one line per trial and a summary.
"""


import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pydicom
from pydicom.encaps import generate_pixel_data_frame

sys.dont_write_bytecode = True  # no caches in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import instances as make_instances  # noqa: E402
from harness import Failure  # noqa: E402

CALLING, CALLED = "FAULT-MODALITY", "FERROW"
MB = 1_000_000
JPEG_LS_LOSSLESS = "1.2.840.10008.1.2.4.80"


class Instances:
    """N small files with fresh SOP Instance UIDs (60 % CT, 20 % colour, 20 %
    ultrasound cine) and the large ones; what the judge needs of each."""

    def __init__(self, folder, count, rng, large_sizes):
        folder.mkdir(parents=True, exist_ok=True)
        self.folder = folder
        self.files, self.large, self.uid_of, self.info = [], [], {}, {}
        templates = {kind: make_instances.dataset(kind) for kind in ("ct", "sc", "us")}
        for i in range(count):
            kind = rng.choices(["ct", "sc", "us"], weights=[6, 2, 2])[0]
            ds = templates[kind]
            uid = "2.25.%d" % rng.getrandbits(127)
            ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = uid
            ds.InstanceNumber = i + 1
            path = str(folder / f"{i:05d}-{kind}.dcm")
            ds.save_as(path, write_like_original=False)
            frames = int(getattr(ds, "NumberOfFrames", 1))
            pixel_length = ds.Rows * ds.Columns * ds.SamplesPerPixel * ds.BitsAllocated // 8 * frames
            self.files.append(path)
            self._add(path, uid, {"kind": kind, "frames": frames, "pixel_length": pixel_length,
                                  "dataset": make_instances.dataset_digest(path)})
        for i, size in enumerate(large_sizes):
            uid = "2.25.%d" % rng.getrandbits(127)
            path = str(folder / f"large-{i:02d}-{size // MB}MB.dcm")
            digests = make_instances.make_large(path, size, uid, number=count + i + 1)
            self.large.append(path)
            self._add(path, uid, {"kind": f"large {size // MB} MB", "frames": 1, **digests})

    def _add(self, path, uid, info):
        self.uid_of[path] = uid
        self.info[uid] = {**info, "path": path}


class Senders:
    """Sends files until each is stored (Success or a Warning) or was sent
    `attempts` times: parallel storescu runs over a share of the small files
    each, and one slow sender per large file (storescu through `relay`). A run
    cut by a kill or a stop is started again with the files not yet stored."""

    def __init__(self, port, files, count, rng, relay=None, large=(), attempts=6):
        self.port, self.attempts, self.relay = port, attempts, relay
        self.stored, self.sends, self.statuses = set(), {}, {}
        self._lock = threading.Lock()
        jobs = [(files[i::count], port) for i in range(count)] + [([f], relay.port) for f in large]
        self._threads = [threading.Thread(target=self._send, args=(share, via, rng.random()), daemon=True)
                         for share, via in jobs if share]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def active(self):
        return any(t.is_alive() for t in self._threads)

    def join(self):
        for t in self._threads:
            t.join()

    def note(self, output):
        """Counts what one storescu run sent and was answered; returns the files stored."""
        stored = []
        with self._lock:
            for path, text in harness.store_responses(output):
                self.sends[path] = self.sends.get(path, 0) + 1
                key = text if text is not None else "(no response)"
                self.statuses[key] = self.statuses.get(key, 0) + 1
                if text is not None and harness.status_class(text) != "failure":
                    self.stored.add(path)
                    stored.append(path)
        return stored

    def send(self, port, files, timeout=900):
        """One storescu run of `files`; returns the files stored."""
        _, _, output = harness.storescu(port, files, CALLING, CALLED, timeout=timeout)
        return self.note(output)

    def _send(self, share, port, jitter):
        time.sleep(jitter * 0.3)
        # Without an association (the gateway down or starting) nothing counts as
        # an attempt; the deadline ends the retries of a gateway that never returns.
        deadline = time.monotonic() + 1800
        while time.monotonic() < deadline:
            with self._lock:
                todo = [f for f in share if f not in self.stored and self.sends.get(f, 0) < self.attempts]
            if not todo:
                return
            ok = self.send(port, todo, timeout=1800)
            if len(ok) < len(todo):
                time.sleep(0.2 + jitter * 0.3)


class Staller:
    """The stalled first sender: a large instance goes out slowly (storescu
    through its own relay); a quarter of the way its sender is stopped
    (SIGSTOP), the same instance is sent again at once on a new association,
    and then the stopped sender is killed, which cuts the first reception. A
    modality whose transfer stalls does just that."""

    def __init__(self, senders, port, rate, files, rng):
        self.senders, self.port, self.rng, self.files = senders, port, rng, files
        self.relay = harness.Relay(port, rate)
        self.played = {}
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def join(self):
        self._thread.join()
        self.relay.stop()

    def _count(self, what):
        self.played[what] = self.played.get(what, 0) + 1

    def _run(self):
        for path in self.files:
            # A kill or a stop may end the first sender before its stall: tried
            # again (on a fresh association, as before) a few times.
            for _ in range(5):
                time.sleep(self.rng.uniform(0.5, 2.0))
                harness.echoscu(self.port, CALLING, CALLED, attempts=60)
                if self._one(path) or path in self.senders.stored:
                    break
            # Sent again until stored, as the modality would (the first sender is gone).
            for _ in range(self.senders.attempts):
                if path in self.senders.stored:
                    break
                self.senders.send(self.port, [path])
                time.sleep(0.5)

    def _one(self, path):
        """One stall and re-send of `path`; False when the first sender ended
        before its stall."""
        size = os.path.getsize(path)
        first = subprocess.Popen(["storescu", "-v", "-aet", CALLING, "-aec", CALLED, "127.0.0.1",
                                  str(self.relay.port), path],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while self.relay.progress() < size // 4 and first.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if first.poll() is not None or self.relay.progress() < size // 4:
                self._count("first sender ended before the stall")
                return False
            first.send_signal(signal.SIGSTOP)
            self._count("stalled")
            again = self.senders.send(self.port, [path], timeout=600)
            self._count("re-send stored" if again else "re-send not stored")
            return True
        finally:
            if first.poll() is None:
                first.kill()
            output = first.communicate()[0].decode(errors="replace")
            # What the first sender got answered counts as well (a modality would
            # have believed it).
            self.senders.note(output)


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
    """SIGKILLs the gateway at chosen moments, or stops it in order (SIGTERM)
    during a slow reception, and starts it again."""

    def __init__(self, gateway, scp, rng, mode, relay):
        self.gateway, self.scp, self.rng, self.mode, self.relay = gateway, scp, rng, mode, relay
        self.kills = {}
        self.stop_statuses = []
        # Where the console output of the gateway's latest start begins (the
        # trial's first start is through: its echo was answered).
        self.started_at = 0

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

    def _slow_reception(self, timeout):
        """Waits for a slow reception under way (the relay past its first MB)."""
        return self.relay is not None and self._wait_for(lambda: self.relay.progress() > MB, timeout)

    def backlog(self):
        return self._pending("incoming") or self._pending("processed")

    def _console_size(self):
        return self.gateway.console_log.stat().st_size if self.gateway.console_log.exists() else 0

    def _accepting(self):
        """Whether the gateway's latest start has come as far as accepting
        associations (its signal handling is up long before)."""
        with open(self.gateway.console_log, "rb") as f:
            f.seek(self.started_at)
            return b"Accepting assocations" in f.read()

    def _start(self):
        self.started_at = self._console_size()
        self.gateway.start()

    def restart(self, scan_kill_chance):
        """Starts the gateway again; with `scan_kill_chance`, kills it again during
        its start-up scan (before it accepts associations) and starts it once more."""
        self._start()
        if self.rng.random() < scan_kill_chance:
            time.sleep(self.rng.uniform(0.0, 0.3))
            self._kill("start-up scan" if not self._accepting() else "just after start-up")
            self._start()

    def one(self, senders_active):
        """One kill at a moment of a randomly chosen kind; returns the kind."""
        phases = ["processing", "upload"] + (["reception", "reception"] if senders_active else [])
        if senders_active and self.relay is not None:
            phases += ["slow reception", "slow reception"]
        phase = self.rng.choice(phases)
        if phase == "reception":
            time.sleep(self.rng.uniform(0.05, 1.0))
        elif phase == "slow reception":
            if self._slow_reception(30):
                time.sleep(self.rng.uniform(0.0, 1.0))
            else:
                phase = "slow reception (none seen)"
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

    def orderly_stop(self):
        """SIGTERM during a slow reception (or at once when none comes within
        30 s), the wait for the end, and a start."""
        phase = "stop during slow reception"
        # A stop that came before the start is through would end the process by
        # the signal's default action; and until then the relay may still count
        # a reception to the process killed before.
        if not self._wait_for(self._accepting, 120):
            raise Failure(f"FerrowService did not accept associations within 120 s of its start; see "
                          f"{self.gateway.console_log}")
        if self._slow_reception(30):
            time.sleep(self.rng.uniform(0.2, 1.5))
        else:
            phase = "stop (no slow reception seen)"
        if not self.gateway.running():
            raise Failure(f"FerrowService had ended by itself (status {self.gateway.proc.returncode}) before a "
                          f"stop; see {self.gateway.console_log}")
        self.stop_statuses.append(self.gateway.stop(timeout=180))
        self.kills[phase] = self.kills.get(phase, 0) + 1
        self.restart(scan_kill_chance=0.0)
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


def processed_pixels_complete(ds, info, body, scratch):
    """For a copy the gateway rewrote: True when its pixel data, if it kept any,
    has its full length, all its frames or, re-encoded losslessly, exactly the
    pixels sent; otherwise a text that says what is wrong."""
    if "PixelData" not in ds:
        return True  # the lossy forms keep the image only as their consumer format
    syntax = ds.file_meta.TransferSyntaxUID
    if not syntax.is_compressed:
        if len(ds.PixelData) < info.get("pixel_length", 0):
            return f"pixel data of {len(ds.PixelData)} bytes, {info['pixel_length']} sent"
        return True
    frames = sum(1 for _ in generate_pixel_data_frame(ds.PixelData, info["frames"]))
    if frames < info["frames"]:
        return f"{frames} of {info['frames']} frame(s)"
    if syntax == JPEG_LS_LOSSLESS and "pixels" in info:
        decoded = Path(scratch) / "decoded.dcm"
        done = subprocess.run(["dcmdjpls", str(body), str(decoded)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if done.returncode != 0:
            return "the JPEG-LS pixel data do not decode: " + done.stdout.decode(errors="replace")[:200]
        pixels = pydicom.dcmread(decoded).PixelData
        decoded.unlink()
        if hashlib.sha256(pixels).hexdigest() != info["pixels"]:
            return f"decoded pixel data differ from those sent ({len(pixels)} bytes, {info['pixel_length']} sent)"
    return True


def complete(body, uid, info, mode, scratch):
    """True when the cloud's copy `body` of `uid` is complete; else why not."""
    try:
        if make_instances.dataset_digest(body) == info["dataset"]:
            return True
    except (OSError, ValueError) as e:
        return f"no DICOM file ({e})"
    if mode == "retain_original":
        return "the data set differs from the one sent"
    try:
        ds = pydicom.dcmread(body)
        if str(ds.SOPInstanceUID) != uid:
            return f"SOP Instance UID {ds.SOPInstanceUID}"
        # A copy that is not what was sent must be the gateway's rewrite.
        if "DerivationDescription" not in ds and not any(tag.group == 0x0035 for tag in ds.keys()):
            return "neither the data set sent nor a processed instance (cut short?)"
        return processed_pixels_complete(ds, info, body, scratch)
    except Exception as e:  # noqa: BLE001 -- any parse failure is "not readable"
        return f"does not read ({type(e).__name__}: {e})"


def judge(records, stored_uids, instances, mode):
    """Looks at every copy the cloud took: returns (UIDs told stored that are
    missing, {UID: why a copy is not complete}, repeats, UIDs at the cloud never
    told stored). A copy cut short is wrong also when its sender never heard
    that it was stored: the cloud must never hold part of an instance."""
    arrived = {}
    for r in records:
        if r["result"] == "ok":
            arrived.setdefault(harness.upload_uid(r), []).append(r)
    missing, wrong = [], {}
    with tempfile.TemporaryDirectory(prefix="ferrow-judge-") as scratch:
        for uid in sorted(set(stored_uids) | (set(arrived) & set(instances.info))):
            copies = arrived.get(uid)
            if not copies:
                missing.append(uid)
                continue
            for r in copies:
                verdict = complete(r["body_path"], uid, instances.info[uid], mode, scratch) \
                    if r.get("body_path") else "the simulator kept no body"
                if verdict is not True:
                    wrong[uid] = f"{instances.info[uid]['kind']}: {verdict}"
    repeats = sum(1 for uid in stored_uids if len(arrived.get(uid, [])) > 1)
    return missing, wrong, repeats, set(arrived) - set(stored_uids)


def trial(number, args, rng, sim, gateway, scp, work):
    mode = args.mode if args.mode != "both" else ("retain_original", "optimize")[number % 2]
    refuse = {"always": True, "never": False, "some": number % 2 == 0}[args.refuse_repeats]
    sim.control({"cmd": "repeats", "refuse": refuse})
    gateway.extra = [f"--dicom.processing_mode={mode}"]
    sizes = [args.large_sizes[i % len(args.large_sizes)] for i in range(args.large + args.stalls)]
    instances = Instances(work / f"trial-{number}", args.instances, rng, sizes)
    stall_files, large = instances.large[args.large:], instances.large[:args.large]
    began = time.monotonic()
    gateway.start()
    if harness.echoscu(args.port, CALLING, CALLED, attempts=240)[0] != 0:
        raise Failure("echoscu never succeeded after the start")
    relay = harness.Relay(args.port, args.slow_rate) if large or args.stops else None
    faults = CloudFaults(sim, rng).start()
    senders = Senders(args.port, instances.files, args.senders, rng, relay, large).start()
    staller = Staller(senders, args.port, args.slow_rate, stall_files, rng).start() if stall_files else None
    killer = Killer(gateway, scp, rng, mode, relay)
    try:
        # Kills and stops while the senders send and the backlog drains (one more
        # kill after the senders, when there is still something to drain).
        events = ["kill"] * args.kills + ["stop"] * args.stops
        rng.shuffle(events)
        for event in events:
            if not senders.active() and not killer.backlog():
                break
            if event == "kill":
                killer.one(senders.active())
            else:
                killer.orderly_stop()
        if staller:
            staller.join()
        senders.join()
        if killer.backlog():
            killer.one(False)
    finally:
        faults.stop()
        if relay:
            relay.stop()
        if staller:
            staller.relay.stop()
    records, junk_files = drain(gateway, sim, scp, args.drain_timeout)
    stop_status = gateway.stop()

    stored = {instances.uid_of[f] for f in senders.stored}
    missing, wrong, repeats, unasked = judge(records, stored, instances, mode)
    # What a kill during a reception left: no instance, never told stored.
    # Counted and removed, so that each trial counts its own.
    junk_sizes = [f.stat().st_size for f in junk_files]
    for f in junk_files:
        f.unlink()
    left = listing(scp / "incoming") + listing(scp / "processed")
    large_uids = {instances.uid_of[f] for f in instances.large}
    result = {"trial": number, "mode": mode, "refuse_repeats": refuse, "instances": len(instances.uid_of),
              "large": len(instances.large), "stored": len(stored), "missing": len(missing), "wrong": len(wrong),
              "large_stored": len(stored & large_uids), "large_missing": len(set(missing) & large_uids),
              "large_wrong": len(set(wrong) & large_uids), "repeats": repeats,
              "arrived_without_store": len(unasked), "left_in_folders": len(left), "junk_left": junk_sizes,
              "stop_status": stop_status, "orderly_stops": killer.stop_statuses, "kills": killer.kills,
              "stalls": staller.played if staller else {}, "cloud_faults": faults.played,
              "responses": senders.statuses, "seconds": round(time.monotonic() - began, 1)}
    if missing:
        result["missing_uids"] = [f"{uid} ({instances.info[uid]['kind']})" for uid in missing[:20]]
    if wrong:
        result["wrong_uids"] = dict(list(wrong.items())[:20])
    if not args.keep:  # the cloud's copies and the trial's instances: disk use stays bounded
        for r in records:
            if r.get("body_path"):
                Path(r["body_path"]).unlink(missing_ok=True)
        shutil.rmtree(work / f"trial-{number}", ignore_errors=True)
    return result


SCP_SETTINGS = {"associations": {"max_scan_wait": "60s"},
                "processing": {"retry_interval": "200ms"},
                "upload": {"retry_interval": "200ms"}}


def sizes(text):
    try:
        values = [int(float(v) * MB) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of sizes in MB: {text}")
    if not values or min(values) < 1 * MB or max(values) > 1000 * MB:
        raise argparse.ArgumentTypeError(f"sizes from 1 to 1000 MB: {text}")
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="folder with FerrowService and cloud-sim")
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--instances", type=int, default=200, help="small instances per trial")
    parser.add_argument("--mode", choices=["optimize", "retain_original", "both"], default="both",
                        help="the processing mode; both: alternating per trial")
    parser.add_argument("--seed", type=int, default=None, help="random seed (printed when not given)")
    parser.add_argument("--senders", type=int, default=4, help="parallel storescu runs of the small instances")
    parser.add_argument("--kills", type=int, default=5,
                        help="kills per trial while sending or draining (one more after the senders)")
    parser.add_argument("--large", type=int, default=0, help="large instances per trial, each from a slow sender")
    parser.add_argument("--large-size", dest="large_sizes", type=sizes, default=sizes("20"),
                        help="sizes of the large instances in MB, used in turn (e.g. 20,200; default 20)")
    parser.add_argument("--slow-rate", type=float, default=10,
                        help="MB a second that a slow sender's relay forwards (default 10)")
    parser.add_argument("--stops", type=int, default=0,
                        help="orderly stops (SIGTERM) during a slow reception per trial")
    parser.add_argument("--stalls", type=int, default=0,
                        help="stalled first senders (SIGSTOP) with a re-send on a new association per trial")
    parser.add_argument("--refuse-repeats", choices=["some", "always", "never"], default="some",
                        help="the cloud answers NO to an upload of a UID it already has: in every second "
                        "trial (some), every trial or never")
    parser.add_argument("--drain-timeout", type=float, default=900)
    parser.add_argument("--dir", help="the work folder (made afresh); default: a temporary one")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder, the instances sent and the cloud's copies")
    args = parser.parse_args()
    # A SIGTERM (a test's time-out) ends the run through its clean-up: the gateway
    # and the simulator stopped, no process left behind.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args.slow_rate = int(args.slow_rate * MB)
    if args.slow_rate <= 0:
        parser.error("--slow-rate must be above 0")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    print(f"fault-inject: {args.trials} trial(s) of {args.instances} instance(s), {args.large} large "
          f"({'/'.join(str(s // MB) for s in args.large_sizes)} MB at {args.slow_rate / MB:g} MB/s), "
          f"{args.stops} stop(s), {args.stalls} stall(s), repeats refused: {args.refuse_repeats}, mode {args.mode}, "
          f"seed {seed}", flush=True)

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
        bodies = work / "cloud-bodies"
        bodies.mkdir()
        sim.control({"cmd": "keep_bodies", "dir": str(bodies)})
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
                result = trial(number, args, rng, sim, gateway, data / "scp", work)
            except Failure as e:
                result = {"trial": number, "failure": str(e)}
            if gateway.running():
                gateway.kill9()
            ok = not result.get("failure") and not result["missing"] and not result["wrong"] \
                and not result["left_in_folders"] and result["stop_status"] == 0 \
                and all(status == 0 for status in result["orderly_stops"])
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

    keys = ("instances", "stored", "missing", "wrong", "large", "large_stored", "large_missing", "large_wrong",
            "repeats", "left_in_folders")
    total = {key: sum(r.get(key, 0) for r in results) for key in keys}
    kills, responses, stalls = {}, {}, {}
    for r in results:
        for into, key in ((kills, "kills"), (responses, "responses"), (stalls, "stalls")):
            for name, n in r.get(key, {}).items():
                into[name] = into.get(name, 0) + n
    print(f"fault-inject: summary: trials {len(results)}, failed trials {sum(1 for r in results if not r['ok'])}, "
          + ", ".join(f"{key.replace('_', ' ')} {total[key]}" for key in keys)
          + f", kills and stops {json.dumps(kills)}, stalls {json.dumps(stalls)}, responses {json.dumps(responses)}, "
          f"children seen {json.dumps(watch.children_seen)}, duration {time.monotonic() - began:.0f} s, seed {seed}",
          flush=True)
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
