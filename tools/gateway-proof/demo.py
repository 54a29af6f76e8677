#!/usr/bin/python3
"""The gateway's demo: a throwaway data folder registered with the simulated
cloud, FerrowService at the console, a C-ECHO, a handful of instances sent
with storescu, and what the cloud received. Exits 0 only when every
instance stored (Success or a Warning) arrived at the cloud.

    demo.py BUILD_DIR [--keep-running] [--dir DIR] [--dicom-port N] [--corpus DIR]
                      [--timeout S] [--wrong-secret]

BUILD_DIR holds FerrowService and cloud-sim (a build folder, or one folder with
both). --keep-running leaves both running after the check (Ctrl-C stops them)
so that other DICOM tools can send to the printed port (11112 unless
--dicom-port names one). --wrong-secret gives the
gateway a key file whose PSK secret the cloud does not share: the uploads fail
and the demo says so. The handful (CT, MR, CR, a colour secondary capture, an
ultrasound cine that optimize turns into a video, an encapsulated PDF) is made
afresh in the demo folder by instances.py, unless --corpus names a corpus made
by make-corpus.sh to take it from. storescu proposes uncompressed transfer
syntaxes only, so the handful is stored uncompressed.
"""

import argparse
import csv
import shutil
import signal
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no caches in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import instances as make_instances  # noqa: E402
from harness import Failure  # noqa: E402

CALLING, CALLED = "DEMO-MODALITY", "FERROW"

# With --corpus: the same handful taken from a corpus of make-corpus.sh.
CORPUS_HANDFUL = ["ct_16bit_explicit_le.dcm", "mr_16bit_explicit_le.dcm", "cr_12bit_mono2.dcm",
                  "sc_rgb_8bit_explicit_le.dcm", "us_cine_30f_rgb_explicit_le.dcm", "pdf_encapsulated.dcm"]


def say(text):
    print(f"demo: {text}", flush=True)


def from_corpus(folder):
    """The handful from a corpus folder made by make-corpus.sh: [(path, UID)]."""
    folder = Path(folder)
    manifest = folder / "MANIFEST.tsv"
    if not manifest.is_file():
        raise Failure(f"{manifest} is missing (--corpus names a folder made by make-corpus.sh)")
    uids = {}
    with open(manifest, newline="") as f:
        for row in csv.reader(f, delimiter="\t"):
            if len(row) > 3 and row[0].startswith("dicom/"):
                uids[Path(row[0]).name] = row[3]
    chosen = [(folder / "dicom" / name, uids[name]) for name in CORPUS_HANDFUL if name in uids]
    if not chosen:
        raise Failure(f"none of the demo's instances is in {folder}")
    return chosen


def wait_arrival(sim, uids, timeout):
    """Waits until every UID in `uids` arrived; returns the upload records."""
    deadline = time.monotonic() + timeout
    while True:
        records = [r for r in sim.received() if r["verb"] == "dicom"]
        arrived = {harness.upload_uid(r) for r in records if r["result"] == "ok"}
        if uids <= arrived or time.monotonic() > deadline:
            return records
        time.sleep(0.25)


def explain_missing(missing, records, gateway):
    """The message for instances that never arrived: the cloud's view of the
    failed uploads, then the gateway's own errors."""
    lines = [f"upload to the cloud failed: {len(missing)} instance(s) stored did not arrive: "
             + ", ".join(sorted(missing))]
    failed = [r for r in records if r["result"] != "ok"]
    if failed:
        errors = sorted({r.get("error", "") for r in failed})
        lines.append(f"  the cloud saw {len(failed)} failed upload(s): " + "; ".join(errors))
    log_errors = [line for line in gateway.log_text().splitlines()
                  if " Error " in line or ("uploading" in line and "failed" in line)]
    for line in log_errors[-3:]:
        lines.append("  gateway: " + line.strip()[:300])
    return "\n".join(lines)


