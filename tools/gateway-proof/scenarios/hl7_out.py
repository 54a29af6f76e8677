"""The hl7-out group of the end-to-end suite (suite.py): the outbound HL7
folder "hl7-outbound" and the outbound MLLP client "hl7-outbound-tcp", fed by
the simulator's "outbound_hl7" queue.

Both services poll the same queue. Each asks for its own batch size
(`num_messages_batch_request`), and every item is pushed for one of them: the
simulator hands it only to a poll asking for that many items, so which service
takes an item is known beforehand and no race decides it. Every item is judged
by its taker, found from outside:
  - "hl7-outbound": <folder>/<id>.hl7 holds the message byte for byte, and the
    item is confirmed exactly once (never seen confirmed before the file was
    there);
  - "hl7-outbound-tcp": the MLLP peer (../shared/testdata/mllp-ack-listener.py,
    msgNNNN.hl7) holds the message byte for byte, and the item is confirmed
    exactly once having been sent once - in phase 1, where the peer answers AA.
    In phase 2 the gateway is started again against a second peer answering AE:
    what that service takes must reach the peer, at most `max_attempts` times,
    be given up and never be confirmed, while what the folder takes is still
    written and confirmed;
  - never the other. Items carry a unique MSH-10, which names them at the peer.

Hostile ids are pushed in phase 1. Those that could not go back on the cloud's
confirmation line (control characters, "|") are pushed to both services, and
each refuses them when read: one "Refusing item" record each, nothing written
or sent, never confirmed. Those that are only no file name ("../escape", "a/b",
"", ".", "..", "\\", absolute) go to the folder service, which must refuse them
as file names, write nothing anywhere and never confirm them. In phase 2 links
planted at tmp/<id> and <id>.hl7, aiming outside, must not be written through.
Nothing may appear in or beside the outbound folder but the <id>.hl7 of normal
items and an empty tmp/.
"""

import collections
import os
import time
import uuid
from pathlib import Path

import base
import harness
import hl7_mllp_in
from base import check, wait_for



def listener_script():
    """../shared/testdata/mllp-ack-listener.py; where the repository has no
    ../shared beside it, the one beside the corpus script that the suite was
    pointed at (FERROW_CORPUS_SCRIPT)."""
    beside_repo = harness.REPO.parent / "shared" / "testdata" / "mllp-ack-listener.py"
    corpus_script = os.environ.get("FERROW_CORPUS_SCRIPT")
    if beside_repo.is_file() or not corpus_script:
        return beside_repo
    return Path(corpus_script).parent / "mllp-ack-listener.py"


# Polls at a steady pace (no back-off), each service with a batch size of its
# own: the simulator hands an item pushed for one size only to that service.
MAX_ATTEMPTS = 2
RETRIES = {"local_retry_interval": "1s", "max_attempts": MAX_ATTEMPTS}
FOLDER, TCP = "hl7-outbound", "hl7-outbound-tcp"
BATCH = {FOLDER: 20, TCP: 10}
FOLDER_SETTINGS = dict(RETRIES, min_check_interval="1s", max_check_interval="1s",
                       num_messages_batch_request=BATCH[FOLDER])
TCP_SETTINGS = dict(RETRIES, min_check_interval="2s", max_check_interval="2s", num_messages_batch_request=BATCH[TCP])
LINE_UNSAFE_IDS = ["x\x01y", "tab\tid", "new\nline", "pipe|id"]
NAME_HOSTILE_IDS = ["../escape", "a/b", "", ".", "..", "back\\slash", "/absolute"]


def with_control_id(message, control_id):
    """`message` (bytes, CR-separated) with its MSH-10 replaced."""
    segments = message.split(b"\r")
    fields = segments[0].split(b"|")
    fields[9] = control_id.encode()
    segments[0] = b"|".join(fields)
    return b"\r".join(segments)


