"""The hl7-mllp-in group of the end-to-end suite (suite.py): the MLLP listener
"hl7-inbound-tcp" against python3-hl7's mllp_send and raw MLLP streams.

Phase 1 sends the corpus's HL7 messages one per connection and its three-message
MLLP stream on one connection with mllp_send; every good message must be
answered AA naming its own MSH-10, and the simulator must hold its exact bytes
(an upload named "tcp"); a malformed one (no MSH, an MSH too short to hold
MSH-10) must get AE/AR or a closed connection and reach nobody. Then raw
streams over a socket of the suite's own: garbage with no start block, a frame
that never ends, a frame above max_file_size, binary bytes, malformed and
control-character ids, many pipelined messages on one connection, a peer that
resets mid-frame, idle connections holding every worker. After every hostile stream a good message on a fresh
connection must still be answered AA and forwarded. Phase 2 sends fresh
messages to the restarted gateway.

The folder group (hl7_folder_in) injects refusals of inbound HL7 uploads at
the simulator, which would hit this group's forwards as well: INBOUND_FAULTS is
held while this group sends, and by the folder group while its fault is armed.
"""

import os
import socket
import subprocess
import threading
import time
import uuid

import base
from base import check, wait_for

SB, EB, CR = b"\x0b", b"\x1c", b"\r"
MAX_FRAME = 65536  # the listener's max_file_size here: an oversized frame stays cheap
SERVER_THREADS = 2  # the listener serves SERVER_THREADS + 1 connections at once
ACCEPT_DELAY = 2  # s a further connection waits for a worker

# Held while inbound HL7 uploads must not meet an injected fault (see above).
INBOUND_FAULTS = threading.Lock()


def make_message(control_id, text="suite message"):
    """A small ADT message whose MSH-10 is `control_id`, segments ended by CR."""
    if isinstance(control_id, str):
        control_id = control_id.encode()
    return (b"MSH|^~\\&|SUITE|SITE|GATEWAY|IMAGING|20240102101500||ADT^A08^ADT_A01|" + control_id +
            b"|P|2.5\rEVN|A08|20240102101500\rPID|1||SUITE001^^^SITE^MR||" + text.encode() + b"^TEST\r")


def control_id_of(message):
    """MSH-10 of raw message bytes (segments split at CR only), or None when the
    first segment is no MSH or too short to hold it."""
    first = message.split(CR, 1)[0]
    if not first.startswith(b"MSH") or len(first) < 4:
        return None
    fields = first.split(first[3:4])
    # MSH-1 is the separator itself: MSH-n is fields[n - 1].
    return fields[9] if len(fields) > 9 else None


def ack_frames(data):
    """The messages of the MLLP frames in `data` (bytes outside frames skipped)."""
    frames = []
    while True:
        start = data.find(SB)
        if start < 0:
            return frames
        end = data.find(EB + CR, start)
        if end < 0:
            return frames
        frames.append(data[start + 1:end])
        data = data[end + 2:]


def msa(ack):
    """(MSA-1, MSA-2) of an ACK's bytes, or (None, None)."""
    for segment in ack.split(CR):
        if segment.startswith(b"MSA|"):
            fields = segment.split(b"|")
            return (fields[1] if len(fields) > 1 else b""), (fields[2] if len(fields) > 2 else b"")
    return None, None


def tcp_bodies(ctx):
    """The bodies the MLLP listener forwarded so far (uploads named "tcp")."""
    bodies = []
    for record in ctx.records("inbound_hl7"):
        fields = record["line"].split("|")
        if len(fields) > 2 and fields[2] == "tcp" and record.get("body_path"):
            path = record["body_path"]
            if os.path.exists(path):
                bodies.append(ctx.body(record))
    return bodies


