"""What every scenario of the end-to-end suite (suite.py) stands on: the shared
context of one run (the simulated cloud, the one gateway, the corpus, the
peers) and the base class of a scenario group.

A scenario group is a class derived from `Scenario` with a `name` (its CTest
entry is gateway-suite.<name>). The suite calls, in this order:

    configure(ctx) -> dict   its sections under "services" of config.json
                             (and starts the peers the gateway must find at once)
    run(ctx, phase)          (by default phase1(ctx), phase2(ctx))
                             phase 1: the gateway as configured; phase 2: the same
                             gateway started again with every scenario's
                             phase2_args(ctx). All scenarios run side by side,
                             each on a thread of its own; a check that fails
                             raises harness.Failure.
    after(ctx)               after the last stop (the gateway no longer runs)

`self.say(text)` records what was checked; `self.skip_part(why)` records a part
that could not run here (a missing tool, no corpus) without failing the group;
raising `Skip(why)` skips the whole group.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import harness
from harness import Failure


class Skip(Exception):
    """The whole group cannot run here; its text says why."""


class Scenario:
    name = "unnamed"

    def __init__(self):
        self.lines = []
        self.skipped_parts = []
        self._lock = threading.Lock()

    def say(self, text):
        with self._lock:
            self.lines.append(f"{time.strftime('%H:%M:%S')} {text}")
        print(f"[{self.name}] {text}", flush=True)

    def skip_part(self, why):
        self.skipped_parts.append(why)
        self.say(f"SKIPPED: {why}")

    def configure(self, ctx):
        return {}

    def phase2_args(self, ctx):
        return []

    def run(self, ctx, phase):
        """By default: phase1(ctx) or phase2(ctx), where the group has one, and
        how long it took."""
        began = time.monotonic()
        step = getattr(self, f"phase{phase}", None)
        if step is not None:
            step(ctx)
        self.say(f"phase {phase} took {time.monotonic() - began:.1f} s")

    def after(self, ctx):
        pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(what, probe, timeout=120, pause=0.25):
    """Calls `probe` until it returns something true; returns that, or raises
    Failure naming `what` (and the last value) after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    value = None
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what} (last: {str(value)[:500]})")
        time.sleep(pause)


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def tool(name):
    """The path of a program on PATH, or raises Skip naming its package."""
    found = shutil.which(name)
    if found is None:
        raise Skip(f"{name} is not installed (scripts/setup installs it)")
    return found


class Peer:
    """A peer process of the suite (storescp, Orthanc, an MLLP listener...),
    started as its own command and stopped by its own PID."""

    def __init__(self, name, args, log_path, cwd=None, env=None):
        self.name, self.args, self.log_path = name, [str(a) for a in args], Path(log_path)
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.args, stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=cwd, env=env, start_new_session=True)

    def running(self):
        return self.proc.poll() is None

    def wait_port(self, port, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.running():
                raise Failure(f"{self.name} ended with status {self.proc.returncode}; see {self.log_path}")
            if listening(port):
                return
            time.sleep(0.1)
        raise Failure(f"{self.name} did not listen on port {port} within {timeout} s; see {self.log_path}")

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._log.close()
        return self.proc.returncode

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


class Orthanc(Peer):
    """Orthanc from a throwaway configuration: its DICOM and HTTP ports of the
    suite's choosing, storage in its own folder, the gateway known as modality
    "gateway". Listens on every interface: only ever started inside the
    suite's network namespace."""

    def __init__(self, folder, gateway_port, gateway_ae="FERROW", aet="ORTHANC"):
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        self.folder, self.aet = folder, aet
        self.http_port, self.dicom_port = harness.free_port(), harness.free_port()
        config = {"Name": "gateway-suite", "StorageDirectory": str(folder / "db"), "IndexDirectory": str(folder / "db"),
                  "HttpPort": self.http_port, "DicomPort": self.dicom_port, "DicomAet": aet,
                  "RemoteAccessAllowed": False, "AuthenticationEnabled": False, "DicomCheckCalledAet": True,
                  "DicomModalities": {"gateway": [gateway_ae, "127.0.0.1", gateway_port]}, "Plugins": [],
                  "StableAge": 1}
        (folder / "orthanc.json").write_text(json.dumps(config))
        super().__init__("Orthanc", ["Orthanc", folder / "orthanc.json"], folder / "orthanc.log")
        self.base = f"http://127.0.0.1:{self.http_port}"
        wait_for("Orthanc's REST API", lambda: self._answers(), timeout=120)
        self.wait_port(self.dicom_port)

    def _answers(self):
        if not self.running():
            raise Failure(f"Orthanc ended with status {self.proc.returncode}; see {self.log_path}")
        try:
            self.get("/system")
            return True
        except OSError:
            return False

    def get(self, path, timeout=60):
        import urllib.request
        return json.loads(urllib.request.urlopen(self.base + path, timeout=timeout).read())

    def post(self, path, body, timeout=300):
        import urllib.request
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method="POST",
                                         headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(request, timeout=timeout).read() or b"null")


