#!/usr/bin/python3
"""The end-to-end suite: one FerrowService with all eight services against the
simulated cloud and real peers (DCMTK's tools, Orthanc, python-hl7's MLLP
tools, ffprobe), the corpus of ../shared/testdata/make-corpus.sh through every
path, its invalid and hostile inputs among them.

    suite.py BUILD_DIR --results DIR [--dir WORK] [--corpus DIR] [--only GROUP,...]
    suite.py --report GROUP --results DIR

The first form runs every scenario group side by side against one gateway
(phase 1), stops it, starts it again with the options that phase 2 needs (a
second routing destination, the other downlink mode) and runs phase 2; after
each stop it checks that the stop was clean. It writes one result per group
into the results folder and exits 0 unless the suite itself could not run (1)
or was skipped (77: not inside a network namespace, where storescp and Orthanc
may listen on every interface; run it through tools/netns/in-netns.sh). The
second form prints one group's result and exits 0 (passed), 1 (failed) or 77
(skipped), so that CTest names the group that failed.

Where ../shared/testdata is absent, the parts that need the corpus are skipped
with a message; the rest still runs.
"""

import argparse
import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "scenarios"))
import harness  # noqa: E402
from harness import Failure  # noqa: E402
from base import Context, Skip  # noqa: E402

# Imported here, on the main thread: a first import of pydicom from two scenario
# threads at once can fail half-way.
try:
    import pydicom  # noqa: E402,F401
except ImportError:
    pass

SKIP = 77
DEFAULT_CORPUS_SCRIPT = harness.REPO.parent / "shared" / "testdata" / "make-corpus.sh"

# Scenario modules, each defining `Scenario`; the order is that of the report.
MODULES = ["dicom_store", "worklist", "external_routing", "downlink", "dicom_folder", "hl7_mllp_in",
           "hl7_folder_in", "hl7_out"]
# The groups the suite itself checks.
CORE_GROUPS = ["clean-stop", "secrets"]
PHASE_TIMEOUT = 600


def group_names():
    return [importlib.import_module(m).Scenario.name for m in MODULES] + CORE_GROUPS


def write_result(results, name, status, lines, error=""):
    data = {"group": name, "status": status, "error": error, "lines": lines}
    tmp = results / f".{name}.json.tmp"
    tmp.write_text(json.dumps(data, indent=1) + "\n")
    tmp.rename(results / f"{name}.json")


def report(group, results):
    results = Path(results)
    path = results / f"{group}.json"
    if group not in group_names():
        print(f"unknown group {group}; the groups: {', '.join(group_names())}")
        return 1
    if not path.exists():
        skipped = results / "SKIPPED"
        if skipped.exists():
            print(f"SKIP: the suite did not run: {skipped.read_text().strip()}")
            return SKIP
        print(f"no result for {group} in {results}: the suite's run (gateway-suite.run) did not finish")
        return 1
    data = json.loads(path.read_text())
    print("\n".join(data["lines"]))
    if data["status"] == "failed":
        print(f"FAILED: {data['error']}")
        return 1
    if data["status"] == "skipped":
        print(f"SKIP: {data['error']}")
        return SKIP
    print("passed")
    return 0


