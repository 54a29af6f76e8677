#!/usr/bin/python3
"""A long cloud outage while modalities keep sending, then the catch-up. Not run
by CI; prints the machine and one table.

    bench/outage-drain.py BIN_DIR [--outage-minutes M] [--senders N] [--batch N]
                          [--restart-files N,N] [--quick] [--dir DIR] [--keep]

BIN_DIR holds FerrowService and cloud-sim (a build folder, or one folder with
both). The listener binds every interface, so run the bench inside a network
namespace of its own:

    taskset -c 2-7 tools/netns/in-netns.sh /usr/bin/python3 bench/outage-drain.py BIN_DIR

FerrowService runs as shipped: its configuration is the defaults but for the
listener's and the cloud's ports. The phases:

  outage   the simulated cloud is stopped for M minutes (3) while N parallel
           storescu (4) send small CT instances with fresh SOP Instance UIDs, in
           runs of --batch files, as fast as the gateway takes them. A Success
           or any Warning (0xBxxx) counts as stored; a Failure-class status
           (0xC000 once the processing queue is full) is noted with its time and
           the instance is sent again, as a modality does. Every second: the
           gateway's resident memory (VmRSS), threads, open descriptors, the
           data folder's disk use and the files in its pipeline folders.
  drain    the simulator starts again on the same ports; the senders have
           stopped. Uploads per second until every instance stored has arrived
           (judged by SOP Instance UID at the simulator).
  restart  for each count of --restart-files (1000,10000): with the simulator
           down, that many instances are stored, the gateway is stopped
           (SIGTERM) with them in its pipeline and started again; the time from
           the start to its "Accepting assocations" record, whether a C-ECHO
           5 s after the start is answered (while the listener waits for its
           start-up scan, a modality's association request is not), then the
           simulator up and the time until every one of them arrived.

Where memory, threads, descriptors or disk still grow at the end of the outage,
the output says so, with the growth per minute and per instance held. A full
run takes about 15 minutes and a few hundred MB of disk. --quick:
a smoke run of about a minute (a 30 s outage, 2 senders, restarts with 200
files). Exits 1 when an instance told stored never reached the simulator.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no caches in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "gateway-proof"))
import harness  # noqa: E402
import instances as make_instances  # noqa: E402
from harness import Failure  # noqa: E402

CALLING, CALLED = "OUTAGE-MOD", "FERROW"
ACCEPTING = "Accepting assocations"


def say(text):
    print(f"outage-drain: {text}", flush=True)


# ---------------------------------------------------------------- instances

class Template:
    """A small CT instance (64 x 64, 16 bits) written once; copies with fresh
    SOP Instance UIDs are its bytes with the UID replaced in place (same length:
    "2.25." and 39 digits), so that a hundred thousand cost no pydicom time."""

    def __init__(self, folder):
        self.prefix = "2.25.%d" % random.SystemRandom().randrange(10 ** 18, 10 ** 19)
        self._next = 0
        self._lock = threading.Lock()
        placeholder = self.prefix + "%020d" % 0
        path = Path(folder) / "template.dcm"
        make_instances.make("ct", path, uid=placeholder)
        self.data = path.read_bytes()
        self.placeholder = placeholder.encode()
        if self.data.count(self.placeholder) != 2:
            raise Failure("the template's SOP Instance UID is not where it was expected")

    def fresh_uid(self):
        with self._lock:
            self._next += 1
            return self.prefix + "%020d" % self._next

    def write(self, folder, count):
        """`count` new files in `folder`: [(path, UID)]."""
        made = []
        for _ in range(count):
            uid = self.fresh_uid()
            path = Path(folder) / (uid + ".dcm")
            path.write_bytes(self.data.replace(self.placeholder, uid.encode()))
            made.append((path, uid))
        return made


# ---------------------------------------------------------------- senders

class Tally:
    """What the senders were told, shared by their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stored = {}          # UID -> time stored (monotonic)
        self.failures = 0         # Failure-class answers
        self.no_answer = 0        # sent without a response (association cut)
        self.first_failure = None  # (monotonic time, status text)
        self.statuses = {}        # status text -> count

    def add(self, stored, failed, unanswered, status_texts, first_failure):
        now = time.monotonic()
        with self.lock:
            for uid in stored:
                self.stored[uid] = now
            self.failures += failed
            self.no_answer += unanswered
            for text in status_texts:
                self.statuses[text] = self.statuses.get(text, 0) + 1
            if first_failure and self.first_failure is None:
                self.first_failure = (now, first_failure)