class Scenario(base.Scenario):
    name = "hl7-out"

    def configure(self, ctx):
        area = ctx.folder("hl7-outbound-area")  # "../<id>" of the folder lands here
        self.area = area
        self.folder = area / "outbound"
        self.run_id = uuid.uuid4().hex[:8]
        self.counter = 0
        self.listener = listener_script()
        self.has_tcp = self.listener.is_file()
        self.aa_dir = self.ae_dir = None
        sections = {"hl7-outbound": dict(FOLDER_SETTINGS, path=str(self.folder))}
        if not self.has_tcp:
            self.skip_part(f"hl7-outbound-tcp: {self.listener} is absent (the service is not configured)")
            return sections
        self.aa_dir = ctx.folder("hl7-outbound-peer-aa")
        port = ctx.port()
        peer = ctx.peer("mllp-ack-aa", ["/usr/bin/python3", self.listener, port, self.aa_dir, "AA"])
        peer.wait_port(port)
        sections["hl7-outbound-tcp"] = dict(TCP_SETTINGS, address="127.0.0.1", port=port)
        return sections

    def phase2_args(self, ctx):
        if not self.has_tcp:
            return []
        self.ae_dir = ctx.folder("hl7-outbound-peer-ae")
        port = ctx.port()
        peer = ctx.peer("mllp-ack-ae", ["/usr/bin/python3", self.listener, port, self.ae_dir, "AE"])
        peer.wait_port(port)
        return [f"--services.hl7-outbound-tcp.port={port}"]

    # -- what the outside sees ---------------------------------------------------

    @staticmethod
    def gateway_log(ctx):
        """The gateway's console output (every record, across restarts, never
        rotated)."""
        path = ctx.gateway.console_log
        return path.read_text(errors="replace") if path.exists() else ""

    def confirms(self, ctx):
        """How often each id was confirmed (asked to confirm) at the simulator."""
        found = collections.Counter()
        for record in ctx.records("confirm_hl7"):
            found[record["line"].split("|", 2)[2] if record["line"].count("|") >= 2 else ""] += 1
        return found

    @staticmethod
    def peer_messages(folder):
        """MSH-10 -> the messages an MLLP peer saved (bytes, in order)."""
        found = collections.defaultdict(list)
        if folder is None or not Path(folder).is_dir():
            return found
        for path in sorted(Path(folder).glob("msg*.hl7")):
            data = path.read_bytes()
            found[(hl7_mllp_in.control_id_of(data) or b"").decode(errors="replace")].append(data)
        return found

    def new_items(self, phase, count, corpus_messages):
        """`count` items of `phase`, the first ones carrying the corpus messages;
        every third one is for the MLLP client (where it is configured), the
        others for the folder service."""
        made = []
        for i in range(count):
            self.counter += 1
            item_id = f"suite-{self.run_id}-p{phase}-{self.counter}"
            control_id = f"OUT{self.run_id}N{self.counter}"
            if i < len(corpus_messages):
                message = with_control_id(corpus_messages[i], control_id)
            else:
                message = hl7_mllp_in.make_message(control_id, f"outbound {self.counter}")
            taker = TCP if self.has_tcp and i % 3 == 2 else FOLDER
            made.append((item_id, control_id, message, taker))
        return made

    @staticmethod
    def push(ctx, items):
        """Queues each item for its taker only."""
        for item_id, _, message, taker in items:
            ctx.push("outbound_hl7", {"id": item_id, "outbound_message": message.decode()}, for_count=BATCH[taker])

    def corpus_messages(self, ctx):
        if ctx.corpus is None or not (ctx.corpus / "hl7").is_dir():
            return []
        names = ["hl7_adt_a01.hl7", "hl7_orm_o01.hl7", "hl7_oru_r01.hl7"]
        return [(ctx.corpus / "hl7" / n).read_bytes() for n in names if (ctx.corpus / "hl7" / n).exists()]

    # -- normal items --------------------------------------------------------------

    def deliver(self, ctx, phase, items):
        """Waits until every item is settled by its taker and checks each."""
        peer_dir = self.aa_dir if phase == 1 else self.ae_dir
        peer_answers = "AA" if phase == 1 else "AE"
        # Seen confirmed while neither its file nor the peer's copy was there
        # (the confirmations are read before the files).
        confirmed_early = set()

        def state():
            confirms = self.confirms(ctx)
            at_peer = self.peer_messages(peer_dir) if self.has_tcp else {}
            log = self.gateway_log(ctx) if peer_answers == "AE" else ""
            open_items = []
            for item_id, control_id, _, taker in items:
                target = self.folder / f"{item_id}.hl7"
                if confirms[item_id] and not target.exists() and control_id not in at_peer:
                    confirmed_early.add(item_id)
                if taker == FOLDER and target.exists() and confirms[item_id]:
                    continue
                if taker == TCP and control_id in at_peer:
                    if peer_answers == "AA" and confirms[item_id]:
                        continue
                    if peer_answers == "AE" and f"Removing message {item_id} after" in log:
                        continue
                open_items.append(item_id)
            return open_items

        try:
            wait_for(f"phase {phase}: {len(items)} outbound messages settled", lambda: not state(), timeout=120)
        except base.Failure:
            raise base.Failure(f"phase {phase}: outbound messages neither written and confirmed nor delivered by "
                               f"MLLP: {state()}; queues {ctx.sim.control({'cmd': 'queues'})}")
        confirms = self.confirms(ctx)
        at_peer = self.peer_messages(peer_dir) if self.has_tcp else {}
        for item_id, control_id, message, taker in items:
            target = self.folder / f"{item_id}.hl7"
            if taker == FOLDER:
                check(control_id not in at_peer, f"{item_id}, handed to the folder service, reached the MLLP peer")
                check(target.read_bytes() == message, f"{target.name} differs from the message pushed")
                check(confirms[item_id] == 1, f"{item_id} written, confirmed {confirms[item_id]} times")
                check(item_id not in confirmed_early, f"{item_id} was confirmed before its file was there")
                continue
            check(not target.exists(), f"{item_id}, handed to the MLLP client, was written to the folder")
            copies = at_peer[control_id]
            check(all(c == message for c in copies), f"{item_id}: the MLLP peer got other bytes: {copies[0]!r}")
            if peer_answers == "AA":
                check(len(copies) == 1, f"{item_id} delivered {len(copies)} times to a peer answering AA")
                check(confirms[item_id] == 1, f"{item_id} answered AA, confirmed {confirms[item_id]} times")
                check(item_id not in confirmed_early, f"{item_id} was confirmed before the MLLP peer had it")
            else:
                check(len(copies) <= MAX_ATTEMPTS, f"{item_id} sent {len(copies)} times in {MAX_ATTEMPTS} attempts")
                check(confirms[item_id] == 0, f"{item_id} answered AE, yet confirmed")
        self.all_items.extend(items)

    def normal_round(self, ctx, phase):
        items = self.new_items(phase, 6, self.corpus_messages(ctx) if phase == 1 else [])
        self.push(ctx, items)
        self.deliver(ctx, phase, items)
        written = sum(1 for i in items if i[3] == FOLDER)
        sent = len(items) - written
        answer = "AA" if phase == 1 else "AE"
        self.say(f"phase {phase}: {written} messages written to <folder>/<id>.hl7 byte for byte and confirmed "
                 f"once" + (f"; {sent} sent to the MLLP peer answering {answer}, byte for byte" +
                            (", once each, confirmed once" if phase == 1 else ", given up and never confirmed")
                            if self.has_tcp else ""))

    # -- hostile ids -------------------------------------------------------------

    def removals(self, ctx):
        """(messages given up, items refused when read, of them refused as a file
        name) in the gateway's log."""
        log = self.gateway_log(ctx)
        # The log escapes control characters: one record is one line.
        refused = [line for line in log.splitlines() if "[HL7Outbound] Refusing item " in line]
        as_name = [line for line in refused if "Refusing outbound message id as a file name" in line]
        return log.count("] Removing message "), len(refused), len(as_name)

    def hostile(self, ctx):
        """Ids that could not go back on the line are refused by each service
        that reads them; ids that are no file name are refused by the folder
        service."""
        confirmed_before = self.confirms(ctx)
        _, refused_before, as_name_before = self.removals(ctx)
        takers = [FOLDER, TCP] if self.has_tcp else [FOLDER]
        unsafe = []
        for n, hostile_id in enumerate(LINE_UNSAFE_IDS):
            for taker in takers:
                control_id = f"OUT{self.run_id}U{n}{taker[-3:]}"
                unsafe.append((hostile_id, control_id, hl7_mllp_in.make_message(control_id, "unsafe id"), taker))
        named = []
        for n, hostile_id in enumerate(NAME_HOSTILE_IDS):
            control_id = f"OUT{self.run_id}H{n}"
            named.append((hostile_id, control_id, hl7_mllp_in.make_message(control_id, "hostile id"), FOLDER))
        self.push(ctx, unsafe + named)

        def refusals():
            _, refused, as_name = self.removals(ctx)
            return refused - refused_before, as_name - as_name_before

        expected = (len(unsafe) + len(named), len(named))
        wait_for("hostile ids refused when read", lambda: all(a >= b for a, b in zip(refusals(), expected)),
                 timeout=120)
        check(refusals() == expected, f"(items refused, of them as a file name) {refusals()}, not {expected}")
        check(not ctx.sim.control({"cmd": "queues"})["queues"].get("outbound_hl7"),
              "hostile ids were refused, yet some are still queued")
        at_peer = self.peer_messages(self.aa_dir) if self.has_tcp else {}
        confirms = self.confirms(ctx)
        for hostile_id, control_id, _, _ in unsafe + named:
            check(control_id not in at_peer, f"the hostile id {hostile_id!r} was sent")
            check(confirms[hostile_id] == confirmed_before[hostile_id], f"the hostile id {hostile_id!r} was confirmed")
        self.hostile_ids = {hostile_id: confirms[hostile_id] for hostile_id, _, _, _ in unsafe + named}
        self.no_strays()
        self.say(f"ids {LINE_UNSAFE_IDS} that could never be confirmed: refused when read by "
                 f"{' and '.join(takers)}, never sent or confirmed; ids {NAME_HOSTILE_IDS}: each refused by the "
                 f"folder service as a file name (nothing written anywhere, never confirmed)")

    def planted_links(self, ctx):
        """Links planted where the folder service writes (tmp/<id>) and where it
        renames to (<id>.hl7), both aiming at files outside the folder: the
        message must arrive as a file of its own, the targets untouched."""
        targets = ctx.folder("hl7-outbound-link-targets")
        self.counter += 1
        item_id = f"suite-{self.run_id}-link-{self.counter}"
        control_id = f"OUT{self.run_id}L{self.counter}"
        message = hl7_mllp_in.make_message(control_id, "planted links")
        temp_target, final_target = targets / f"{item_id}.tmp-target", targets / f"{item_id}.final-target"
        temp_target.write_bytes(b"not to be written through tmp/\n")
        final_target.write_bytes(b"not to be replaced through the target name\n")
        temp_link, final_link = self.folder / "tmp" / item_id, self.folder / f"{item_id}.hl7"
        os.symlink(temp_target, temp_link)
        os.symlink(final_target, final_link)
        self.push(ctx, [(item_id, control_id, message, FOLDER)])
        wait_for("the message with planted links written and confirmed", lambda: self.confirms(ctx)[item_id],
                 timeout=60)
        check(not final_link.is_symlink() and final_link.read_bytes() == message,
              f"{final_link.name}: not the message as a file of its own")
        check(not os.path.lexists(temp_link), f"tmp/{item_id} left behind")
        check(temp_target.read_bytes() == b"not to be written through tmp/\n",
              "the file behind a link in tmp/ was written")
        check(final_target.read_bytes() == b"not to be replaced through the target name\n",
              "the file behind a link at <id>.hl7 was written")
        self.all_items.append((item_id, control_id, message, FOLDER))
        self.say("links planted at tmp/<id> and <id>.hl7: the message arrived as a file of its own, the files "
                 "behind the links untouched")

    def no_strays(self):
        """Nothing in or beside the outbound folder but the written messages and tmp/."""
        allowed = {self.folder / f"{i}.hl7" for i, _, _, taker in self.all_items if taker == FOLDER}
        strays = []
        for root, dirs, files in os.walk(self.area):
            for name in dirs + files:
                path = Path(root) / name
                if path in (self.folder, self.folder / "tmp") or path in allowed:
                    continue
                strays.append(str(path.relative_to(self.area)))
        check(not strays, f"unexpected files by the outbound folder: {strays}")

    def run(self, ctx, phase):
        began = time.monotonic()
        if phase == 1:
            self.all_items = []
            self.hostile_ids = {}
            self.normal_round(ctx, 1)
            self.hostile(ctx)
        else:
            self.normal_round(ctx, 2)
            self.planted_links(ctx)
            # Late confirmations of what was refused.
            confirms = self.confirms(ctx)
            for hostile_id, confirmed in self.hostile_ids.items():
                check(confirms[hostile_id] == confirmed, f"the hostile id {hostile_id!r} was confirmed after all")
        self.no_strays()
        self.say(f"phase {phase} took {time.monotonic() - began:.1f} s; nothing in or beside the outbound folder "
                 f"but the written messages")

    def after(self, ctx):
        self.no_strays()
        left = list((self.folder / "tmp").iterdir()) if (self.folder / "tmp").is_dir() else []
        check(not left, f"tmp/ of the outbound folder holds {left}")
