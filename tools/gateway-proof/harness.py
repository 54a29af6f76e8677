"""The gateway run from outside, as a site runs it: the simulated cloud
(tools/cloud-sim), a throwaway data folder registered with it, FerrowService at
the console, DCMTK's echoscu and storescu as the modality, and a watch for the
secrets that must never show up where they do not belong.

Used by demo.py and fault_inject.py; standard library only (Debian's
/usr/bin/python3; pydicom is imported by the callers that need it).
"""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


class Failure(Exception):
    """A check that failed; its text names what failed, for the user."""


def find_binaries(build):
    """FerrowService and cloud-sim in a build folder (its FerrowService/ and
    tools/cloud-sim/ sub-folders) or side by side in one folder."""
    build = Path(build).resolve()
    found = []
    for name, sub in (("FerrowService", "FerrowService"), ("cloud-sim", "tools/cloud-sim")):
        for candidate in (build / sub / name, build / name):
            if candidate.is_file() and os.access(candidate, os.X_OK):
                found.append(candidate)
                break
        else:
            raise Failure(f"{name} was not found in {build} (build it first: targets FerrowService cloud-sim)")
    return found


def free_port():
    """A TCP port of 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CloudSim:
    """The simulated cloud service, started on 127.0.0.1 with system-chosen ports
    (or those that `extra_args` names, e.g. to start it again where it was), and a
    client of its JSON-lines control channel."""

    def __init__(self, program, ca_dir, keys_path, log_path, extra_args=()):
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            [str(program), "--cert", str(ca_dir / "leaf.crt"), "--key", str(ca_dir / "leaf.key"),
             "--keys", str(keys_path), *extra_args],
            stdout=subprocess.PIPE, stderr=self._log, stdin=subprocess.DEVNULL)
        line = self._readline(30)
        if not line:
            self.stop()
            raise Failure("the cloud simulator did not start (see %s)" % log_path)
        ports = json.loads(line)
        self.port, self.psk_port, self.control_port = ports["port"], ports["psk_port"], ports["control_port"]
        self._lock = threading.Lock()

    def _readline(self, timeout):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        return result[0].decode().strip() if result else ""

    def control(self, command):
        """One command on its own control connection (the simulator closes one
        that stays idle for a minute)."""
        try:
            with socket.create_connection(("127.0.0.1", self.control_port), timeout=300) as conn:
                conn.sendall((json.dumps(command) + "\n").encode())
                line = conn.makefile("rb").readline()
            error = "no reply"
        except OSError as e:
            line, error = b"", e
        if not line:
            raise Failure(f"the cloud simulator did not answer {command.get('cmd')} ({error}; the simulator's "
                          f"status: {self.proc.poll()})")
        reply = json.loads(line)
        if not reply.get("ok") and command.get("cmd") != "wait":
            raise Failure(f"cloud simulator refused {command}: {reply.get('error')}")
        return reply

    def received(self, clear=False):
        return self.control({"cmd": "received", "clear": clear})["received"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def upload_uid(record):
    """The SOP Instance UID of a DICOM upload record ("<token>/..|<UID>.dcm|..")."""
    fields = record["line"].split("|")
    return fields[1][:-len(".dcm")] if len(fields) > 1 and fields[1].endswith(".dcm") else None


def upload_ae_titles(record):
    """The (called, calling) AE titles of a DICOM upload record."""
    fields = record["line"].split("|")
    return (fields[3], fields[4]) if len(fields) > 4 else ("", "")


def make_ca(ca_dir):
    subprocess.run(["bash", str(REPO / "tools/cloud-sim/make-test-ca.sh"), str(ca_dir)], check=True,
                   stdout=subprocess.DEVNULL)


def make_workspace(folder, prefix):
    """A private work folder (`folder` made afresh, or a new temporary one) with a
    test CA in ca/ and a data folder data/ holding its server_ca.crt."""
    if folder:
        work = Path(folder).resolve()
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
    else:
        work = Path(tempfile.mkdtemp(prefix=prefix))
    os.chmod(work, 0o700)
    data = work / "data"
    data.mkdir(mode=0o700)
    make_ca(work / "ca")
    shutil.copy(work / "ca/server_ca.crt", data / "server_ca.crt")
    return work, data


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def make_key_file(path, des_key=None, psk_secret=None):
    """A cloud key file with a random DES key and PSK secret (or the ones given);
    returns (DES key text, PSK secret)."""
    des_key = des_key or secrets.token_hex(8)
    psk_secret = psk_secret or secrets.token_hex(24)
    write_private(path, json.dumps({"des_key_1": des_key, "psk_secret": psk_secret}) + "\n")
    return des_key, psk_secret


class Gateway:
    """FerrowService at the console on one data folder; its console output is
    appended to `console_log` across restarts."""

    def __init__(self, program, data, cloud_port, console_log):
        self.program, self.data, self.console_log = program, Path(data), Path(console_log)
        self.cloud = ["--net.host=127.0.0.1", f"--net.port={cloud_port}"]
        self.extra = []  # further FerrowService arguments of start()
        self.proc = None

    def write_config(self, scp_port, processing_mode="optimize", extra_scp=None, level="Info"):
        """The data folder's config.json, before the registration (which adds the
        device token to it); later changes go on the command line (`extra`)."""
        scp = {"port": scp_port}
        scp.update(extra_scp or {})
        config = {"meta": {"version": 2}, "net": {"host": "127.0.0.1", "port": int(self.cloud[1].split("=")[1])},
                  "log": {"level": level}, "dicom": {"processing_mode": processing_mode},
                  "services": {"dicom-scp": scp}}
        write_private(self.data / "config.json", json.dumps(config, indent=4) + "\n")

    def register(self):
        with open(self.console_log, "ab") as out:
            done = subprocess.run([str(self.program), f"--dataDir={self.data}", "--install", "--register"] + self.cloud,
                                  stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
        if done.returncode != 0:
            raise Failure(f"registering the device with the cloud simulator failed (status {done.returncode}); "
                          f"see {self.console_log}")

    def start(self):
        out = open(self.console_log, "ab")
        self.proc = subprocess.Popen([str(self.program), f"--dataDir={self.data}"] + self.cloud + self.extra, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        return self.proc

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        """SIGKILL; returns False when the process had already ended by itself."""
        alive = self.running()
        if self.proc is not None:
            if alive:
                self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        return alive

    def stop(self, timeout=60):
        """SIGTERM and the wait for an orderly end; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure(f"FerrowService did not stop within {timeout} s of SIGTERM")
        return self.proc.returncode

    def log_text(self):
        parts = []
        for path in sorted((self.data / "logs").glob("*")) + [self.console_log]:
            if path.is_file():
                parts.append(path.read_text(errors="replace"))
        return "\n".join(parts)


