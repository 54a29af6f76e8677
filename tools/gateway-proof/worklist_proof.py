#!/usr/bin/python3
"""The worklist from outside: FerrowService against the simulated cloud, queried
by DCMTK's findscu (and, with --orthanc, by Orthanc's find-worklist REST route,
Orthanc acting as a second SCU). Exits 0 when every check passed, 77 when a
needed tool or the corpus is missing (a skip under CTest).

    worklist_proof.py BUILD_DIR [--orthanc] [--corpus-script PATH] [--dir DIR]

Checks: the request line the cloud records for the modality's query; one Pending
response per cloud item, each with Specific Character Set "ISO_IR 192", the
private block only where the item holds its members; the worklist queries of the
shared corpus (make-corpus.sh, worklist/*.dcm; skipped with a message when the
script is absent), each answered with every item and sent as one encoded line;
hostile values that arrive percent-encoded without an extra field; and, with
--orthanc, the same answers for Orthanc's query as for findscu's. Orthanc
listens on every interface: run that mode inside tools/netns/in-netns.sh.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Failure  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
DEFAULT_CORPUS_SCRIPT = REPO.parent / "shared" / "testdata" / "make-corpus.sh"
SKIP = 77

ITEMS = [
    {"patient_name": "DOE^JANE", "patient_id": "P1", "accession_number": "A1", "modality": "US",
     "scheduled_station_ae_title": "US01", "scheduled_procedure_start_date": "20240101",
     "ge_patient_email": "jane@example.org", "ge_sonographer_email": "sono@example.org"},
    {"patient_name": "DOE^JOHN", "patient_id": "P2", "accession_number": "A2", "series_number": 5,
     "modality": "US"},
    {"patient_name": "ROE^RICHARD", "patient_id": "P3", "accession_number": "A3"},
]

MODALITY_KEYS = ["-k", "PatientName=DOE^JANE", "-k", "PatientID",
                 "-k", "ScheduledProcedureStepSequence[0].Modality=US",
                 "-k", "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=US01",
                 "-k", "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20240101"]

# What the cloud receives for each worklist query of the corpus (the Latin-1 name
# as UTF-8, or unchanged where iconv cannot convert it).
CORPUS_LINES = {
    "mwl_query_name_and_step.dcm": r"calling_aetitle=CORPUS&called_aetitle=GATEWAY&name=DOE%20J%20&aetitle=CTSCANNER01"
                                   r"&modality=CT&start=20240102000000&end=20240103235959&now=[0-9]{14}",
    "mwl_query_patient_id_only.dcm": r"calling_aetitle=CORPUS&called_aetitle=GATEWAY&patientid=PATCT001",
    "mwl_query_latin1_name_date_time.dcm": r"calling_aetitle=CORPUS&called_aetitle=GATEWAY"
                                           r"&name=(M%C3%9CLLER%20J%C3%96RG|M%DCLLER%20J%D6RG)&modality=MR"
                                           r"&start=20240102080000&end=20240102120000&now=[0-9]{14}",
}

MODALITY_LINE = (r"calling_aetitle=US01&called_aetitle=GATEWAY&name=DOE%20JANE&aetitle=US01&modality=US"
                 r"&start=20240101000000&end=20240101235959&now=[0-9]{14}")


def say(text):
    print(f"worklist: {text}", flush=True)


def findscu(port, out_dir, args, calling="US01", files=()):
    """findscu -W with the response files written into `out_dir` (made afresh),
    querying with `args` and the identifiers in `files`; returns (status,
    output, [response files])."""
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    done = subprocess.run(["findscu", "-W", "-v", "-X", "-to", "60", "-aet", calling, "-aec", "GATEWAY"] + args
                          + ["127.0.0.1", str(port)] + [str(f) for f in files], cwd=out_dir, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=300)
    return done.returncode, done.stdout.decode(errors="replace"), sorted(out_dir.glob("rsp*.dcm"))


def dcmdump(path):
    return subprocess.run(["dcmdump", "+L", str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60).stdout.decode(errors="replace")


def worklist_lines(sim, clear=True):
    """The query field of each worklist request line the cloud received."""
    lines = [r["line"] for r in sim.received(clear=clear) if r["verb"] == "worklist"]
    return [line.split("|")[3] if line.count("|") >= 4 else line for line in lines]


def answers_of(files):
    """(PatientName, PatientID, AccessionNumber) of each response file, in order."""
    out = []
    for path in files:
        text = dcmdump(path)
        values = []
        for tag in ("0010,0010", "0010,0020", "0008,0050"):
            m = re.search(r"\(" + tag + r"\) \w\w \[([^\]]*)\]", text)
            values.append(m.group(1) if m else "")
        out.append(tuple(values))
    return out


def check(condition, text):
    if not condition:
        raise Failure(text)


def check_modality_query(sim, port, work):
    status, output, files = findscu(port, work / "out-modality", MODALITY_KEYS)
    check(status == 0, f"findscu failed (status {status}):\n{output}")
    lines = worklist_lines(sim)
    check(len(lines) == 1 and re.fullmatch(MODALITY_LINE, lines[0]), f"the cloud received {lines}")
    check(len(files) == len(ITEMS), f"{len(files)} Pending responses for {len(ITEMS)} items:\n{output}")
    dumps = [dcmdump(f) for f in files]
    for text in dumps:
        check("(0008,0005) CS [ISO_IR 192]" in text, f"a response without ISO_IR 192:\n{text}")
    # Over implicit VR the private elements show as "??" with their bytes in hex.
    check("(6301,0010) LO [KRETZ_PRIVATE]" in dumps[0] and "(6301,1010)" in dumps[0] and "(6301,1013)" in dumps[0],
          f"the first response lacks its private block:\n{dumps[0]}")
    check("(6301," not in dumps[1] and "(6301," not in dumps[2], "a private block without private members")
    check("(0040,0100) SQ" in dumps[0] and "(0040,0100) SQ" in dumps[1] and "(0040,0100)" not in dumps[2],
          "the step sequence where the item has none of its keys, or missing where it has")
    say(f"findscu: {len(files)} responses, the cloud received {lines[0]}")
    return answers_of(files)


def check_failure_goes_on(sim, port, work):
    """A reply without "worklist_response": 0xC000, and the next query on the
    same association is answered."""
    query = work / "q.dump"
    query.write_text("(0010,0010) PN [DOE]\n")
    subprocess.run(["dump2dcm", "-q", str(query), str(work / "q.dcm")], check=True)
    sim.control({"cmd": "fault", "verb": "worklist", "body": "{}", "count": 1})
    status, output, files = findscu(port, work / "out-fail", [], files=[work / "q.dcm", work / "q.dcm"])
    check("Failed: UnableToProcess" in output, f"no failure response for a reply without items:\n{output}")
    check(len(files) == len(ITEMS), f"the second query on the association was not answered:\n{output}")
    check(len(worklist_lines(sim)) == 2, "the second query did not reach the cloud")
    say("a reply without items answered 0xC000; the association went on")


def check_hostile(sim, port, work):
    hostile = ["O'BRIEN\"&x=1", "A|~~", "100%", "X" * 1000, "M\u00dcLLER"]
    for value in hostile:
        status, output, _ = findscu(port, work / "out-hostile",
                                    ["-k", "SpecificCharacterSet=ISO_IR 192", "-k", f"PatientID={value}"])
        check(status == 0, f"findscu failed for {value[:40]!r}:\n{output}")
        lines = worklist_lines(sim)
        check(len(lines) == 1, f"{len(lines)} request lines for {value[:40]!r}")
        fields = lines[0].split("&")
        check([f.split("=")[0] for f in fields] == ["calling_aetitle", "called_aetitle", "patientid"],
              f"the fields for {value[:40]!r}: {lines[0][:200]}")
        check(re.fullmatch(r"[A-Za-z0-9._~%&=-]*", lines[0]) is not None, f"an unencoded byte in {lines[0][:200]}")
        decoded = urllib.request.unquote(fields[2].split("=", 1)[1])
        check(decoded == value, f"{value[:40]!r} arrived as {decoded[:40]!r}")
    say(f"{len(hostile)} hostile values arrived percent-encoded in one field each")


def check_corpus(sim, port, work, script):
    if not script.is_file():
        say(f"SKIP corpus queries: no corpus script at {script}")
        return
    corpus = work / "corpus"
    made = subprocess.run(["bash", str(script), str(corpus)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=1200)
    check(made.returncode == 0, f"make-corpus.sh failed:\n{made.stdout.decode(errors='replace')[-3000:]}")
    queries = sorted((corpus / "worklist").glob("*.dcm"))
    check(queries, "the corpus holds no worklist queries")
    for query in queries:
        status, output, files = findscu(port, work / "out-corpus", [], calling="CORPUS", files=[query])
        check(status == 0, f"findscu {query.name} failed:\n{output}")
        check(len(files) == len(ITEMS), f"{query.name}: {len(files)} responses for {len(ITEMS)} items")
        lines = worklist_lines(sim)
        expected = CORPUS_LINES.get(query.name, r"calling_aetitle=CORPUS&called_aetitle=GATEWAY(&.*)?")
        check(len(lines) == 1 and re.fullmatch(expected, lines[0]) is not None,
              f"{query.name}: the cloud received {lines}")
        say(f"corpus {query.name}: {len(files)} responses, line {lines[0]}")


def orthanc_find(port, orthanc_dir, gateway_port, query):
    """Orthanc, started once per call, queries the gateway through its REST route."""
    http_port, dicom_port = harness.free_port(), harness.free_port()
    config = {"Name": "worklist-proof", "StorageDirectory": str(orthanc_dir / "db"),
              "IndexDirectory": str(orthanc_dir / "db"), "HttpPort": http_port, "DicomPort": dicom_port,
              "DicomAet": "ORTHANC", "RemoteAccessAllowed": False, "AuthenticationEnabled": False,
              "DicomModalities": {"gateway": ["GATEWAY", "127.0.0.1", gateway_port]}, "Plugins": []}
    orthanc_dir.mkdir(parents=True, exist_ok=True)
    (orthanc_dir / "orthanc.json").write_text(json.dumps(config))
    log = open(orthanc_dir / "orthanc.log", "ab")
    proc = subprocess.Popen(["Orthanc", str(orthanc_dir / "orthanc.json")], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        base = f"http://127.0.0.1:{http_port}"
        for _ in range(240):
            try:
                urllib.request.urlopen(base + "/system", timeout=5).read()
                break
            except OSError:
                time.sleep(0.25)
        else:
            raise Failure(f"Orthanc did not answer on {base}; see {orthanc_dir / 'orthanc.log'}")
        request = urllib.request.Request(base + "/modalities/gateway/find-worklist", data=json.dumps(query).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        return json.loads(urllib.request.urlopen(request, timeout=300).read())
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def check_orthanc(sim, port, work, findscu_answers):
    if shutil.which("Orthanc") is None:
        raise Failure("Orthanc is not installed (scripts/setup installs it)")
    query = {"PatientName": "DOE^JANE", "PatientID": "",
             "ScheduledProcedureStepSequence": [{"Modality": "US", "ScheduledStationAETitle": "US01",
                                                 "ScheduledProcedureStepStartDate": "20240101"}]}
    answers = orthanc_find(port, work / "orthanc", port, query)
    lines = worklist_lines(sim)
    check(len(lines) == 1, f"Orthanc's query reached the cloud as {lines}")
    expected = MODALITY_LINE.replace("calling_aetitle=US01", "calling_aetitle=ORTHANC")
    check(re.fullmatch(expected, lines[0]) is not None, f"Orthanc's query reached the cloud as {lines[0]}")
    got = [(a.get("PatientName", ""), a.get("PatientID", ""), a.get("AccessionNumber", "")) for a in answers]
    check(got == findscu_answers, f"Orthanc's answers {got} differ from findscu's {findscu_answers}")
    say(f"Orthanc: {len(answers)} answers, the same as findscu's")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--orthanc", action="store_true")
    parser.add_argument("--corpus-script", default=os.environ.get("FERROW_CORPUS_SCRIPT", str(DEFAULT_CORPUS_SCRIPT)))
    parser.add_argument("--dir")
    args = parser.parse_args()
    for tool in ("findscu", "dcmdump", "dump2dcm", "echoscu"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed", file=sys.stderr)
            return SKIP
    try:
        ferrow, cloud_sim = harness.find_binaries(args.build)
        work, data = harness.make_workspace(args.dir, "ferrow-worklist-")
        harness.make_key_file(work / "cloud-keys.json")
        shutil.copy(work / "cloud-keys.json", data / "cloud-keys.json")
        sim = harness.CloudSim(cloud_sim, work / "ca", work / "cloud-keys.json", work / "cloud-sim.log")
        gateway = None
        try:
            port = harness.free_port()
            gateway = harness.Gateway(ferrow, data, sim.port, work / "console.log")
            gateway.write_config(port)
            gateway.register()
            gateway.start()
            status, output = harness.echoscu(port, "US01", "GATEWAY", attempts=120)
            check(status == 0, f"echoscu to the gateway failed:\n{output}")
            for item in ITEMS:
                sim.control({"cmd": "push", "queue": "worklist", "item": item})
            sim.received(clear=True)

            answers = check_modality_query(sim, port, work)
            if args.orthanc:
                check_orthanc(sim, port, work, answers)
            else:
                check_failure_goes_on(sim, port, work)
                check_hostile(sim, port, work)
                check_corpus(sim, port, work, Path(args.corpus_script))
            check(gateway.running(), "FerrowService ended during the checks")
            if not args.orthanc:
                # The cloud out of reach: a failure response, and the listener goes on.
                sim.stop()
                status, output, files = findscu(port, work / "out-down", ["-k", "PatientName=DOE"])
                check("Failed: UnableToProcess" in output and not files,
                      f"no failure response while the cloud is down:\n{output}")
                status, output = harness.echoscu(port, "US01", "GATEWAY")
                check(gateway.running(), "FerrowService ended when the cloud was down")
                say("the cloud down: 0xC000, and the listener goes on")
        finally:
            if gateway is not None:
                gateway.stop()
                reports = harness.sanitizer_reports(gateway.log_text())
                if reports:
                    raise Failure("sanitizer reports in the gateway's output:\n" + "\n".join(reports[:20]))
            sim.stop()
        say("all checks passed")
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)
        return 0
    except Failure as e:
        print(f"worklist: FAILED: {e}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