def run(args):
    ferrow, cloud_sim = harness.find_binaries(args.build)
    demo, data = harness.make_workspace(args.dir, "ferrow-demo-")
    instances = from_corpus(args.corpus) if args.corpus else make_instances.handful(demo / "instances")
    # The cloud's copy of the device's keys; the gateway's copy is the same file
    # unless the demo is told to break it.
    des_key, psk_secret = harness.make_key_file(demo / "cloud-keys.json")
    if args.wrong_secret:
        harness.make_key_file(data / "cloud-keys.json", des_key=des_key)
    else:
        shutil.copy(demo / "cloud-keys.json", data / "cloud-keys.json")

    sim = harness.CloudSim(cloud_sim, demo / "ca", demo / "cloud-keys.json", demo / "cloud-sim.log")
    gateway = None
    watch = None
    try:
        say(f"cloud simulator on 127.0.0.1:{sim.port} (control port {sim.control_port})")
        port = args.dicom_port or (11112 if args.keep_running else harness.free_port())
        gateway = harness.Gateway(ferrow, data, sim.port, demo / "console.log")
        gateway.write_config(port)
        say("registering the device with the simulated cloud")
        gateway.register()
        watch = harness.SecretWatch({"PSK secret": psk_secret, "DES key": des_key}, gateway)
        own = harness.json.loads((data / "cloud-keys.json").read_text())["psk_secret"]
        if own != psk_secret:
            watch.add("the gateway's PSK secret", own)
        for token in {r.get("token") for r in sim.received() if len(r.get("token") or "") >= 16}:
            watch.add("device token", token)
        watch.start()
        say(f"starting FerrowService on {data} (console output: {demo / 'console.log'})")
        gateway.start()

        status, output = harness.echoscu(port, CALLING, CALLED, attempts=120)
        if status != 0:
            raise Failure(f"echoscu to 127.0.0.1:{port} failed (status {status}):\n{output}")
        say(f"echoscu 127.0.0.1:{port}: Success (answered by the cloud)")

        files = [path for path, _ in instances]
        uid_of = {str(path): uid for path, uid in instances}
        succeeded, status, output = harness.storescu(port, files, CALLING, CALLED)
        say(f"storescu sent {len(files)} instance(s), {len(succeeded)} stored (Success or a Warning)")
        if len(succeeded) != len(files):
            raise Failure(f"storescu: only {len(succeeded)} of {len(files)} stored "
                          f"(status {status}):\n{output}")
        want = {uid_of[f] for f in succeeded}
        records = wait_arrival(sim, want, args.timeout)
        ok = [r for r in records if r["result"] == "ok"]
        say("the simulated cloud received:")
        print(f"    {'SOP Instance UID':<64} {'bytes':>9}  called/calling AE")
        for r in ok:
            called, calling = harness.upload_ae_titles(r)
            print(f"    {harness.upload_uid(r):<64} {r['body_size']:>9}  {called}/{calling}")
        missing = want - {harness.upload_uid(r) for r in ok}
        if missing:
            raise Failure(explain_missing(missing, records, gateway))

        if args.keep_running:
            say(f"FerrowService takes DICOM on 127.0.0.1:{port} (AE title {CALLED}), for example:")
            print(f"    echoscu 127.0.0.1 {port}; storescu 127.0.0.1 {port} FILE.dcm", flush=True)
            say("Ctrl-C stops FerrowService and the cloud simulator")
            signal.signal(signal.SIGINT, signal.default_int_handler)
            signal.signal(signal.SIGTERM, signal.default_int_handler)
            try:
                while gateway.running():
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
            if not gateway.running() and gateway.proc.returncode != 0:
                raise Failure(f"FerrowService ended with status {gateway.proc.returncode}")
        stopped = gateway.stop()
        if stopped != 0:
            raise Failure(f"FerrowService ended with status {stopped} on SIGTERM")
        watch.stop()
        hits = watch.files([data / "logs", data / "CrashDumps", demo / "console.log"])
        if hits:
            raise Failure("a secret appeared where it must not: " + "; ".join(sorted(set(hits))))
        reports = harness.sanitizer_reports(gateway.log_text())
        if reports:
            raise Failure("sanitizer reports in the gateway's output: " + "; ".join(reports[:5]))
        seen = ", ".join(f"{name} x{count}" for name, count in sorted(watch.children_seen.items())) or "none seen"
        say(f"all {len(want)} instance(s) arrived at the cloud; none of {len(watch.secrets)} secret texts in the "
            f"logs, crash reports, command lines or environments (gateway; its children: {seen})")
        return 0
    finally:
        if watch:
            watch.stop()
        if gateway and gateway.running():
            gateway.kill9()
        sim.stop()
        if not args.dir and not args.keep:
            shutil.rmtree(demo, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="folder with FerrowService and cloud-sim")
    parser.add_argument("--keep-running", action="store_true", help="keep both running after the check")
    parser.add_argument("--dir", help="the demo folder (made afresh); default: a temporary one, removed")
    parser.add_argument("--keep", action="store_true", help="keep the temporary demo folder")
    parser.add_argument("--dicom-port", type=int, default=0,
                        help="the listener's port (default: 11112 with --keep-running, else a free one)")
    parser.add_argument("--corpus", help="take the handful from a corpus made by make-corpus.sh "
                        "(default: made afresh by instances.py)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds to wait for the uploads")
    parser.add_argument("--wrong-secret", action="store_true",
                        help="give the gateway a PSK secret the cloud does not share (the uploads must fail)")
    args = parser.parse_args()
    try:
        return run(args)
    except Failure as e:
        print(f"demo: FAILED: {e}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