def children(pid):
    """Every descendant process id of `pid`."""
    by_parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        by_parent.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in by_parent.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


class SecretWatch:
    """Looks for secret texts where they must never be: the command line and
    environment of the gateway and of every process it starts (ffmpeg,
    gdcmconv), polled on a thread while it runs, and the logs and crash reports
    of the data folder, checked by files()."""

    def __init__(self, secrets_by_name, gateway):
        self.secrets = {name: text.encode() for name, text in secrets_by_name.items() if text}
        self.gateway = gateway
        self.hits = []
        self.children_seen = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def add(self, name, text):
        if text:
            self.secrets[name] = text.encode()

    def start(self):
        self._thread.start()
        return self

    def _check_process(self, pid):
        for what in ("cmdline", "environ"):
            try:
                data = Path(f"/proc/{pid}/{what}").read_bytes()
            except OSError:
                continue
            for name, text in self.secrets.items():
                if text in data:
                    self.hits.append(f"{name} in /proc/{pid}/{what} ({process_name(pid)})")

    def _poll(self):
        while not self._stop.is_set():
            pid = self.gateway.pid
            if pid and self.gateway.running():
                self._check_process(pid)
                for child in children(pid):
                    name = process_name(child)
                    self.children_seen[name] = self.children_seen.get(name, 0) + 1
                    self._check_process(child)
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def files(self, paths):
        """Greps every file under `paths` (files or folders) for the secrets."""
        for root in paths:
            root = Path(root)
            files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.is_file())
            for path in files:
                try:
                    data = path.read_bytes()
                except OSError:
                    continue
                for name, text in self.secrets.items():
                    if text in data:
                        self.hits.append(f"{name} in {path}")
        return self.hits


SENDING = re.compile(r"^I: Sending file: (.*)$")
RESPONSE = re.compile(r"^I: Received Store Response \((.*)\)$")
UNKNOWN_STATUS = re.compile(r"Unknown Status: 0x([0-9a-fA-F]+)")


