"""What the two routing groups of the end-to-end suite (external_routing.py,
downlink.py) share: the routing ids the cloud was told about (confirmed or
failed), the data set bytes of a DICOM file, the check that a routing ended
exactly as expected.

Both services confirm through the same request ("dDicom"), so each group uses
routing ids of its own number range.
"""

import time
from pathlib import Path

import instances
from base import check, wait_for


def routing_outcomes(ctx):
    """({id: count} of confirmations, {id: [reason, ...]} of failure reports),
    from the simulator's records so far."""
    confirmed, failed = {}, {}
    for r in ctx.records():
        if r["verb"] not in ("confirm_routing", "failed_routing"):
            continue
        fields = r["line"].split("|")
        if len(fields) < 4:
            continue
        if r["verb"] == "confirm_routing":
            confirmed[fields[3]] = confirmed.get(fields[3], 0) + 1
        else:
            routing_id, _, reason = fields[3].partition("-")
            failed.setdefault(routing_id, []).append(reason)
    return confirmed, failed


def push_alone(ctx, queue, item, refusal, timeout=120):
    """Pushes an item that is no routing, on its own, waits until the gateway took
    it (the queue is empty) and then for the gateway's log to name `refusal`.
    The routings pushed after it show that the service goes on. (Alone, because
    the gateway refuses a whole reply that holds one malformed routing.)"""
    wait_for(f"the {queue} queue to be empty before the malformed item",
             lambda: ctx.sim.control({"cmd": "queues"})["queues"].get(queue, 0) == 0, timeout=timeout)
    ctx.push(queue, item)
    wait_for(f"the gateway to take the malformed {queue} item",
             lambda: ctx.sim.control({"cmd": "queues"})["queues"].get(queue, 0) == 0, timeout=timeout)
    wait_for(f"the gateway's log to refuse the malformed {queue} item ({refusal!r})",
             lambda: refusal in ctx.gateway.log_text(), timeout=timeout)


def fetch_counts(ctx):
    """{uri: how many times the gateway fetched it} from the simulator's records."""
    counts = {}
    for r in ctx.records("fetch"):
        fields = r["line"].split("|")
        if len(fields) > 3:
            counts[fields[3]] = counts.get(fields[3], 0) + 1
    return counts


def check_attempts(ctx, uris, delivered, failing, max_attempts):
    """Every failing routing was fetched exactly `max_attempts` times (one fetch
    per attempt) and every delivered one at least once and at most that often;
    `uris` maps routing ids to their (unique) uris."""
    counts = fetch_counts(ctx)
    wrong = {i: counts.get(uris[i], 0) for i in failing if counts.get(uris[i], 0) != max_attempts}
    check(not wrong, f"routings reported failed after other than {max_attempts} attempts (fetches): {wrong}")
    wrong = {i: counts.get(uris[i], 0) for i in delivered if not 1 <= counts.get(uris[i], 0) <= max_attempts}
    check(not wrong, f"delivered routings fetched an unexpected number of times: {wrong}")


def wait_outcomes(ctx, scenario, delivered, failing, either=(), timeout=240, on_confirmed=None):
    """Waits until every id of `delivered` is confirmed, every id of `failing`
    reported failed and every id of `either` one or the other; then checks that
    no failing id was confirmed, no delivered one reported failed, none of
    `either` both, and that each was reported once. Returns the failure reasons
    by id (of `failing` and of the failed ones of `either`). `on_confirmed(id)` is
    called for each id as soon as its confirmation is seen: what a confirmation
    stands for must be in place by then."""
    delivered, failing, either = {str(i) for i in delivered}, {str(i) for i in failing}, {str(i) for i in either}
    deadline = time.monotonic() + timeout
    seen = set()
    while True:
        confirmed, failed = routing_outcomes(ctx)
        if on_confirmed is not None:
            for routing_id in sorted(set(confirmed) & (delivered | either) - seen):
                seen.add(routing_id)
                on_confirmed(routing_id)
        missing = sorted(delivered - set(confirmed)) + sorted(failing - set(failed))
        missing += sorted(either - set(confirmed) - set(failed))
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.25)
    check(not missing, f"{scenario.name}: after {timeout} s the cloud still heard nothing of routings {missing} "
                       f"(confirmed: {sorted(set(confirmed) & (delivered | failing))}, "
                       f"failed: {sorted(set(failed) & (delivered | failing))})")
    wrongly_confirmed = sorted(failing & set(confirmed))
    check(not wrongly_confirmed, f"routings that should fail were confirmed: {wrongly_confirmed}")
    wrongly_failed = {i: failed[i] for i in delivered & set(failed)}
    check(not wrongly_failed, f"routings that should be delivered were reported failed: {wrongly_failed}")
    repeated = {i: n for i, n in confirmed.items() if i in delivered and n > 1}
    check(not repeated, f"routings confirmed more than once: {repeated}")
    repeated = {i: r for i, r in failed.items() if i in failing | either and len(r) > 1}
    check(not repeated, f"routings reported failed more than once: {repeated}")
    both = sorted(i for i in either if i in confirmed and i in failed)
    check(not both, f"routings both confirmed and reported failed: {both}")
    repeated = {i: n for i, n in confirmed.items() if i in either and n > 1}
    check(not repeated, f"routings confirmed more than once: {repeated}")
    return {i: failed[i][0] for i in failing | (either & set(failed))}


def dataset_bytes(path):
    """The data set of a DICOM file: what follows its meta header (the whole file
    when it has no preamble and meta header)."""
    data = Path(path).read_bytes()
    if data[128:132] != b"DICM":
        return data
    with open(path, "rb") as f:
        return data[instances.dataset_offset(f):]


def transfer_syntax(path):
    """The transfer syntax of a DICOM file's meta header (None without one)."""
    import pydicom
    try:
        meta = pydicom.filereader.read_file_meta_info(str(path))
        return str(meta.get("TransferSyntaxUID", "")) or None
    except Exception:  # noqa: BLE001 - no meta header
        return None


def sop_uid(path):
    """The SOP Instance UID of a DICOM file, or None when it has none or does not read."""
    import pydicom
    try:
        ds = pydicom.dcmread(str(path), stop_before_pixels=True, force=True)
        return str(ds.SOPInstanceUID)
    except Exception:  # noqa: BLE001 - any unreadable file
        return None
