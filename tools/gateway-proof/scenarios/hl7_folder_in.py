"""The hl7-folder-in group of the end-to-end suite (suite.py): the watched HL7
folder "hl7-inbound".

Phase 1 drops the corpus's HL7 files (malformed ones and the MLLP stream
included: the folder uploads every complete file as it is) with cp, and fresh
messages with mv (written outside the folder under another name, then renamed
in); one file is written slowly by a writer that keeps it open, and must go up
whole. A symbolic link (to a file outside the folder) and a FIFO must go to
"ignored", unopened. Every other file must reach the simulator byte for byte
(uploads named "file") and leave the folder. One more file is dropped at the
very end of phase 1 and must have gone up by the end of phase 2 (if it was
still in flight at the stop). Phase 2 arms one refusal of the upload's line and
one of the upload's last answer ("NO" at the simulator): each refused file must
land in "rejected", unchanged.
"""

import os
import subprocess
import time
import uuid

import base
import hl7_mllp_in
from base import check, wait_for

FOLDER_SETTINGS = {"min_file_interval": "1s", "max_file_interval": "3s", "failsafe_idle_interval": "5s",
                   "failsafe_kickback_interval": "1s"}
# How long a refusal is tried again while other groups clear the simulator's faults.
REFUSAL_WAIT = 300


def file_bodies(ctx):
    """The bodies uploaded by the watched folder so far (uploads named "file")."""
    bodies = []
    for record in ctx.records("inbound_hl7"):
        fields = record["line"].split("|")
        if len(fields) > 2 and fields[2] == "file" and record.get("body_path") and os.path.exists(record["body_path"]):
            bodies.append(ctx.body(record))
    return bodies


