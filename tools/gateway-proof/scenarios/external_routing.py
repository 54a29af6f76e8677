"""The external-routing group of the end-to-end suite (suite.py): the cloud
routes instances to a DICOM node of the site, and "dicom-extrouting" forwards
them with C-STORE.

Phase 1 routes into storescp (bit-preserving, every transfer syntax accepted):
every valid corpus instance, a small instance of our own, one routing without
a destination AE title (the configured fallback is called); each must arrive
with its data set unchanged where the transfer syntax is kept, and be
confirmed once. Phase 2 starts the gateway again pointed at Orthanc (port and
our calling AE title changed on the command line) and routes the corpus there
(copies with SOP Instance UIDs of their own: Orthanc is shared with other groups);
Orthanc must hold every instance, received from the new calling title, and
storescp nothing more. Routings that cannot be delivered (a uri the cloud does
not serve, an invalid destination AE title, the corpus's invalid DICOM files,
a destination AE title that Orthanc refuses) are reported failed after
`max_attempts` and never confirmed; a queue item that is no routing at all
changes nothing for the ones after it.
"""

import time
from pathlib import Path

import base
import instances
from base import check, tool, wait_for
from routing_checks import check_attempts, dataset_bytes, push_alone, sop_uid, transfer_syntax, wait_outcomes

DEST_AE = "ROUTEDEST"          # storescp's own title
CALLING = {1: "FERROWRT", 2: "FERROWRT2"}
FALLBACK_AE = "ANYSCP"
MAX_ATTEMPTS = 2


