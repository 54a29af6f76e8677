#!/usr/bin/python3
"""Worklist C-FIND of FerrowService against the simulated cloud, side by side
with DCMTK's wlmscpfs serving the same items from files. Not run by CI.

    tools/netns/in-netns.sh /usr/bin/python3 bench/worklist-bench.py BIN_DIR [--runs N]

BIN_DIR holds FerrowService and cloud-sim (a build folder, or one folder with
both). wlmscpfs listens on every interface, so the whole bench runs inside a
network namespace of its own (in-netns.sh); without wlmscpfs, only the gateway
is measured.

Figures, per item count (0, 10 and 500 items, every item answered):
  p50/p90 ms   wall time of one findscu process: association, one C-FIND with all
               its responses, release (the same measure for both servers; it
               includes findscu's own start, see "echo" for that floor).
  peak MB      the server's peak resident size (VmHWM) after the runs of 500 items,
               and its growth over the peak after the runs of 0 items.
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "gateway-proof"))
import harness  # noqa: E402

COUNTS = (0, 10, 500)


def item(i):
    return {"patient_name": f"PATIENT^NUMBER{i}", "patient_id": f"P{i:06d}", "accession_number": f"A{i:06d}",
            "patients_birth_date": "19700101", "patient_sex": "F", "study_instance_uid": f"1.2.826.0.1.3680043.2.{i}",
            "requested_procedure_description": "Abdomen ultrasound", "referring_physician": "REF^DOCTOR",
            "modality": "US", "scheduled_station_ae_title": "US01", "scheduled_procedure_start_date": "20240101",
            "scheduled_procedure_start_time": "093000", "scheduled_performing_physician_name": "SONO^GRAPHER"}


def wl_dump(i):
    it = item(i)
    return "\n".join([
        "(0008,0005) CS [ISO_IR 192]", "(0008,0050) SH [%s]" % it["accession_number"],
        "(0008,0090) PN [%s]" % it["referring_physician"],
        "(0008,1110) SQ", "(fffe,e0dd) -", "(0008,1120) SQ", "(fffe,e0dd) -", "(0010,0010) PN [%s]" % it["patient_name"],
        "(0010,0020) LO [%s]" % it["patient_id"], "(0010,0030) DA [19700101]", "(0010,0040) CS [F]",
        "(0020,000d) UI [%s]" % it["study_instance_uid"], "(0032,1060) LO [%s]" % it["requested_procedure_description"],
        "(0040,0100) SQ", "(fffe,e000) -", "(0008,0060) CS [US]", "(0040,0001) AE [US01]",
        "(0040,0002) DA [20240101]", "(0040,0003) TM [093000]", "(0040,0006) PN [SONO^GRAPHER]", "(0040,0007) LO [Abdomen]",
        "(0040,0009) SH [SPS%d]" % i, "(fffe,e00d) -", "(fffe,e0dd) -",
        "(0040,1001) SH [RP%d]" % i, ""])


FIND_KEYS = ["-k", "PatientName", "-k", "PatientID", "-k", "AccessionNumber",
             "-k", "ScheduledProcedureStepSequence[0].Modality=US",
             "-k", "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=US01",
             "-k", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101"]


def timed(cmd):
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise harness.Failure(f"{cmd[0]} failed:\n{done.stdout.decode(errors='replace')[-2000:]}")
    return elapsed * 1000, done.stdout.decode(errors="replace")


def find_ms(port, called, runs, expected):
    times = []
    for _ in range(runs):
        ms, out = timed(["findscu", "-W", "-v", "-to", "120", "-aet", "US01", "-aec", called] + FIND_KEYS
                        + ["127.0.0.1", str(port)])
        times.append(ms)
    _, out = timed(["findscu", "-W", "-v", "-to", "120", "-aet", "US01", "-aec", called] + FIND_KEYS
                   + ["127.0.0.1", str(port)])
    pending = out.count("(Pending)")
    if pending != expected:
        raise harness.Failure(f"{called}: {pending} Pending responses for {expected} items")
    times.sort()
    return statistics.median(times), times[int(0.9 * (len(times) - 1))]


def peak_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    ferrow, cloud_sim = harness.find_binaries(args.bin_dir)
    work, data = harness.make_workspace(None, "ferrow-wl-bench-")
    harness.make_key_file(work / "cloud-keys.json")
    shutil.copy(work / "cloud-keys.json", data / "cloud-keys.json")
    sim = harness.CloudSim(cloud_sim, work / "ca", work / "cloud-keys.json", work / "cloud-sim.log")
    rows = []
    gateway = peer = None
    try:
        port = harness.free_port()
        gateway = harness.Gateway(ferrow, data, sim.port, work / "console.log")
        gateway.write_config(port, level="Warn")
        gateway.register()
        gateway.start()
        status, out = harness.echoscu(port, "US01", "GATEWAY", attempts=120)
        if status != 0:
            raise harness.Failure(f"echoscu failed:\n{out}")
        echo = statistics.median(timed(["echoscu", "-aet", "US01", "-aec", "GATEWAY", "127.0.0.1", str(port)])[0]
                                 for _ in range(args.runs))

        wl_dir = work / "wl" / "WLM"
        have_peer = shutil.which("wlmscpfs") is not None
        peer_port = harness.free_port()
        peaks = {}
        for count in COUNTS:
            sim.control({"cmd": "reset"})
            for i in range(count):
                sim.control({"cmd": "push", "queue": "worklist", "item": item(i)})
            p50, p90 = find_ms(port, "GATEWAY", args.runs, count)
            peaks[("gateway", count)] = peak_mb(gateway.pid)
            row = [count, p50, p90]
            if have_peer:
                shutil.rmtree(wl_dir, ignore_errors=True)
                wl_dir.mkdir(parents=True)
                (wl_dir / "lockfile").write_text("")
                for i in range(count):
                    (wl_dir / f"{i}.dump").write_text(wl_dump(i))
                    subprocess.run(["dump2dcm", "-q", str(wl_dir / f"{i}.dump"), str(wl_dir / f"{i}.wl")], check=True)
                peer = subprocess.Popen(["wlmscpfs", "-dfp", str(work / "wl"), str(peer_port)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                harness.echoscu(peer_port, "US01", "WLM", attempts=100, pause=0.1)
                q50, q90 = find_ms(peer_port, "WLM", args.runs, count)
                peaks[("wlmscpfs", count)] = peak_mb(peer.pid)
                peer.terminate()
                peer.wait()
                peer = None
                row += [q50, q90]
            rows.append(row)
        print(f"worklist C-FIND, findscu wall time per query ({args.runs} runs; echoscu floor {echo:.1f} ms)")
        print(f"{'items':>6} {'gateway p50':>12} {'p90':>8}" + (f" {'wlmscpfs p50':>13} {'p90':>8}" if have_peer else ""))
        for row in rows:
            print(f"{row[0]:>6} {row[1]:>10.1f}ms {row[2]:>6.1f}ms" +
                  (f" {row[3]:>11.1f}ms {row[4]:>6.1f}ms" if have_peer else ""))
        print(f"gateway peak RSS after 500 items: {peaks[('gateway', 500)]:.1f} MB "
              f"(+{peaks[('gateway', 500)] - peaks[('gateway', 0)]:.1f} MB over the peak after 0 items)")
        if have_peer:
            print(f"wlmscpfs peak RSS with 500 items: {peaks[('wlmscpfs', 500)]:.1f} MB "
                  f"(+{peaks[('wlmscpfs', 500)] - peaks[('wlmscpfs', 0)]:.1f} MB over 0 items)")
        print(json.dumps({"rows": rows, "peaks": {f"{k[0]}/{k[1]}": v for k, v in peaks.items()}}))
    finally:
        if peer is not None:
            peer.terminate()
            peer.wait()
        if gateway is not None:
            gateway.stop()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except harness.Failure as e:
        print(f"worklist-bench: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