class Scenario(base.Scenario):
    name = "hl7-folder-in"

    def configure(self, ctx):
        self.folder = ctx.folder("hl7-inbound")
        self.staging = ctx.folder("hl7-inbound-staging")  # same file system: mv is a rename
        self.run_id = uuid.uuid4().hex[:8]
        self.expected = []  # (name, bytes) the simulator must hold
        self.straggler = None
        return {"hl7-inbound": dict(FOLDER_SETTINGS, path=str(self.folder))}

    def message(self, tag):
        return hl7_mllp_in.make_message(f"FOLDER{self.run_id}{tag}", f"folder {tag}")

    def waiting_files(self):
        """Files still waiting in the watched folder (it takes its direct children only)."""
        return sorted(e.name for e in os.scandir(self.folder) if not e.is_dir(follow_symlinks=False))

    def missing_uploads(self, ctx, expected):
        bodies = file_bodies(ctx)
        wanted = [b for _, b in expected]
        return [name for name, b in expected if bodies.count(b) < wanted.count(b)]

    def wait_uploaded(self, ctx, expected, what):
        try:
            wait_for(what, lambda: not self.missing_uploads(ctx, expected) and not self.waiting_files(), timeout=120)
        except base.Failure:
            raise base.Failure(f"{what}: not uploaded byte for byte: {self.missing_uploads(ctx, expected)}; "
                               f"still in the folder: {self.waiting_files()}")

    def phase1(self, ctx):
        dropped = []
        if ctx.corpus is None or not (ctx.corpus / "hl7").is_dir():
            self.skip_part(f"the corpus's HL7 files: no corpus ({ctx.corpus_note})")
        else:
            for path in sorted((ctx.corpus / "hl7").iterdir()):
                subprocess.run(["cp", str(path), str(self.folder / path.name)], check=True, timeout=60)
                dropped.append((f"cp {path.name}", path.read_bytes()))
            self.say(f"cp: {len(dropped)} corpus files (malformed ones and the MLLP stream among them)")
        for i in range(3):
            data = self.message(f"MV{i}")
            staged = self.staging / f"incoming-{i}.part"
            staged.write_bytes(data)
            subprocess.run(["mv", str(staged), str(self.folder / f"moved-{i}.hl7")], check=True, timeout=60)
            dropped.append((f"mv moved-{i}.hl7", data))
        # The folder takes its direct children only: a subfolder's file stays.
        sub = self.folder / "sub"
        sub.mkdir()
        sub_data = self.message("SUB")
        (sub / "in-subfolder.hl7").write_bytes(sub_data)

        # A link to a file outside the folder and a FIFO: "ignored", unopened.
        outside = ctx.folder("hl7-inbound-outside") / "not-for-upload.hl7"
        secret = self.message("LINKTARGET")
        outside.write_bytes(secret)
        os.symlink(outside, self.folder / "link.hl7")
        os.mkfifo(self.folder / "fifo.hl7")

        # A slow writer that keeps its file open: the file goes up whole.
        slow = self.message("SLOW") + b"NTE|1||" + b"S" * 200000 + b"\r"
        with open(self.folder / "slow.hl7", "wb") as out:
            for i in range(0, len(slow), 50000):
                out.write(slow[i:i + 50000])
                out.flush()
                time.sleep(1.0)
        dropped.append(("a file written slowly, kept open for 4 s", slow))
        self.expected.extend(dropped)

        self.wait_uploaded(ctx, dropped, "every dropped file uploaded and gone from the folder")
        ignored = self.folder / "ignored"
        wait_for("the link and the FIFO in \"ignored\"",
                 lambda: (ignored / "link.hl7").is_symlink() and (ignored / "fifo.hl7").exists(), timeout=60)
        check(os.path.stat.S_ISFIFO(os.lstat(ignored / "fifo.hl7").st_mode), "ignored/fifo.hl7 is no longer a FIFO")
        check(outside.read_bytes() == secret, "the link's target outside the folder was changed")
        check(secret not in file_bodies(ctx), "the file behind a link was uploaded")
        check(not (self.folder / "rejected").exists() or not any((self.folder / "rejected").iterdir()),
              f"files rejected without a refusal: {list((self.folder / 'rejected').iterdir())}")
        check((sub / "in-subfolder.hl7").read_bytes() == sub_data and sub_data not in file_bodies(ctx),
              "a file in a subfolder of the HL7 folder was taken")
        self.say(f"{len(dropped)} files (cp, mv, a slow writer) uploaded byte for byte and gone; "
                 f"the link and the FIFO moved into \"ignored\" unopened; a subfolder's file left alone")

        # One more at the very end: in flight at the stop, or already gone up.
        self.straggler = ("dropped at the end of phase 1", self.message("LAST"))
        (self.staging / "last.part").write_bytes(self.straggler[1])
        os.rename(self.staging / "last.part", self.folder / "last.hl7")

    def refused(self, ctx, fault, name, tag):
        """Drops one file while `fault` is armed (alone: no other inbound HL7
        upload may take it) and waits for it in "rejected". Should the fault be
        gone before the upload came (another group cleared the simulator's
        faults), the file goes up: then it is tried again, for up to
        REFUSAL_WAIT seconds (on a busy machine other groups may clear faults
        often)."""
        rejected = self.folder / "rejected"
        deadline = time.monotonic() + REFUSAL_WAIT
        attempt = 0
        while time.monotonic() < deadline:
            attempt += 1
            data = self.message(f"{tag}{attempt}")

            def outcome():
                # Gone from the folder first: the move into "rejected" is a
                # rename, so by then the rejected copy is there (the simulator
                # keeps the body of a refused upload too).
                if (self.folder / name).exists():
                    return None
                held = [p for p in rejected.iterdir() if p.read_bytes() == data] if rejected.is_dir() else []
                return ("rejected", held[0]) if held else ("uploaded", None)

            with hl7_mllp_in.INBOUND_FAULTS:
                wait_for("the folder empty before the refusal", lambda: not self.waiting_files(), timeout=120)
                ctx.sim.control(dict({"cmd": "fault", "verb": "inbound_hl7", "count": 1}, **fault))
                (self.staging / "refused.part").write_bytes(data)
                os.rename(self.staging / "refused.part", self.folder / name)
                result, held = wait_for(f"{name} handled under the fault {fault}", outcome, timeout=120)
            if result == "rejected":
                self.say(f"a refusal ({fault}) moved {name} into \"rejected\" (as {held.name}), unchanged")
                return
            check(data in file_bodies(ctx), f"{name} left the folder, neither rejected nor uploaded")
            self.say(f"{name} went up in spite of the fault {fault} (cleared by another group?): once more")
        raise base.Failure(f"a refusal ({fault}) never moved {name} into \"rejected\" in {REFUSAL_WAIT} s "
                           f"({attempt} tries)")

    def phase2(self, ctx):
        if self.straggler is None:
            raise base.Failure("phase 1 did not get as far as the last file")
        self.wait_uploaded(ctx, [self.straggler], "the file dropped at the end of phase 1")
        self.say("the file dropped at the end of phase 1 went up (at the latest after the restart)")
        fresh = [(f"phase 2 file {i}", self.message(f"P2{i}")) for i in range(2)]
        for i, (_, data) in enumerate(fresh):
            (self.staging / f"p2-{i}.part").write_bytes(data)
            os.rename(self.staging / f"p2-{i}.part", self.folder / f"p2-{i}.hl7")
        self.wait_uploaded(ctx, fresh, "files dropped after the restart")
        self.refused(ctx, {"reply": "NO"}, "refused-line.hl7", "NOLINE")
        self.refused(ctx, {"final_reply": "NO"}, "refused-final.hl7", "NOFINAL")
        # The folder keeps serving after the refusals.
        after = [("after the refusals", self.message("AFTER"))]
        (self.staging / "after.part").write_bytes(after[0][1])
        os.rename(self.staging / "after.part", self.folder / "after.hl7")
        self.wait_uploaded(ctx, after, "a file dropped after the refusals")
        self.say("a file dropped after the refusals went up")