def make_corpus(work, corpus_arg):
    if corpus_arg:
        return Path(corpus_arg).resolve(), ""
    script = Path(os.environ.get("FERROW_CORPUS_SCRIPT", str(DEFAULT_CORPUS_SCRIPT)))
    if not script.is_file():
        return None, f"{script} is absent"
    corpus = work / "corpus"
    made = subprocess.run(["bash", str(script), str(corpus)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=600)
    if made.returncode != 0:
        return None, "make-corpus.sh failed:\n" + made.stdout.decode(errors="replace")[-2000:]
    return corpus, ""


def deep_merge(into, more):
    for key, value in more.items():
        if isinstance(value, dict) and isinstance(into.get(key), dict):
            deep_merge(into[key], value)
        else:
            into[key] = value


class Suite:
    def __init__(self, args):
        self.args = args
        self.results = Path(args.results).resolve()
        self.scenarios = []
        self.failed = {}  # group -> error text
        self.skipped = {}
        self.core_lines = {g: [] for g in CORE_GROUPS}
        self.stop_statuses = []

    def say(self, group, text):
        self.core_lines[group].append(f"{time.strftime('%H:%M:%S')} {text}")
        print(f"[{group}] {text}", flush=True)

    def setup(self):
        ferrow, cloud_sim = harness.find_binaries(self.args.build)
        work, data = harness.make_workspace(self.args.dir, "ferrow-suite-")
        corpus, note = make_corpus(work, self.args.corpus)
        ctx = Context(self.args.build, work, corpus, note)
        self.ctx = ctx
        print(f"work folder: {work}; corpus: {corpus or note}", flush=True)
        self.des_key, self.psk_secret = harness.make_key_file(work / "cloud-keys.json")
        shutil.copy(work / "cloud-keys.json", data / "cloud-keys.json")
        ctx.bodies.mkdir(mode=0o700)
        ctx.sim = harness.CloudSim(cloud_sim, work / "ca", work / "cloud-keys.json", work / "cloud-sim.log")
        ctx.sim.control({"cmd": "keep_bodies", "dir": str(ctx.bodies)})
        ctx.gateway = harness.Gateway(ferrow, data, ctx.sim.port, work / "console.log")
        if shutil.which("Orthanc"):
            ctx.orthanc = harness_orthanc(ctx)
        only = set(self.args.only.split(",")) if self.args.only else None
        for module in MODULES:
            scenario = importlib.import_module(module).Scenario()
            if only is not None and scenario.name not in only:
                continue
            self.scenarios.append(scenario)

        config = {"meta": {"version": 2}, "net": {"host": "127.0.0.1", "port": ctx.sim.port},
                  "log": {"level": self.args.log_level}, "dicom": {"processing_mode": "optimize"},
                  "services": {"dicom-scp": {"port": ctx.dicom_port}}}
        for scenario in list(self.scenarios):
            try:
                deep_merge(config["services"], scenario.configure(ctx) or {})
            except Skip as e:
                self.skip(scenario, str(e))
            except Exception as e:  # noqa: BLE001 - a scenario's own fault fails only its group
                self.fail(scenario, e)
        self.config = config
        harness.write_private(data / "config.json", json.dumps(config, indent=4) + "\n")
        ctx.gateway.register()
        self.watch = harness.SecretWatch({"PSK secret": self.psk_secret, "DES key": self.des_key}, ctx.gateway)
        for token in {r.get("token") for r in ctx.records() if len(r.get("token") or "") >= 16}:
            self.watch.add("device token", token)
        if "device token" not in self.watch.secrets:
            raise Failure("the device token was not seen at the cloud during the registration")

    def skip(self, scenario, why):
        self.skipped[scenario.name] = why
        scenario.say(f"SKIPPED: {why}")
        if scenario in self.scenarios:
            self.scenarios.remove(scenario)
        write_result(self.results, scenario.name, "skipped", scenario.lines, why)

    def fail(self, scenario, error):
        text = str(error) if isinstance(error, Failure) else "".join(traceback.format_exception(error))
        scenario.say(f"FAILED: {text}")
        self.failed[scenario.name] = text
        if scenario in self.scenarios:
            self.scenarios.remove(scenario)
        write_result(self.results, scenario.name, "failed", scenario.lines, text)

    def start_gateway(self, extra):
        ctx = self.ctx
        ctx.gateway.extra = list(extra)
        ctx.gateway.start()
        status, output = harness.echoscu(ctx.dicom_port, "SUITE", ctx.dicom_ae, attempts=240)
        if status != 0:
            raise Failure(f"the gateway did not answer C-ECHO after its start:\n{output[-2000:]}")

    def run_phase(self, phase):
        ctx = self.ctx
        ctx.phase = phase
        threads = {}
        errors = {}

        def body(scenario):
            try:
                scenario.run(ctx, phase)
            except Skip as e:
                errors[scenario] = ("skip", str(e))
            except BaseException as e:  # noqa: BLE001
                errors[scenario] = ("fail", e)

        for scenario in self.scenarios:
            threads[scenario] = threading.Thread(target=body, args=(scenario,), name=scenario.name, daemon=True)
            threads[scenario].start()
        deadline = time.monotonic() + PHASE_TIMEOUT
        for scenario, thread in threads.items():
            thread.join(max(0.0, deadline - time.monotonic()))
        for scenario, thread in threads.items():
            if thread.is_alive():
                self.fail(scenario, Failure(f"phase {phase} did not end within {PHASE_TIMEOUT} s"))
            elif scenario in errors:
                kind, error = errors[scenario]
                if kind == "skip":
                    self.skip(scenario, error)
                else:
                    self.fail(scenario, error)
        # The gateway kept serving through everything the scenarios did.
        status, output = harness.echoscu(ctx.dicom_port, "SUITE", ctx.dicom_ae, attempts=3)
        if status != 0 or not ctx.gateway.running():
            raise Failure(f"the gateway no longer answers C-ECHO after phase {phase}:\n{output[-2000:]}")

    def stop_gateway(self, phase):
        """An orderly stop: exit 0, nothing left in the private temporary folder
        or in the HL7 outbound folder's tmp/."""
        ctx = self.ctx
        began = time.monotonic()
        ctx.gateway.proc.send_signal(signal.SIGTERM)
        try:
            ctx.gateway.proc.wait(5)
        except subprocess.TimeoutExpired:
            # A stop this slow ends by the kill cord: the stacks show what held it up.
            self.say("clean-stop", f"phase {phase}: still running 5 s after SIGTERM; its threads' stacks: "
                     f"{dump_stacks(ctx.gateway.pid, ctx.work / f'stop-phase{phase}-stacks.txt')}")
        status = ctx.gateway.stop(timeout=60)
        self.say("clean-stop", f"phase {phase}: stopped with status {status} in {time.monotonic() - began:.1f} s")
        problems = []
        if status != 0:
            problems.append(f"the gateway exited with status {status} after SIGTERM in phase {phase}")
        left = leftover_files(ctx.data / "temp", folders_too=True)
        if left:
            problems.append(f"the private temporary folder holds {left[:20]} after the stop of phase {phase}")
        outbound = self.config["services"].get("hl7-outbound", {}).get("path")
        if outbound:
            tmp_left = leftover_files(Path(outbound) / "tmp")
            if tmp_left:
                problems.append(f"the HL7 outbound folder's tmp/ holds {tmp_left} after the stop of phase {phase}")
        crash = leftover_files(ctx.data / "CrashDumps")
        if crash:
            problems.append(f"crash reports in phase {phase}: {crash}")
        self.stop_problems.extend(problems)

    def main(self):
        self.stop_problems = []
        self.setup()
        ctx = self.ctx
        try:
            self.start_gateway([])
            self.watch.start()
            self.run_phase(1)
            self.stop_gateway(1)
            args = []
            for scenario in self.scenarios:
                args.extend(scenario.phase2_args(ctx))
            self.say("clean-stop", f"phase 2 starts the gateway again with {args}")
            self.start_gateway(args)
            self.run_phase(2)
            self.stop_gateway(2)
        finally:
            self.watch.stop()
            if ctx.gateway.running():
                ctx.gateway.kill9()
            for peer in ctx.peers + ([ctx.orthanc] if ctx.orthanc else []):
                peer.stop()
            ctx.sim.stop()
        for scenario in list(self.scenarios):
            try:
                scenario.after(ctx)
            except Skip as e:
                self.skip(scenario, str(e))
            except BaseException as e:  # noqa: BLE001
                self.fail(scenario, e)
        for scenario in self.scenarios:
            write_result(self.results, scenario.name, "passed", scenario.lines)

        reports = harness.sanitizer_reports(ctx.gateway.log_text())
        if reports:
            self.stop_problems.append("sanitizer reports in the gateway's output:\n" + "\n".join(reports[:20]))
        self.finish_core("clean-stop", self.stop_problems)

        hits = self.watch.files([ctx.data / "logs", ctx.data / "CrashDumps", ctx.gateway.console_log])
        seen = ", ".join(f"{name} x{count}" for name, count in sorted(self.watch.children_seen.items()))
        self.say("secrets", f"processes watched beside the gateway: {seen or 'none'}")
        if "ffmpeg" not in self.watch.children_seen:
            self.say("secrets", "note: no ffmpeg was seen while it ran (its environment was not checked)")
        self.finish_core("secrets", sorted(set(hits)))

    def finish_core(self, group, problems):
        if problems:
            write_result(self.results, group, "failed", self.core_lines[group], "\n".join(problems))
        else:
            write_result(self.results, group, "passed", self.core_lines[group])


def harness_orthanc(ctx):
    from base import Orthanc
    return Orthanc(ctx.work / "orthanc", ctx.dicom_port, ctx.dicom_ae)


def dump_stacks(pid, path):
    """Every thread's stack of process `pid` into `path` (gdb); returns the path or why not."""
    if shutil.which("gdb") is None:
        return "gdb is not installed"
    with open(path, "wb") as out:
        subprocess.run(["timeout", "60", "gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                       stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return str(path)


def leftover_files(folder, folders_too=False):
    """What a folder holds: its files (and, with `folders_too`, its folders)."""
    folder = Path(folder)
    if not folder.exists():
        return []
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if folders_too or not p.is_dir())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?")
    parser.add_argument("--results", required=True)
    parser.add_argument("--report")
    parser.add_argument("--dir")
    parser.add_argument("--corpus")
    parser.add_argument("--only", help="comma-separated groups to run (the others get no result)")
    parser.add_argument("--log-level", default="Debug")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.report:
        return report(args.report, args.results)
    if not args.build:
        parser.error("BUILD_DIR is needed to run the suite")
    results = Path(args.results)
    shutil.rmtree(results, ignore_errors=True)
    results.mkdir(parents=True)
    if os.environ.get("FERROW_IN_NETNS") != "1":
        why = ("not inside a network namespace: storescp and Orthanc listen on every interface; "
               "run it through tools/netns/in-netns.sh")
        (results / "SKIPPED").write_text(why + "\n")
        print(f"SKIP: {why}")
        return SKIP
    suite = Suite(args)
    began = time.monotonic()
    try:
        suite.main()
    except Failure as e:
        print(f"suite: FAILED: {e}", file=sys.stderr, flush=True)
        return 1
    finally:
        print(f"suite: {time.monotonic() - began:.0f} s", flush=True)
    failed = sorted(suite.failed)
    print(f"suite: groups failed: {', '.join(failed) or 'none'}; skipped: {', '.join(sorted(suite.skipped)) or 'none'}")
    if not args.keep and not args.dir and not failed:
        shutil.rmtree(suite.ctx.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