def send_batch(port, files, tally):
    """One storescu -v run over `files` ([(path, UID)]); returns the files not
    stored (to be sent again)."""
    uid_of = {str(path): uid for path, uid in files}
    _, _, output = harness.storescu(port, [p for p, _ in files], CALLING, CALLED, timeout=900)
    answered = harness.store_responses(output)
    stored, texts, failed, first_failure, seen = [], [], 0, None, set()
    for path, text in answered:
        seen.add(path)
        if text is None:
            continue
        texts.append(text)
        if harness.status_class(text) == "failure":
            failed += 1
            first_failure = first_failure or text
        else:
            stored.append(path)
    unanswered = sum(1 for path, text in answered if text is None) + len(uid_of) - len(seen)
    tally.add([uid_of[p] for p in stored], failed, unanswered, texts, first_failure)
    for p in stored:
        os.unlink(p)
    stored_set = set(stored)
    return [(Path(p), uid_of[p]) for p in uid_of if p not in stored_set]


class Senders:
    """N modalities, each sending runs of `batch` fresh instances until told to
    stop (or, with `total`, until that many were stored between them); what
    was refused goes out again in the next run."""

    def __init__(self, template, folder, port, count, batch, tally, total=None):
        self.template, self.port, self.batch, self.tally = template, port, batch, tally
        self.stop_event = threading.Event()
        self._quota_lock = threading.Lock()
        self._left = total
        self.threads = []
        for i in range(count):
            own = Path(folder) / f"sender-{i}"
            own.mkdir(parents=True, exist_ok=True)
            self.threads.append(threading.Thread(target=self._run, args=(own,), daemon=True))

    def _take(self, wanted):
        if self._left is None:
            return wanted
        with self._quota_lock:
            n = min(wanted, self._left)
            self._left -= n
            return n

    def _run(self, folder):
        again = []
        while not self.stop_event.is_set():
            fresh = self._take(self.batch - len(again)) if len(again) < self.batch else 0
            files = again + self.template.write(folder, fresh)
            if not files:
                return
            again = send_batch(self.port, files, self.tally)
            if again:
                time.sleep(0.2)  # a modality pauses before it sends a refused instance again
        for path, _ in again:
            path.unlink(missing_ok=True)

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self, wait=True):
        self.stop_event.set()
        if wait:
            self.join()

    def join(self, timeout=None):
        for t in self.threads:
            t.join(timeout)

    def alive(self):
        return any(t.is_alive() for t in self.threads)


# ---------------------------------------------------------------- sampling