def status_class(text):
    """The class of a C-STORE status as storescu -v names it ("Success",
    "Warning: ...", "Unknown Status: 0xb780", "Refused: ...", "Error: ..."):
    "success", "warning" (0xBxxx, 0x0001, 0x0107, 0x0116) or "failure". A
    modality may forget an instance answered with Success or a Warning."""
    if text == "Success":
        return "success"
    if text.startswith("Warning"):
        return "warning"
    m = UNKNOWN_STATUS.search(text)
    if m:
        code = int(m.group(1), 16)
        if code == 0:
            return "success"
        if code & 0xF000 == 0xB000 or code in (0x0001, 0x0107, 0x0116):
            return "warning"
    return "failure"


def store_responses(output):
    """[(file, status text)] of a storescu -v output, in the order sent; a file
    sent without a response (the association cut) has None."""
    responses, current = [], None
    for line in output.splitlines():
        m = SENDING.match(line)
        if m:
            if current is not None:
                responses.append((current, None))
            current = m.group(1)
            continue
        m = RESPONSE.match(line)
        if m and current is not None:
            responses.append((current, m.group(1)))
            current = None
    if current is not None:
        responses.append((current, None))
    return responses


def storescu(port, files, calling="MODALITY", called="FERROW", timeout=600, extra=()):
    """Sends `files` in one storescu -v run; returns (the files stored, storescu's
    status, its output). A file counts as stored, as a modality counts it, when
    it was answered with Success or a Warning-class status (any 0xBxxx among
    them); a Failure-class status or no response leaves it to be sent again."""
    args = ["storescu", "-v", "-aet", calling, "-aec", called, *extra, "127.0.0.1", str(port)] + [str(f) for f in files]
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        output, status = done.stdout.decode(errors="replace"), done.returncode
    except subprocess.TimeoutExpired as e:
        output, status = (e.stdout or b"").decode(errors="replace"), None
    stored = [f for f, text in store_responses(output) if text is not None and status_class(text) != "failure"]
    return stored, status, output


class Relay:
    """A TCP relay on 127.0.0.1 to `target_port` that forwards what its clients
    send at most `rate` bytes a second (the answers go back at full speed): a
    slow sender out of any storescu. progress() tells how far the receptions
    in flight have come."""

    def __init__(self, target_port, rate):
        self.target_port, self.rate = target_port, rate
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._forwarded = {}  # connection number -> bytes sent on to the target, while open
        self._sockets = set()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        number = 0
        while not self._stop.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            number += 1
            thread = threading.Thread(target=self._serve, args=(client, number), daemon=True)
            with self._lock:
                self._threads.append(thread)
            thread.start()

    def _close(self, *sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
            with self._lock:
                self._sockets.discard(s)

    def _serve(self, client, number):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
        except OSError:
            self._close(client)
            return
        upstream.settimeout(None)
        with self._lock:
            self._sockets.update((client, upstream))
            self._forwarded[number] = 0
        back = threading.Thread(target=self._pump, args=(upstream, client, None), daemon=True)
        back.start()
        self._pump(client, upstream, number)
        self._close(client, upstream)
        back.join()
        with self._lock:
            self._forwarded.pop(number, None)

    def _pump(self, source, sink, number):
        """Copies until either side ends; throttled when `number` is given."""
        began, total = time.monotonic(), 0
        try:
            while not self._stop.is_set():
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if number is None:
                    continue
                total += len(data)
                with self._lock:
                    self._forwarded[number] = total
                ahead = total / self.rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass
        self._close(source, sink)

    def progress(self):
        """The bytes forwarded by the furthest connection now open (0: none open)."""
        with self._lock:
            return max(self._forwarded.values(), default=0)

    def stop(self):
        self._stop.set()
        self.listener.close()
        with self._lock:
            sockets, threads = list(self._sockets), list(self._threads)
        self._close(*sockets)
        for thread in threads:
            thread.join(10)


def echoscu(port, calling="MODALITY", called="FERROW", attempts=1, pause=0.5):
    """echoscu until it succeeds or `attempts` runs failed; returns its last output and status."""
    for attempt in range(attempts):
        done = subprocess.run(["echoscu", "-v", "-aet", calling, "-aec", called, "127.0.0.1", str(port)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
        if done.returncode == 0 or attempt + 1 == attempts:
            return done.returncode, done.stdout.decode(errors="replace")
        time.sleep(pause)


def sanitizer_reports(text):
    """Lines of a sanitizer's report in a console output."""
    return [line for line in text.splitlines()
            if re.search(r"ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:", line)]