class Exchange:
    """One raw MLLP connection to the listener."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.received = b""

    def send(self, data):
        """Sends all of `data`; False when the gateway closed the connection first."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def read_acks(self, count, timeout=60):
        """Reads until `count` ACK frames came or the gateway closed; returns the frames."""
        deadline = time.monotonic() + timeout
        while len(ack_frames(self.received)) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise base.Failure(f"no more than {len(ack_frames(self.received))} of {count} ACKs within {timeout} s")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            except socket.timeout:
                continue
            if not chunk:
                break
            self.received += chunk
        return ack_frames(self.received)

    def closed_by_gateway(self, timeout=60):
        """Reads until the gateway closes; returns the ACK frames seen before, or
        raises when the connection stays open for `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise base.Failure(f"the listener kept the connection open for {timeout} s")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return ack_frames(self.received)
            except socket.timeout:
                continue
            if not chunk:
                return ack_frames(self.received)
            self.received += chunk

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.sock.close()


class Scenario(base.Scenario):
    name = "hl7-mllp-in"

    def configure(self, ctx):
        self.port = ctx.port()
        self.mllp_send_program = base.tool("mllp_send")
        self.run_id = uuid.uuid4().hex[:8]
        self.counter = 0
        self.expected = []  # (what, bytes) the simulator must hold
        self.forbidden = []  # (what, bytes, "exact" or "contains"): no forwarded body may match
        return {"hl7-inbound-tcp": {"port": self.port, "max_file_size": MAX_FRAME, "server_threads": SERVER_THREADS,
                                    "max_accept_delay": f"{ACCEPT_DELAY}s"}}

    def fresh_id(self, what):
        self.counter += 1
        return f"SUITE{self.run_id}{what}{self.counter}"

    # -- mllp_send ---------------------------------------------------------------

    def mllp_send(self, ctx, framed_path):
        """Runs mllp_send on a file of MLLP frames; returns the ACK frames it printed."""
        done = subprocess.run(["timeout", "60", self.mllp_send_program, "-p", str(self.port), "-f", str(framed_path),
                               "127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=90)
        if done.returncode == 124:
            raise base.Failure(f"mllp_send {framed_path} hung (killed after 60 s)")
        return done.returncode, ack_frames(done.stdout), done.stderr.decode(errors="replace")

    def send_file_messages(self, ctx, what, messages, framed_path=None):
        """Sends `messages` (raw bytes, as mllp_send frames them) on one mllp_send
        connection and checks each ACK; returns the number answered AA."""
        # mllp_send sends what lies between start and end block without the CRs
        # at either end: those are the bytes on the wire.
        messages = [m.strip(SB + CR) for m in messages]
        if framed_path is None:
            framed_path = ctx.folder("hl7-mllp-in") / f"{what}.mllp"
            framed_path.write_bytes(b"".join(SB + m + EB + CR for m in messages))
        status, acks, errors = self.mllp_send(ctx, framed_path)
        good = 0
        for i, message in enumerate(messages):
            control_id = control_id_of(message)
            if control_id:  # a readable, non-empty MSH-10: AA naming it
                check(i < len(acks), f"{what}: no ACK for message {i + 1} (MSH-10 {control_id!r}); mllp_send "
                                     f"status {status}: {errors[-500:]}")
                code, named = msa(acks[i])
                check(code == b"AA" and named == control_id,
                      f"{what}: message {i + 1} answered MSA {code!r}|{named!r}, expected AA|{control_id!r}")
                self.expected.append((f"{what} message {i + 1}", message))
                good += 1
            else:  # a refusal (AE/AR) or a closed connection, and nothing forwarded
                if i < len(acks):
                    code, _ = msa(acks[i])
                    check(code in (b"AE", b"AR"), f"{what}: malformed message answered {code!r}, not AE/AR")
                    self.say(f"{what}: malformed message {i + 1} answered {code.decode()}")
                else:
                    self.say(f"{what}: malformed message {i + 1}: connection closed without an ACK")
                self.forbidden.append((what, message, "exact"))
        return good

    # -- raw streams -------------------------------------------------------------

    def good_message_answered(self, ctx, after):
        """A good message on a fresh connection is answered AA and forwarded."""
        control_id = self.fresh_id("G")
        message = make_message(control_id, f"after {after}")
        ex = Exchange(self.port)
        try:
            check(ex.send(SB + message + EB + CR), f"after {after}: the listener closed a fresh connection at once")
            acks = ex.read_acks(1)
        finally:
            ex.close()
        check(acks, f"after {after}: a good message got no ACK")
        code, named = msa(acks[0])
        check(code == b"AA" and named == control_id.encode(),
              f"after {after}: a good message answered {code!r}|{named!r}, expected AA|{control_id}")
        self.expected.append((f"good message after {after}", message))

    def hostile(self, ctx, what, payload, ending="read", marker=None):
        """Sends `payload`, half-closes first (ending "shutdown") or not, and
        reads until the gateway closes. Returns the ACK frames seen; anything
        answered must be AE/AR. No forwarded body may contain `marker`."""
        ex = Exchange(self.port)
        try:
            ex.send(payload)
            if ending == "shutdown":
                ex.sock.shutdown(socket.SHUT_WR)
            acks = ex.closed_by_gateway()
        finally:
            ex.close()
        for ack in acks:
            code, _ = msa(ack)
            check(code in (b"AE", b"AR"), f"{what}: answered {code!r}, not AE/AR")
        self.say(f"{what}: " + (", ".join(msa(a)[0].decode() for a in acks) + " then closed" if acks else
                                "closed without an ACK"))
        if marker is not None:
            self.forbidden.append((what, marker, "contains"))
        self.good_message_answered(ctx, what)
        return acks

    def raw_streams(self, ctx):
        garbage = b"GET / HTTP/1.1\r\nHost: gateway\r\n\r\nno start block here " + os.urandom(64).replace(SB, b"")
        self.hostile(ctx, "garbage with no start block", garbage, marker=b"no start block here")

        cut = make_message(self.fresh_id("CUT"), "frame without end")
        self.hostile(ctx, "a frame without end (then EOF)", SB + cut, ending="shutdown", marker=control_id_of(cut))

        big_id = self.fresh_id("BIG")
        big = make_message(big_id, "oversized") + b"NTE|1||" + b"A" * (MAX_FRAME + 4096) + CR
        self.hostile(ctx, f"a frame of {len(big)} bytes (max_file_size {MAX_FRAME})", SB + big + EB + CR,
                     marker=big_id.encode())

        binary = bytes(range(256)) * 4 + os.urandom(2048)
        binary = binary.replace(EB, b"\x00").replace(SB, b"\x00")
        acks = self.hostile(ctx, "binary bytes in a frame", SB + binary + EB + CR, marker=binary[:300])
        check(acks, "binary bytes in a frame: no AE/AR before the close")

        for what, message in [("no MSH", b"EVN|A01|20240102101500\rPID|1||X^^^Y^MR\r"),
                              ("an MSH too short for MSH-10", b"MSH|^~\\&|SUITE|SITE\r"),
                              ("a bare MSH", b"MSH"),
                              ("an empty message", b"")]:
            acks = self.hostile(ctx, f"a message with {what}", SB + message + EB + CR)
            self.forbidden.append((f"a message with {what}", message, "exact"))
            check(acks, f"a message with {what}: no AE/AR before the close")
        empty_id = make_message("", "empty control id " + self.run_id)
        acks = self.hostile(ctx, "a message with an empty MSH-10", SB + empty_id + EB + CR,
                            marker=("empty control id " + self.run_id).encode())
        check(acks and msa(acks[0])[0] == b"AR", "a message with an empty MSH-10 was not answered AR")

        # A control character in MSH-10: the message is forwarded, the ACK must
        # not echo the control character.
        odd_id = self.fresh_id("CTL") + "\x01\x7fX"
        odd = make_message(odd_id, "control id")
        ex = Exchange(self.port)
        try:
            ex.send(SB + odd + EB + CR)
            acks = ex.read_acks(1)
        finally:
            ex.close()
        check(acks, "a control character in MSH-10: no ACK")
        code, named = msa(acks[0])
        check(code in (b"AA", b"AE", b"AR"), f"a control character in MSH-10: answered {code!r}")
        check(not any(c < 0x20 or c == 0x7F for c in acks[0].replace(CR, b"")),
              f"a control character in MSH-10 was echoed into the ACK: {acks[0]!r}")
        self.say(f"a control character in MSH-10: answered {code.decode()} with MSA-2 {named!r}")
        if code == b"AA":
            self.expected.append(("the message with a control character in MSH-10", odd))

        # Many messages on one connection, pipelined in one write.
        many = [make_message(self.fresh_id("M"), f"one of many {i}") for i in range(40)]
        ex = Exchange(self.port)
        try:
            check(ex.send(b"".join(SB + m + EB + CR for m in many)), "many messages: the listener closed early")
            acks = ex.read_acks(len(many), timeout=180)
        finally:
            ex.close()
        check(len(acks) == len(many), f"many messages on one connection: {len(acks)} ACKs of {len(many)}")
        for m, ack in zip(many, acks):
            check(msa(ack) == (b"AA", control_id_of(m)), f"many messages: {msa(ack)} for {control_id_of(m)!r}")
        self.expected.extend((f"pipelined message {i + 1}", m) for i, m in enumerate(many))
        self.say(f"{len(many)} messages pipelined on one connection: each answered AA naming its MSH-10, in order")

        # A peer that resets in the middle of a frame (after a good message on
        # the same connection, which must still count).
        first = make_message(self.fresh_id("R"), "before the reset")
        half = make_message(self.fresh_id("HALF"), "reset mid-frame")
        ex = Exchange(self.port)
        ex.send(SB + first + EB + CR)
        acks = ex.read_acks(1)
        check(acks and msa(acks[0]) == (b"AA", control_id_of(first)), "the message before the reset: no AA")
        self.expected.append(("the message before the reset", first))
        self.hostile_reset(ctx, ex, half)
        self.idle_flood(ctx)

    def idle_flood(self, ctx):
        """Idle connections hold every worker: a further one is closed after
        max_accept_delay, unserved; once they go, the listener answers again."""
        idle = [Exchange(self.port) for _ in range(SERVER_THREADS + 1)]
        try:
            time.sleep(0.5)  # every idle connection taken by a worker
            extra_id = self.fresh_id("FLOOD")
            extra = Exchange(self.port)
            began = time.monotonic()
            try:
                extra.send(SB + make_message(extra_id, "one connection too many") + EB + CR)
                acks = extra.closed_by_gateway(timeout=60)
            finally:
                extra.close()
            waited = time.monotonic() - began
            check(not acks, f"a connection beyond the workers was answered {acks!r}")
            self.forbidden.append(("a connection beyond the workers", extra_id.encode(), "contains"))
        finally:
            for ex in idle:
                ex.close()
        self.say(f"{SERVER_THREADS + 1} idle connections held every worker: one more was closed unserved after "
                 f"{waited:.1f} s (max_accept_delay {ACCEPT_DELAY} s)")
        self.good_message_answered(ctx, "the idle connections")

    def hostile_reset(self, ctx, ex, half):
        ex.send(SB + half[:len(half) // 2])
        time.sleep(0.2)
        ex.close(reset=True)
        self.forbidden.append(("a frame cut by a reset", control_id_of(half), "contains"))
        self.say("a peer that reset mid-frame: sent")
        self.good_message_answered(ctx, "a reset mid-frame")

    # -- checks at the simulator -------------------------------------------------

    def check_simulator(self, ctx):
        want = [m for _, m in self.expected]

        def missing_now():
            bodies = tcp_bodies(ctx)
            return [w for w, m in self.expected if bodies.count(m) < want.count(m)]

        try:
            wait_for("the simulator to hold every acknowledged message's bytes", lambda: not missing_now(),
                     timeout=120)
        except base.Failure:
            raise base.Failure(f"acknowledged AA but not at the simulator byte for byte: {missing_now()}")
        bodies = tcp_bodies(ctx)
        for what, marker, how in self.forbidden:
            hits = [b for b in bodies if (b == marker if how == "exact" else marker in b)]
            if hits:
                raise base.Failure(f"{what} was forwarded to the cloud: {hits[0][:200]!r}")
        self.say(f"the simulator holds the exact bytes of all {len(self.expected)} acknowledged messages; "
                 f"none of {len(self.forbidden)} refused or cut inputs was forwarded")

    def run(self, ctx, phase):
        began = time.monotonic()
        wait_for(f"the MLLP listener on port {self.port}", lambda: base.listening(self.port), timeout=60)
        with INBOUND_FAULTS:
            if phase == 1:
                self.phase1(ctx)
            else:
                self.phase2(ctx)
            self.check_simulator(ctx)
        self.say(f"phase {phase} took {time.monotonic() - began:.1f} s")

    def phase1(self, ctx):
        if ctx.corpus is None or not (ctx.corpus / "hl7").is_dir():
            self.skip_part(f"the corpus's HL7 files: no corpus ({ctx.corpus_note})")
        else:
            files = sorted((ctx.corpus / "hl7").glob("*.hl7"))
            for path in files:
                self.send_file_messages(ctx, path.stem, [path.read_bytes()])
            self.say(f"mllp_send: {len(files)} corpus files, one per connection; the good ones answered AA naming "
                     f"their MSH-10")
            stream = ctx.corpus / "hl7" / "hl7_three_messages.mllp"
            if stream.exists():
                messages = [m for m in stream.read_bytes().split(EB) if m.strip(SB + CR)]
                good = self.send_file_messages(ctx, stream.name, messages, framed_path=stream)
                check(good == 3, f"{stream.name}: {good} of 3 messages answered AA")
                self.say(f"mllp_send {stream.name}: 3 messages on one connection, each answered AA naming its MSH-10")
            else:
                self.skip_part("the corpus has no hl7_three_messages.mllp")
        generated = [make_message(self.fresh_id("S"), f"mllp_send {i}") for i in range(3)]
        self.send_file_messages(ctx, "generated", generated)
        self.raw_streams(ctx)

    def phase2(self, ctx):
        fresh = [make_message(self.fresh_id("P2"), f"after the restart {i}") for i in range(5)]
        self.send_file_messages(ctx, "phase 2", fresh)
        self.say("after the restart: 5 messages on one mllp_send connection answered AA")
        self.good_message_answered(ctx, "the restart")