class Scenario(base.Scenario):
    name = "external-routing"

    def configure(self, ctx):
        self.began = time.monotonic()
        tool("storescp")
        self.store = ctx.folder("extrouting-storescp")
        self.scp_port = ctx.port()
        self.scp = ctx.peer("storescp", ["storescp", "-aet", DEST_AE, "+xa", "+B", "-od", self.store,
                                         "-xcr", "echo RECEIVED #f #a #c", "-xs", self.scp_port],
                            log_name="extrouting-storescp.log")
        self.scp.wait_port(self.scp_port)
        self.own = ctx.folder("extrouting-own")
        self.next_id = {1: 1000, 2: 5000}
        self.uris = {}  # routing id -> its uri
        return {"dicom-extrouting": {
            "ae_address": "127.0.0.1", "ae_port": self.scp_port, "ae_title": CALLING[1],
            "dest_ae_title_fallback": FALLBACK_AE, "min_check_interval": "100ms", "max_check_interval": "1s",
            "local_retry_interval": "200ms", "max_attempts": MAX_ATTEMPTS}}

    def phase2_args(self, ctx):
        if ctx.orthanc is None:
            return []
        return [f"--services.dicom-extrouting.ae_port={ctx.orthanc.dicom_port}",
                f"--services.dicom-extrouting.ae_title={CALLING[2]}"]

    # -- helpers -------------------------------------------------------------------

    def route(self, ctx, phase, ae, path=None, uri=None):
        """Pushes one routing of `path` (served under a uri of its own) or of `uri`
        (served or not); returns its id."""
        routing_id = str(self.next_id[phase])
        self.next_id[phase] += 1
        if uri is None:
            uri = f"extrouting/{phase}/{routing_id}/{Path(path).name}"
            ctx.serve_file(uri, path)
        ctx.push("external", f"{routing_id}|{ae}|{uri}")
        self.uris[routing_id] = uri
        return routing_id

    def sources(self, ctx, phase):
        """(path, SOP Instance UID) of every instance to deliver: one of our own and
        the corpus's valid ones."""
        own = self.own / f"own-{phase}.dcm"
        found = [(own, instances.make("ct", own, number=phase))]
        if ctx.corpus is None:
            self.skip_part(f"phase {phase}: no corpus ({ctx.corpus_note}); only an instance of our own is routed")
            return found
        for path in sorted((ctx.corpus / "dicom").glob("*.dcm")):
            if transfer_syntax(path) is None:
                continue  # no meta header: among the failing ones (invalid_files)
            uid = sop_uid(path)
            check(uid, f"the corpus file {path} has no SOP Instance UID")
            found.append((path, uid))
        return found

    def invalid_files(self, ctx):
        """The corpus's invalid files, and its valid instances written without a meta
        header: the gateway sends only files with one (what the cloud stores)."""
        if ctx.corpus is None:
            return []
        no_meta = [p for p in sorted((ctx.corpus / "dicom").glob("*.dcm")) if transfer_syntax(p) is None]
        return sorted((ctx.corpus / "dicom-invalid").glob("*.dcm")) + no_meta

    def storescp_files(self):
        """{SOP Instance UID: [path]} of what storescp holds."""
        held = {}
        for path in sorted(self.store.iterdir()):
            if path.is_file():
                held.setdefault(sop_uid(path), []).append(path)
        return held

    # -- the phases ----------------------------------------------------------------

    def push_failing(self, ctx, phase, ae):
        """Routings that cannot be delivered; returns {id: what it is}."""
        failing = {self.route(ctx, phase, ae, uri=f"extrouting/{phase}/not-served"): "a uri the cloud does not serve",
                   self.route(ctx, phase, "BAD\\AE", path=self.own / f"own-{phase}.dcm"): "an invalid AE title"}
        for path in self.invalid_files(ctx):
            failing[self.route(ctx, phase, ae, path=path)] = f"the invalid file {path.name}"
        return failing

    def settle(self, ctx, phase, delivered, failing, destination, held):
        """Waits for every routing's outcome (`held(id)` checks, as each confirmation
        is seen, that the destination holds the instance) and for the attempts."""
        reasons = wait_outcomes(ctx, self, delivered, failing, on_confirmed=held)
        check_attempts(ctx, self.uris, delivered, failing, MAX_ATTEMPTS)
        self.say(f"phase {phase}: all {len(delivered)} confirmed once, each only once {destination} held it; "
                 f"{len(failing)} reported failed after {MAX_ATTEMPTS} attempts, none confirmed")
        for routing_id, reason in sorted(reasons.items()):
            self.say(f"  failed {routing_id} ({failing[routing_id]}): {reason[:160]}")

    def phase1(self, ctx):
        sources = self.sources(ctx, 1)
        delivered = {}
        # A queue item that is no routing: refused, and the ones after it are still handled.
        push_alone(ctx, "external", "not a routing item", "invalid external routing payload not a routing item")
        self.say("phase 1: a queue item that is no routing was refused (the gateway's log names it)")
        for n, (path, uid) in enumerate(sources):
            if n == len(sources) // 2:
                failing = self.push_failing(ctx, 1, DEST_AE)
            delivered[self.route(ctx, 1, DEST_AE, path=path)] = (path, uid)
        own_path, own_uid = sources[0]
        fallback_id = self.route(ctx, 1, "", path=own_path)
        delivered[fallback_id] = (own_path, own_uid)
        self.say(f"phase 1: {len(delivered)} routings into storescp pushed, {len(failing)} that must fail")
        def at_storescp(routing_id):
            uid = delivered[routing_id][1]
            check(any(uid in p.name for p in self.store.iterdir()),
                  f"routing {routing_id} ({uid}) was confirmed before storescp held it")
        self.settle(ctx, 1, delivered, failing, "storescp", at_storescp)

        held = self.storescp_files()
        kept, converted = 0, []
        for routing_id, (path, uid) in delivered.items():
            check(uid in held, f"routing {routing_id} ({path.name}, {uid}) was confirmed but storescp holds no such "
                               f"instance")
            arrived = held[uid][0]
            import pydicom
            meta = pydicom.filereader.read_file_meta_info(str(arrived))
            check(str(meta.get("SourceApplicationEntityTitle", "")).strip() == CALLING[1],
                  f"{arrived.name} came from {meta.get('SourceApplicationEntityTitle')!r}, not {CALLING[1]}")
            sent_ts = transfer_syntax(path) or "1.2.840.10008.1.2"
            if str(meta.TransferSyntaxUID) == sent_ts:
                check(dataset_bytes(arrived) == dataset_bytes(path),
                      f"routing {routing_id}: the data set of {path.name} arrived changed at storescp ({arrived})")
                kept += 1
            else:
                converted.append(f"{path.name} {sent_ts} -> {meta.TransferSyntaxUID}")
        self.say(f"phase 1: storescp holds every routed instance from {CALLING[1]}; {kept} data sets byte for byte")
        for line in converted:
            self.say(f"  transfer syntax changed on the way: {line}")
        # The failing routings put nothing there (the invalid files carry no UID of a delivered one
        # except the truncated instance, which must not have arrived).
        for path in self.invalid_files(ctx):
            uid = sop_uid(path)
            check(uid is None or uid not in held, f"the refused file {path.name} arrived at storescp")
        self.phase1_files = len([p for p in self.store.iterdir() if p.is_file()])
        # storescp names who called whom for every reception ("RECEIVED file calling called").
        receptions = [line.split() for line in self.scp.log_text().splitlines() if line.startswith("RECEIVED ")]
        called = {fields[3] for fields in receptions if len(fields) == 4 and own_uid in fields[1]}
        check(FALLBACK_AE in called, f"the routing without an AE title ({fallback_id}) did not call the fallback "
                                     f"title {FALLBACK_AE} (storescp was called as {sorted(called)})")
        others = {fields[3] for fields in receptions if len(fields) == 4 and own_uid not in fields[1]}
        check(others <= {DEST_AE}, f"storescp was called as {sorted(others)}, not only {DEST_AE}")
        self.say(f"phase 1: the routing without an AE title ({fallback_id}) called the fallback title "
                 f"{FALLBACK_AE}, every other one {DEST_AE}")

    def phase2(self, ctx):
        if ctx.orthanc is None:
            self.skip_part("Orthanc is not installed: phase 2 routes nothing")
            return
        orthanc = ctx.orthanc
        # Orthanc is shared with other groups, which may hold the corpus's instances
        # already: the routed copies carry SOP Instance UIDs of their own.
        sources = [self.fresh_copy(path) for path, _ in self.sources(ctx, 2)]
        delivered = {}
        failing = {}
        for n, (path, uid) in enumerate(sources):
            if n == len(sources) // 2:
                failing[self.route(ctx, 2, "NOTORTHANC", path=sources[0][0])] = "an AE title Orthanc refuses"
                failing.update(self.push_failing(ctx, 2, orthanc.aet))
            delivered[self.route(ctx, 2, orthanc.aet, path=path)] = (path, uid)
        self.say(f"phase 2: {len(delivered)} routings into Orthanc pushed, {len(failing)} that must fail")
        def in_orthanc(routing_id):
            uid = delivered[routing_id][1]
            found = orthanc.post("/tools/lookup", uid.encode())
            check(any(f.get("Type") == "Instance" for f in found),
                  f"routing {routing_id} ({uid}) was confirmed before Orthanc held it")
        self.settle(ctx, 2, delivered, failing, "Orthanc", in_orthanc)

        for routing_id, (path, uid) in delivered.items():
            found = orthanc.post("/tools/lookup", uid.encode())
            ids = [f["ID"] for f in found if f.get("Type") == "Instance"]
            check(ids, f"routing {routing_id} ({path.name}, {uid}) was confirmed but Orthanc holds no such instance")
            tags = orthanc.get(f"/instances/{ids[0]}/simplified-tags")
            check(tags.get("SOPInstanceUID") == uid, f"Orthanc's instance {ids[0]} is {tags.get('SOPInstanceUID')}")
            calling = wait_for(f"Orthanc's RemoteAET of {uid}",
                               lambda: self.metadata(orthanc, ids[0], "RemoteAET"), timeout=30)
            check(calling == CALLING[2], f"Orthanc received {uid} from {calling!r}, not {CALLING[2]} (the "
                                         f"phase 2 calling title)")
        self.say(f"phase 2: Orthanc holds every routed instance, received from {CALLING[2]}")
        now = len([p for p in self.store.iterdir() if p.is_file()])
        check(now == self.phase1_files, f"storescp received {now - self.phase1_files} files in phase 2: the new "
                                        f"destination was not used")
        self.say("phase 2: storescp received nothing more")
        self.say(f"group took {time.monotonic() - self.began:.0f} s from its configuration")

    def fresh_copy(self, path):
        """(copy, its UID): `path` with a new SOP Instance UID, its encoding kept."""
        import pydicom
        from pydicom.uid import generate_uid
        folder = self.own / "phase2"
        folder.mkdir(exist_ok=True)
        ds = pydicom.dcmread(str(path))
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        target = folder / path.name
        ds.save_as(str(target), write_like_original=True)
        uid = sop_uid(target)
        check(uid == str(ds.SOPInstanceUID), f"the copy of {path.name} with a new UID does not read back")
        return target, uid

    @staticmethod
    def metadata(orthanc, instance, name):
        import urllib.request
        try:
            with urllib.request.urlopen(f"{orthanc.base}/instances/{instance}/metadata/{name}", timeout=30) as r:
                return r.read().decode()
        except OSError:
            return None
