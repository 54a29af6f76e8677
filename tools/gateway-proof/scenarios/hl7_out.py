"""The hl7-out group of the end-to-end suite (suite.py): the outbound HL7
folder "hl7-outbound" and the outbound MLLP client "hl7-outbound-tcp", fed by
the simulator's "outbound_hl7" queue.

Both services poll the same queue, and the simulator hands each item out once,
to whichever poll comes first: which service takes an item is a race that the
suite cannot steer without a switch the gateway does not have. So every item
is judged by its taker, found from outside:
  - taken by "hl7-outbound": <folder>/<id>.hl7 holds the message byte for byte,
    and the item is confirmed exactly once (never seen confirmed before the
    file was there);
  - taken by "hl7-outbound-tcp": the MLLP peer (../shared/testdata/
    mllp-ack-listener.py, msgNNNN.hl7) holds the message byte for byte, exactly
    once, and the item is confirmed exactly once - in phase 1, where the peer
    answers AA. In phase 2 the gateway is started again against a second peer
    answering AE: what that service takes must reach the peer, be given up after
    max_attempts and never be confirmed, while what the folder takes is still
    written and confirmed;
  - never both. Items carry a unique MSH-10, which names them at the peer.
Items are pushed one at a time, each once the one before left the queue, so
that each goes to whichever service polls first after its push; the services
poll at a steady pace, the folder service twice as often as the MLLP client.
When a round leaves one service without any item, a further round is pushed,
a few times at most, so that each run proves both paths.

Hostile ids are pushed in phase 1. Those that could not go back on the cloud's
confirmation line (control characters, "|") are refused by whichever service
reads them: one "Refusing item" record each, nothing written or sent, never
confirmed. Those that are only no file name ("../escape", "a/b", "", ".", "..",
"\\", absolute) are pushed together, again until the folder service took each
once (bounded by time, not by a count of pushes: on a busy machine the MLLP
client may win many polls in a row): there it must refuse them as file names,
write nothing anywhere and never confirm them; taken by the MLLP client the id
is only a label and the message goes out as any other. In phase 2 links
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


# Polls at a steady pace (no back-off): the folder service every second, the
# MLLP client every two, so that a message pushed alone goes to the folder
# service about three times in four and to the MLLP client otherwise.
RETRIES = {"local_retry_interval": "1s", "max_attempts": 2}
FOLDER_SETTINGS = dict(RETRIES, min_check_interval="1s", max_check_interval="1s")
TCP_SETTINGS = dict(RETRIES, min_check_interval="2s", max_check_interval="2s")
# How long the folder service is given to take a message pushed again and again
# (what the MLLP client takes meanwhile is settled and pushed once more).
HOSTILE_WAIT = 600
LINE_UNSAFE_IDS = ["x\x01y", "tab\tid", "new\nline", "pipe|id"]
NAME_HOSTILE_IDS = ["../escape", "a/b", "", ".", "..", "back\\slash", "/absolute"]
HOSTILE_IDS = NAME_HOSTILE_IDS + LINE_UNSAFE_IDS
EXTRA_ROUNDS = 4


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
        made = []
        for i in range(count):
            self.counter += 1
            item_id = f"suite-{self.run_id}-p{phase}-{self.counter}"
            control_id = f"OUT{self.run_id}N{self.counter}"
            if i < len(corpus_messages):
                message = with_control_id(corpus_messages[i], control_id)
            else:
                message = hl7_mllp_in.make_message(control_id, f"outbound {self.counter}")
            made.append((item_id, control_id, message))
        return made

    def push(self, ctx, items):
        """Pushes the items one at a time, each once the one before was taken:
        every item goes to whichever service polls first after its push."""
        for item_id, _, message in items:
            ctx.push("outbound_hl7", {"id": item_id, "outbound_message": message.decode()})
            wait_for("the outbound message taken from the queue",
                     lambda: not ctx.sim.control({"cmd": "queues"})["queues"].get("outbound_hl7"), timeout=60,
                     pause=0.1)

    def corpus_messages(self, ctx):
        if ctx.corpus is None or not (ctx.corpus / "hl7").is_dir():
            return []
        names = ["hl7_adt_a01.hl7", "hl7_orm_o01.hl7", "hl7_oru_r01.hl7"]
        return [(ctx.corpus / "hl7" / n).read_bytes() for n in names if (ctx.corpus / "hl7" / n).exists()]

    # -- one round of normal items -----------------------------------------------

    def deliver(self, ctx, phase, items):
        """Waits until every item is settled by its taker; checks each; returns
        (taken by the folder, taken by the MLLP client)."""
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
            for item_id, control_id, _ in items:
                target = self.folder / f"{item_id}.hl7"
                if confirms[item_id] and not target.exists() and control_id not in at_peer:
                    confirmed_early.add(item_id)
                if target.exists() and confirms[item_id]:
                    continue
                if control_id in at_peer and peer_answers == "AA" and confirms[item_id]:
                    continue
                if control_id in at_peer and peer_answers == "AE" and f"Removing message {item_id} after" in log:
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
        by_folder, by_tcp = [], []
        for item_id, control_id, message in items:
            target = self.folder / f"{item_id}.hl7"
            in_folder, in_peer = target.exists(), control_id in at_peer
            check(not (in_folder and in_peer), f"{item_id} was both written and sent by MLLP")
            if in_folder:
                check(target.read_bytes() == message, f"{target.name} differs from the message pushed")
                check(confirms[item_id] == 1, f"{item_id} written, confirmed {confirms[item_id]} times")
                check(item_id not in confirmed_early, f"{item_id} was confirmed before its file was there")
                by_folder.append(item_id)
            else:
                copies = at_peer[control_id]
                check(all(c == message for c in copies), f"{item_id}: the MLLP peer got other bytes: {copies[0]!r}")
                if peer_answers == "AA":
                    check(len(copies) == 1, f"{item_id} delivered {len(copies)} times to a peer answering AA")
                    check(confirms[item_id] == 1, f"{item_id} answered AA, confirmed {confirms[item_id]} times")
                    check(item_id not in confirmed_early, f"{item_id} was confirmed before the MLLP peer had it")
                else:
                    check(confirms[item_id] == 0, f"{item_id} answered AE, yet confirmed")
                by_tcp.append(item_id)
        return by_folder, by_tcp

    def normal_rounds(self, ctx, phase):
        corpus = self.corpus_messages(ctx) if phase == 1 else []
        items = self.new_items(phase, 6, corpus)
        totals = [0, 0]
        for round_number in range(1 + EXTRA_ROUNDS):
            self.push(ctx, items)
            by_folder, by_tcp = self.deliver(ctx, phase, items)
            self.all_items.extend(items)
            totals[0] += len(by_folder)
            totals[1] += len(by_tcp)
            if totals[0] and (totals[1] or not self.has_tcp):
                break
            items = self.new_items(phase, 6, [])
        answer = "AA" if phase == 1 else "AE"
        self.say(f"phase {phase}: {totals[0]} messages written to <folder>/<id>.hl7 byte for byte and confirmed "
                 f"once" + (f"; {totals[1]} sent to the MLLP peer answering {answer}, byte for byte" +
                            (", once each, confirmed once" if phase == 1 else ", given up and never confirmed")
                            if self.has_tcp else ""))
        check(totals[0], f"phase {phase}: the folder service took none of the messages")
        if self.has_tcp:
            check(totals[1], f"phase {phase}: the MLLP client took none of the messages")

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
        """Ids that could not go back on the line are refused by whichever
        service reads them; the others are pushed together, and those the MLLP
        client took again, until the folder service took each once (what the
        MLLP client takes is settled first: sent, then confirmed or given up)."""
        self.hostile_by_folder = []
        confirmed_before = self.confirms(ctx)
        _, refused_before, _ = self.removals(ctx)
        unsafe = []
        for hostile_id in LINE_UNSAFE_IDS:
            control_id = f"OUT{self.run_id}U{LINE_UNSAFE_IDS.index(hostile_id)}"
            unsafe.append((hostile_id, control_id, hl7_mllp_in.make_message(control_id, "unsafe id")))
            ctx.push("outbound_hl7", {"id": hostile_id, "outbound_message": unsafe[-1][2].decode()})
        wait_for("ids that could not be confirmed refused when read",
                 lambda: self.removals(ctx)[1] - refused_before >= len(unsafe), timeout=120)
        at_peer = self.peer_messages(self.aa_dir) if self.has_tcp else {}
        confirms = self.confirms(ctx)
        for hostile_id, control_id, _ in unsafe:
            check(control_id not in at_peer, f"the id {hostile_id!r} could never be confirmed, yet it was sent")
            check(confirms[hostile_id] == confirmed_before[hostile_id], f"the id {hostile_id!r} was confirmed")
            self.hostile_by_folder.append((hostile_id, confirms[hostile_id]))

        pending = list(NAME_HOSTILE_IDS)
        by_tcp = 0
        deadline = time.monotonic() + HOSTILE_WAIT
        attempt = 0
        while pending and time.monotonic() < deadline:
            attempt += 1
            items = []
            for hostile_id in pending:
                control_id = f"OUT{self.run_id}H{NAME_HOSTILE_IDS.index(hostile_id)}T{attempt}"
                items.append((hostile_id, control_id, hl7_mllp_in.make_message(control_id, "hostile id")))
            removed_before, _, as_name_before = self.removals(ctx)
            confirmed_before = self.confirms(ctx)
            for item_id, _, message in items:
                ctx.push("outbound_hl7", {"id": item_id, "outbound_message": message.decode()})

            def settled():
                removed, _, as_name = self.removals(ctx)
                at_peer = self.peer_messages(self.aa_dir) if self.has_tcp else {}
                confirms = self.confirms(ctx)
                sent = [i for i in items if i[1] in at_peer]
                sent_done = sum(confirms[i[0]] - confirmed_before[i[0]] for i in sent) + removed - removed_before
                return as_name - as_name_before + len(sent) == len(items) and sent_done >= len(sent)

            try:
                wait_for("hostile ids refused or sent", settled, timeout=120)
            except base.Failure:
                raise base.Failure(f"hostile ids {pending!r} neither refused nor sent and settled: removals "
                                   f"{self.removals(ctx)} (before {removed_before, as_name_before})")
            at_peer = self.peer_messages(self.aa_dir) if self.has_tcp else {}
            confirms = self.confirms(ctx)
            for hostile_id, control_id, _ in items:
                if control_id in at_peer:
                    by_tcp += 1
                    continue
                check(confirms[hostile_id] == confirmed_before[hostile_id],
                      f"the hostile id {hostile_id!r} was confirmed by the folder service")
                self.hostile_by_folder.append((hostile_id, confirms[hostile_id]))
                pending.remove(hostile_id)
        check(not pending, f"the folder service never took the hostile ids {pending!r} in {HOSTILE_WAIT} s "
                           f"({attempt} pushes)")
        self.no_strays()
        self.say(f"ids {LINE_UNSAFE_IDS} that could never be confirmed: refused when read, never sent or "
                 f"confirmed; hostile ids {NAME_HOSTILE_IDS}: each refused by the folder service as a file name "
                 f"(nothing written anywhere, never confirmed) after {attempt} pushes; {by_tcp} further pushes "
                 f"taken by the MLLP client, which sends them as any other")

    def planted_links(self, ctx):
        """Links planted where the folder service writes (tmp/<id>) and where it
        renames to (<id>.hl7), both aiming at files outside the folder: the
        message must arrive as a file of its own, the targets untouched. Pushed
        again (under a fresh id) until the folder service took it; what the MLLP
        client takes meanwhile is settled first, and its links removed."""
        targets = ctx.folder("hl7-outbound-link-targets")
        deadline = time.monotonic() + HOSTILE_WAIT
        attempt = 0
        while time.monotonic() < deadline:
            attempt += 1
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
            removed_before, _, _ = self.removals(ctx)
            self.push(ctx, [(item_id, control_id, message)])

            def settled():
                if self.confirms(ctx)[item_id]:
                    return "folder"
                if control_id in self.peer_messages(self.ae_dir) and self.removals(ctx)[0] > removed_before:
                    return "tcp"
                return None

            taker = wait_for("the message with planted links written or sent", settled, timeout=60)
            if taker == "tcp":
                temp_link.unlink()
                final_link.unlink()
                continue
            check(not final_link.is_symlink() and final_link.read_bytes() == message,
                  f"{final_link.name}: not the message as a file of its own")
            check(not os.path.lexists(temp_link), f"tmp/{item_id} left behind")
            check(temp_target.read_bytes() == b"not to be written through tmp/\n",
                  "the file behind a link in tmp/ was written")
            check(final_target.read_bytes() == b"not to be replaced through the target name\n",
                  "the file behind a link at <id>.hl7 was written")
            self.all_items.append((item_id, control_id, message))
            self.say(f"links planted at tmp/<id> and <id>.hl7 (after {attempt - 1} pushes taken by the MLLP client): "
                     f"the message arrived as a file of its own, the files behind the links untouched")
            return
        raise base.Failure(f"the folder service never took the message with planted links in {HOSTILE_WAIT} s "
                           f"({attempt} pushes)")

    def no_strays(self):
        """Nothing in or beside the outbound folder but the written messages and tmp/."""
        allowed = {self.folder / f"{i}.hl7" for i, _, _ in self.all_items}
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
            self.hostile_by_folder = []
            self.normal_rounds(ctx, 1)
            self.hostile(ctx)
        else:
            self.normal_rounds(ctx, 2)
            self.planted_links(ctx)
            # Late confirmations of what the folder refused or the peer answered AE.
            confirms = self.confirms(ctx)
            for hostile_id, confirmed in self.hostile_by_folder:
                check(confirms[hostile_id] == confirmed, f"the hostile id {hostile_id!r} was confirmed after all")
        self.no_strays()
        self.say(f"phase {phase} took {time.monotonic() - began:.1f} s; nothing in or beside the outbound folder "
                 f"but the written messages")

    def after(self, ctx):
        self.no_strays()
        left = list((self.folder / "tmp").iterdir()) if (self.folder / "tmp").is_dir() else []
        check(not left, f"tmp/ of the outbound folder holds {left}")