def proc_status(pid):
    """(VmRSS in KiB, threads) of a process, or None once it is gone."""
    rss = threads = None
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    except OSError:
        return None
    return rss, threads


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def disk_kib(folder):
    done = subprocess.run(["du", "-sk", str(folder)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        return int(done.stdout.split()[0])
    except (IndexError, ValueError):
        return None


def count_files(folder):
    try:
        with os.scandir(folder) as it:
            return sum(1 for _ in it)
    except OSError:
        return 0


class Sampler:
    """Once a second: the gateway's VmRSS, threads, descriptors, the data
    folder's disk use and the files in the listener's incoming and processed
    folders, each with its time and a phase label."""

    def __init__(self, gateway, data):
        self.gateway, self.data = gateway, Path(data)
        self.samples = []  # dicts
        self.phase = "start"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            began = time.monotonic()
            pid = self.gateway.pid if self.gateway.running() else None
            status = proc_status(pid) if pid else None
            scp = self.data / "scp"
            sample = {"t": began, "phase": self.phase,
                      "rss": status[0] if status else None, "threads": status[1] if status else None,
                      "fds": open_fds(pid) if pid else None, "disk": disk_kib(self.data),
                      "incoming": count_files(scp / "incoming"), "processed": count_files(scp / "processed")}
            self.samples.append(sample)
            self._stop.wait(max(0.0, 1.0 - (time.monotonic() - began)))

    def stop(self):
        self._stop.set()
        self._thread.join()

    def of(self, *phases):
        return [s for s in self.samples if s["phase"] in phases]


def peak(samples, key):
    values = [s[key] for s in samples if s[key] is not None]
    return max(values) if values else None


def last(samples, key):
    values = [s[key] for s in samples if s[key] is not None]
    return values[-1] if values else None


def slope_per_minute(samples, key):
    """Least-squares growth per minute of `key` over `samples`."""
    points = [(s["t"], s[key]) for s in samples if s[key] is not None]
    if len(points) < 5:
        return 0.0
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return 0.0
    return sum((t - mt) * (v - mv) for t, v in points) / var * 60


# ---------------------------------------------------------------- the cloud

class Cloud:
    """The simulator, stopped and started again on the same ports; every upload
    it took, consumed from its record as it comes (so that it keeps no bodies)."""

    def __init__(self, program, work):
        self.program, self.work = program, Path(work)
        self.sim = harness.CloudSim(program, self.work / "ca", self.work / "cloud-keys.json",
                                    self.work / "cloud-sim.log")
        self.ports = ["--port", str(self.sim.port), "--psk-port", str(self.sim.psk_port),
                      "--control-port", str(self.sim.control_port)]
        self.arrived = {}   # UID -> time of the first good upload
        self.uploads = 0    # good DICOM uploads (repeats included)
        self.refused = 0    # DICOM uploads that did not end "ok"
        self._since, self._done = 0, set()  # records still to read; those read (a connection ends once)

    @property
    def port(self):
        return self.sim.port

    def up(self):
        return self.sim is not None

    def down(self):
        self.poll()
        self.sim.stop()
        self.sim = None

    def start(self):
        for attempt in range(50):
            try:
                self.sim = harness.CloudSim(self.program, self.work / "ca", self.work / "cloud-keys.json",
                                            self.work / "cloud-sim.log", extra_args=self.ports)
                self._since, self._done = 0, set()  # a new simulator numbers its records afresh
                return
            except (Failure, ValueError):
                time.sleep(0.2)  # the old ports may still be in TIME_WAIT for a moment
        raise Failure("the cloud simulator did not start again on its ports (see cloud-sim.log)")

    def poll(self):
        """Takes the connections that ended since the last poll; returns the new
        good uploads. (A connection still open is read again next time.)"""
        if self.sim is None:
            return 0
        records = self.sim.control({"cmd": "received", "since": self._since, "bodies": False})["received"]
        now, new = time.monotonic(), 0
        still_open = [r["seq"] for r in records if r.get("result") == "open"]
        for r in records:
            if r.get("result") == "open" or r["seq"] in self._done:
                continue
            self._done.add(r["seq"])
            if r.get("verb") != "dicom":
                continue
            if r.get("result") != "ok":
                self.refused += 1
                continue
            uid = harness.upload_uid(r)
            self.uploads += 1
            new += 1
            if uid and uid not in self.arrived:
                self.arrived[uid] = now
        if records:
            self._since = min(still_open) if still_open else records[-1]["seq"] + 1
        self._done = {seq for seq in self._done if seq >= self._since}
        return new

    def wait_for(self, uids, timeout, on_second=None):
        """Polls every second until every UID in `uids` arrived or `timeout` s
        passed; returns (per-second new uploads, seconds waited)."""
        began = time.monotonic()
        rates = []
        while True:
            rates.append(self.poll())
            if on_second:
                on_second()
            if all(u in self.arrived for u in uids):
                return rates, time.monotonic() - began
            if time.monotonic() - began > timeout:
                return rates, time.monotonic() - began
            time.sleep(max(0.0, began + len(rates) - time.monotonic()))


# ---------------------------------------------------------------- the gateway

def write_config(data, scp_port, cloud_port):
    """The defaults but for the ports: no level, mode or stage setting."""
    config = {"meta": {"version": 2}, "net": {"host": "127.0.0.1", "port": cloud_port},
              "services": {"dicom-scp": {"port": scp_port}}}
    harness.write_private(Path(data) / "config.json", harness.json.dumps(config, indent=4) + "\n")


def console_size(gateway):
    try:
        return gateway.console_log.stat().st_size
    except OSError:
        return 0


def wait_for_record(gateway, offset, text, timeout):
    """Seconds until `text` shows in the console output after `offset`, or None."""
    began = time.monotonic()
    needle = text.encode()
    while time.monotonic() - began < timeout:
        with open(gateway.console_log, "rb") as f:
            f.seek(offset)
            if needle in f.read():
                return time.monotonic() - began
        if not gateway.running():
            raise Failure(f"FerrowService ended with status {gateway.proc.returncode} while starting")
        time.sleep(0.02)
    return None


ECHO_RESPONSE = re.compile(r"Received Echo Response \((.*)\)")
FAILED_ATTEMPT = re.compile(rb"C-STORE uploading \S+ failed attempt (\d+)")


def failed_attempts(gateway, offset):
    """The attempt numbers of the failed uploads in the console output after
    `offset`, in their order."""
    with open(gateway.console_log, "rb") as f:
        f.seek(offset)
        return [int(m.group(1)) for m in FAILED_ATTEMPT.finditer(f.read())]


class EchoProbe:
    """One echoscu, `delay` s after its making, as a modality would try while
    the gateway starts; `result` tells how it went."""

    def __init__(self, port, delay, timeout):
        self.port, self.delay, self.timeout = port, delay, timeout
        self.result = "-"
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        time.sleep(self.delay)
        began = time.monotonic()
        t = str(self.timeout)
        try:
            done = subprocess.run(["echoscu", "-v", "-to", t, "-ta", t, "-td", t, "-aet", CALLING, "-aec", CALLED,
                                   "127.0.0.1", str(self.port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=self.timeout * 3)
            took = time.monotonic() - began
            output = done.stdout.decode(errors="replace")
            # With the cloud down the gateway answers 0xC000 (its C-ECHO asks the
            # cloud) and aborts: answered all the same.
            answer = ECHO_RESPONSE.search(output)
            if answer:
                self.result = f"answered in {took:.1f} s ({answer.group(1)})"
            else:
                lines = output.strip().splitlines()
                self.result = f"not answered, {took:.0f} s: " + (lines[-1][:70] if lines else f"status {done.returncode}")
        except subprocess.TimeoutExpired:
            self.result = f"no answer within {self.timeout * 3} s"

    def join(self):
        self._thread.join()


def machine():
    cores = subprocess.run(["nproc", "--all"], stdout=subprocess.PIPE, text=True).stdout.strip()
    allowed = len(os.sched_getaffinity(0))
    model = ""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return cores, allowed, model


def disk_of(folder):
    df = subprocess.run(["df", "-hT", str(folder)], stdout=subprocess.PIPE, text=True).stdout.splitlines()
    fields = df[-1].split() if len(df) > 1 else []
    device = fields[0] if fields else "?"
    text = f"{device} {fields[1]} ({fields[2]}, {fields[4]} free)" if len(fields) > 4 else "?"
    name = Path(device).name
    lsblk = subprocess.run(["lsblk", "-dno", "NAME,MODEL,ROTA,SIZE", f"/dev/{name}"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout.split()
    if lsblk:
        kind = "rotational" if len(lsblk) > 2 and lsblk[-2] == "1" else "non-rotational"
        kind += " as the kernel reports it"
        model = " ".join(lsblk[1:-2]) or "no model"
        text += f"; disk {lsblk[0]} {model}, {kind}"
    return text


# ---------------------------------------------------------------- the run

def mb(kib):
    return "-" if kib is None else f"{kib / 1024:.0f} MB"


def run(args):
    ferrow, cloud_sim = harness.find_binaries(args.bin_dir)
    work, data = harness.make_workspace(args.dir, "ferrow-outage-")
    harness.make_key_file(work / "cloud-keys.json")
    shutil.copy(work / "cloud-keys.json", data / "cloud-keys.json")
    rows, notes, lost_any = [], [], False
    cloud = gateway = senders = sampler = None
    try:
        template = Template(work)
        cloud = Cloud(cloud_sim, work)
        port = harness.free_port()
        gateway = harness.Gateway(ferrow, data, cloud.port, work / "console.log")
        write_config(data, port, cloud.port)
        gateway.register()
        offset = console_size(gateway)
        gateway.start()
        first_start = wait_for_record(gateway, offset, ACCEPTING, 600)
        status, out = harness.echoscu(port, CALLING, CALLED, attempts=120)
        if status != 0:
            raise Failure(f"echoscu failed:\n{out}")
        sampler = Sampler(gateway, data).start()
        time.sleep(3)
        idle = [s for s in sampler.of("start") if s["rss"] is not None]

        # ---- the outage
        outage_s = args.outage_minutes * 60
        say(f"cloud down for {outage_s:.0f} s; {args.senders} senders of {args.batch} instances a run")
        outage_offset = console_size(gateway)
        cloud.down()
        sampler.phase = "outage"
        tally = Tally()
        outage_began = time.monotonic()
        senders = Senders(template, work / "send", port, args.senders, args.batch, tally).start()
        next_report = outage_began + 30
        while time.monotonic() - outage_began < outage_s:
            time.sleep(0.5)
            if not gateway.running():
                raise Failure(f"FerrowService ended with status {gateway.proc.returncode} during the outage")
            if time.monotonic() >= next_report:
                s = sampler.samples[-1]
                say(f"  {time.monotonic() - outage_began:4.0f} s: {len(tally.stored)} stored, {tally.failures} "
                    f"refused; RSS {mb(s['rss'])}, {s['threads']} threads, {s['fds']} fds, disk {mb(s['disk'])}, "
                    f"incoming {s['incoming']}, processed {s['processed']}")
                next_report += 30
        senders.stop(wait=False)
        senders.join(900)
        outage_end = time.monotonic()
        outage = sampler.of("outage")
        stored_outage = dict(tally.stored)
        rate_in = len(stored_outage) / max(1e-9, outage_end - outage_began)

        # ---- the drain
        sampler.phase = "drain"
        cloud_back = time.monotonic()
        cloud.start()
        say(f"cloud up again; {len(stored_outage)} instances to drain")
        rates, waited = cloud.wait_for(set(stored_outage), args.drain_timeout)
        arrived_times = sorted(cloud.arrived[u] for u in stored_outage if u in cloud.arrived)
        missing = [u for u in stored_outage if u not in cloud.arrived]
        drain = sampler.of("drain")
        first_up = (arrived_times[0] - cloud_back) if arrived_times else None
        # Arrivals are seen once a second: the span counts the last second whole.
        drain_span = (arrived_times[-1] - arrived_times[0] + 1) if arrived_times else None
        busy = rates[next((i for i, n in enumerate(rates) if n), len(rates)):]
        span = min(10, len(busy))
        window = [sum(busy[i:i + span]) / span for i in range(len(busy) - span + 1)] if busy else []

        def cell(v, fmt="{:.1f}"):
            return "-" if v is None else fmt.format(v)

        rows += [
            ("outage", "cloud down", f"{outage_s:.0f} s"),
            ("outage", "senders (storescu in parallel), instance size",
             f"{args.senders}, {len(template.data) / 1024:.1f} KB"),
            ("outage", "instances stored (Success/Warning) during the outage", str(len(stored_outage))),
            ("outage", "ingest rate during the outage", f"{rate_in:.0f} /s"),
            ("outage", "Failure-class answers (sent again)", str(tally.failures)),
            ("outage", "first Failure-class answer",
             "none" if tally.first_failure is None else
             f"{tally.first_failure[0] - outage_began:.0f} s into the outage: {tally.first_failure[1]}"),
            ("outage", "sent without an answer", str(tally.no_answer)),
            ("outage", "status texts", "; ".join(f"{k} x{v}" for k, v in sorted(tally.statuses.items()))),
            ("outage", "RSS idle -> peak -> at the end",
             f"{mb(peak(idle, 'rss'))} -> {mb(peak(outage, 'rss'))} -> {mb(last(outage, 'rss'))}"),
            ("outage", "threads idle -> peak -> at the end",
             f"{peak(idle, 'threads')} -> {peak(outage, 'threads')} -> {last(outage, 'threads')}"),
            ("outage", "open descriptors idle -> peak -> at the end",
             f"{peak(idle, 'fds')} -> {peak(outage, 'fds')} -> {last(outage, 'fds')}"),
            ("outage", "data folder disk use idle -> peak",
             f"{mb(peak(idle, 'disk'))} -> {mb(peak(outage, 'disk'))}"),
            ("outage", "files in incoming / processed at the end",
             f"{last(outage, 'incoming')} / {last(outage, 'processed')}"),
            ("drain", "first upload after the cloud came back", cell(first_up, "{:.1f} s")),
            ("drain", "all arrived after the cloud came back",
             f"{waited:.1f} s" if not missing else f"NOT ALL within {waited:.0f} s"),
            ("drain", "drain rate (first to last upload)",
             cell(len(arrived_times) / drain_span if drain_span else None, "{:.0f} /s")),
            ("drain", "peak upload rate over 10 s", f"{max(window):.0f} /s" if window else "-"),
            ("drain", "uploads / repeats / uploads refused by the cloud",
             f"{cloud.uploads} / {cloud.uploads - len(cloud.arrived)} / {cloud.refused}"),
            ("drain", "instances stored but not at the cloud (LOST)", str(len(missing))),
            ("drain", "RSS peak -> at the end", f"{mb(peak(drain, 'rss'))} -> {mb(last(drain, 'rss'))}"),
            ("drain", "threads peak -> at the end", f"{peak(drain, 'threads')} -> {last(drain, 'threads')}"),
            ("drain", "descriptors peak -> at the end", f"{peak(drain, 'fds')} -> {last(drain, 'fds')}"),
            ("drain", "data folder disk use at the end", mb(last(drain, 'disk'))),
        ]
        attempts = failed_attempts(gateway, outage_offset)
        if first_up is not None and attempts:
            notes.append(f"uploads began {first_up:.0f} s after the cloud came back: the upload stage's workers were "
                         f"waiting out their retry back-off (the last failed upload attempt before that was number "
                         f"{attempts[-1]}; attempts at most {max(attempts)})")
        if missing:
            lost_any = True
            notes.append(f"LOST: {len(missing)} instances answered Success/Warning never reached the cloud, "
                         f"e.g. {', '.join(sorted(missing)[:3])}")
        notes += growth_notes(outage, stored_outage, args.senders)

        # ---- the restarts
        rows.append(("start", "first start to \"%s\" (empty pipeline)" % ACCEPTING, cell(first_start, "{:.2f} s")))
        for count in args.restart_files:
            sampler.phase = f"restart-{count}"
            say(f"restart with {count} files left: cloud down, sending them")
            cloud.down()
            tally = Tally()
            began = time.monotonic()
            senders = Senders(template, work / "send", port, args.senders, args.batch, tally, total=count).start()
            senders.join(3600)
            send_s = time.monotonic() - began
            uids = set(tally.stored)
            time.sleep(2)
            scp = data / "scp"
            left = (count_files(scp / "incoming"), count_files(scp / "processed"))
            began = time.monotonic()
            status = gateway.stop(timeout=600)
            stop_s = time.monotonic() - began
            offset = console_size(gateway)
            began = time.monotonic()
            gateway.start()
            probe = EchoProbe(port, delay=5, timeout=30)
            accept_s = wait_for_record(gateway, offset, ACCEPTING, args.accept_timeout)
            probe.join()
            after = time.monotonic() - began
            timed_out = "Timed out waiting for left-over file scans" in \
                gateway.console_log.read_bytes()[offset:].decode(errors="replace")
            cloud_back = time.monotonic()
            cloud.start()
            _, waited = cloud.wait_for(uids, args.drain_timeout)
            missing = [u for u in uids if u not in cloud.arrived]
            label = f"restart {count}"
            rows += [
                (label, "stored with the cloud down (storescu time)", f"{len(uids)} ({send_s:.0f} s)"),
                (label, "left in incoming / processed at the stop", f"{left[0]} / {left[1]}"),
                (label, "SIGTERM to exit (status)", f"{stop_s:.1f} s ({status})"),
                (label, "a C-ECHO 5 s after the start (30 s association timeout)", probe.result),
                (label, f"start to \"{ACCEPTING}\"",
                 (f"{accept_s:.2f} s" if accept_s is not None else f"not within {after:.0f} s")
                 + (" (after the scan wait timed out)" if timed_out else "")),
                (label, "cloud up to all arrived",
                 f"{waited:.1f} s ({len(uids) / waited:.0f} /s)" if not missing else f"NOT ALL within {waited:.0f} s"),
                (label, "stored but not at the cloud (LOST)", str(len(missing))),
            ]
            if timed_out:
                notes.append(f"restart {count}: the start-up scan did not finish with the cloud down ({left[1]} "
                             "left-over files in processed, more than the upload stage takes without waiting for "
                             "room that only uploads make); the listener accepted associations only when its scan "
                             "wait (associations.max_scan_wait) ran out")
            if missing:
                lost_any = True
                notes.append(f"LOST after the restart with {count}: {len(missing)} instances, e.g. "
                             f"{', '.join(sorted(missing)[:3])}")

        sampler.phase = "end"
        time.sleep(2)
        status = gateway.stop(timeout=600)
        rows.append(("end", "final stop (exit status)", str(status)))
        rows.append(("end", "peak RSS / threads / descriptors over the whole run",
                     f"{mb(peak(sampler.samples, 'rss'))} / {peak(sampler.samples, 'threads')} / "
                     f"{peak(sampler.samples, 'fds')}"))
        reports = harness.sanitizer_reports(gateway.log_text())
        if reports:
            notes.append("sanitizer reports: " + "; ".join(reports[:3]))
        print_table(args, data, rows, notes)
        return 1 if lost_any else 0
    finally:
        if senders:
            senders.stop(wait=False)
        if sampler:
            sampler.stop()
        if gateway and gateway.running():
            gateway.kill9()
        if cloud and cloud.sim:
            cloud.sim.stop()
        if not args.dir and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        elif args.keep or args.dir:
            say(f"work folder kept: {work}")


def growth_notes(outage, stored, senders):
    """Whether memory, threads, descriptors or disk still grew in the second
    half of the outage, per minute and per instance stored meanwhile (what the
    backlog costs), or stayed flat. Each sender's association holds a thread
    and a descriptor or two, which come and go: they are not growth."""
    notes = []
    half = outage[len(outage) // 2:]
    if len(half) < 5:
        return ["the outage was too short to judge growth"]
    t0, t1 = half[0]["t"], half[-1]["t"]
    held = sum(1 for t in stored.values() if t0 <= t <= t1)
    minutes = (t1 - t0) / 60
    for key, label, scale, unit, noise in (("rss", "resident memory", 1 / 1024, "MB", 4 * 1024),
                                           ("threads", "threads", 1, "", senders + 2),
                                           ("fds", "open descriptors", 1, "", 2 * senders + 4),
                                           ("disk", "disk use", 1 / 1024, "MB", 1024)):
        slope = slope_per_minute(half, key)
        first, final = half[0][key], half[-1][key]
        if first is None or final is None:
            continue
        span = f"{first * scale:.0f} -> {final * scale:.0f}{' ' + unit if unit else ''}"
        if slope * minutes > noise:
            per = ""
            if held:
                each = slope * minutes / held
                per = f", {each:.2f} KB per instance stored meanwhile" if unit else f", {each:.4f} per instance"
            notes.append(f"{label} STILL GREW in the second half of the outage: {slope * scale:+.1f}{' ' + unit if unit else ''}"
                         f"/min{per} ({span}, {held} instances stored meanwhile)")
        else:
            notes.append(f"{label}: flat in the second half of the outage ({span}, {held} instances stored meanwhile)")
    return notes


def print_table(args, data, rows, notes):
    cores, allowed, model = machine()
    print()
    print(f"machine: {cores} cores (nproc --all; this run on {allowed} of them), {model}")
    print(f"data folder: {disk_of(data)}")
    print(f"gateway: FerrowService as shipped (configuration defaults but ports), {args.bin_dir}")
    print()
    width = max(len(r[1]) for r in rows)
    print(f"{'phase':<14} {'figure':<{width}}  value")
    print(f"{'-' * 14} {'-' * width}  {'-' * 30}")
    for phase, name, value in rows:
        print(f"{phase:<14} {name:<{width}}  {value}")
    print()
    for note in notes:
        print(f"note: {note}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir", help="folder with FerrowService and cloud-sim")
    parser.add_argument("--outage-minutes", type=float, default=3.0)
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--batch", type=int, default=50, help="instances per storescu run")
    parser.add_argument("--restart-files", default="1000,10000",
                        help="files left in the pipeline for each restart, comma-separated")
    parser.add_argument("--drain-timeout", type=float, default=900, help="seconds to wait for a drain")
    parser.add_argument("--accept-timeout", type=float, default=420,
                        help="seconds to wait for the listener to accept after a restart")
    parser.add_argument("--quick", action="store_true", help="a smoke run of about a minute")
    parser.add_argument("--dir", help="the work folder (made afresh); default: a temporary one, removed")
    parser.add_argument("--keep", action="store_true", help="keep the temporary work folder")
    args = parser.parse_args()
    if args.quick:
        args.outage_minutes = min(args.outage_minutes, 0.5)
        args.senders = min(args.senders, 2)
        args.restart_files = "200"
        args.drain_timeout = min(args.drain_timeout, 300)
    args.restart_files = [int(n) for n in args.restart_files.split(",") if n.strip()]
    try:
        return run(args)
    except Failure as e:
        print(f"outage-drain: FAILED: {e}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