class Context:
    """One run of the suite: what every scenario shares. Scenarios never clear
    the simulator's records (others read them too); they pick their own out of
    records()."""

    def __init__(self, build, work, corpus, corpus_note):
        self.build, self.work = Path(build), Path(work)
        self.corpus = Path(corpus) if corpus else None  # made by make-corpus.sh, or None
        self.corpus_note = corpus_note  # why there is no corpus
        self.data = self.work / "data"
        self.bodies = self.work / "bodies"  # every upload's body, kept by the simulator ("body_path")
        self.dicom_port = harness.free_port()
        self.dicom_ae = "FERROW"
        self.phase = 0
        self.sim = None
        self.gateway = None
        self.orthanc = None
        self.peers = []
        self._records = {}  # seq -> record (without its body)
        self._records_lock = threading.Lock()
        self._poll_from = 1

    def folder(self, name):
        """A folder of the work tree, made on first use (0700)."""
        path = self.work / name
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
        return path

    def port(self):
        return harness.free_port()

    def peer(self, name, args, log_name=None, **kwargs):
        """Starts a peer that the suite stops by its PID at the end."""
        p = Peer(name, args, self.folder("peers") / (log_name or f"{name}.log"), **kwargs)
        self.peers.append(p)
        return p

    def push(self, queue, item, for_count=None):
        """Queues `item`; with `for_count`, the simulator hands it only to a
        request asking for exactly that many items."""
        command = {"cmd": "push", "queue": queue, "item": item}
        if for_count is not None:
            command["for_count"] = for_count
        self.sim.control(command)

    def serve_file(self, uri, path):
        """The simulator serves the file at `path` for downloads of `uri`."""
        self.sim.control({"cmd": "file", "uri": uri, "path": str(path)})

    # -- the simulator's records --------------------------------------------------

    def poll_records(self):
        """Fetches the records numbered from the oldest one still open."""
        with self._records_lock:
            since = self._poll_from
        got = self.sim.control({"cmd": "received", "since": since, "bodies": False})["received"]
        with self._records_lock:
            for r in got:
                self._records[r["seq"]] = r
            open_ones = [seq for seq, r in self._records.items() if r["result"] == "open"]
            newest = max(self._records, default=0)
            self._poll_from = min(open_ones) if open_ones else newest + 1

    def records(self, verb=None):
        """The records seen so far, oldest first (fresh from the simulator)."""
        self.poll_records()
        with self._records_lock:
            found = [self._records[s] for s in sorted(self._records)]
        return [r for r in found if verb is None or r["verb"] == verb]

    def body(self, record):
        """The whole body of an upload record, as bytes."""
        path = record.get("body_path")
        if not path:
            raise Failure(f"no body kept for record {record['seq']} ({record['line'][:200]})")
        return Path(path).read_bytes()

    def gateway_running(self):
        return self.gateway is not None and self.gateway.running()
