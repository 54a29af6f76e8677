"""The simulated cloud service alone, driven by a Python TLS client (the prelude
and its faults, request lines recorded verbatim, replies from preloaded queues,
an inbound HL7 body in the certificate session, the control channel) and by the
reference client cloud-sim-client for what needs the switch to the
pre-shared-key session (sized replies, uploads and their faults)."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

from cloud_sim import CloudSim

BINARY = None
CLIENT = None


class CloudSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = CloudSim(BINARY).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.sim.__exit__(None, None, None)

    def setUp(self):
        self.sim.control({"cmd": "reset"})

    def records(self, count):
        self.sim.control({"cmd": "wait", "count": count, "timeout_ms": 10000})
        return self.sim.control({"cmd": "received"})["received"]

    def test_prelude_and_echo(self):
        line = "echo|CALLED|CALLING|T|1|~~"
        self.assertEqual(self.sim.request(line), b"ok")
        [record] = self.records(1)
        self.assertEqual(record["line"], line)
        self.assertEqual(record["verb"], "echo")
        self.assertEqual(record["token"], "T")
        self.assertEqual(record["result"], "ok")
        self.assertTrue(record["peer"].startswith("127.0.0.1:"))

    def test_lines_are_recorded_verbatim(self):
        lines = {
            "confirm_routing": ("T|dDicom|id|42|~~", b"ok"),
            "failed_routing": ("T|dDicom|id|42-no route to AE|~~", b"ok"),
            "confirm_hl7": ("outbound-confirm-HL7|T|m-1", b"OK"),
            "unknown": ("T|SOMETHING|~~", b"NO"),
        }
        for verb, (line, reply) in lines.items():
            with self.subTest(verb):
                self.assertEqual(self.sim.request(line), reply)
        received = self.records(len(lines))
        self.assertEqual([r["line"] for r in received], [line for line, _ in lines.values()])
        self.assertEqual([r["verb"] for r in received], list(lines))

    def test_prelude_faults_apply_to_the_next_connections(self):
        self.sim.control({"cmd": "fault", "verb": "prelude", "reply": "NO", "count": 2})
        for _ in range(2):
            plain, answer = self.sim.prelude()
            self.assertEqual(answer, b"NO")
            plain.close()
        plain, answer = self.sim.prelude()
        self.assertEqual(answer, b"OK")
        plain.close()
        self.sim.control({"cmd": "fault", "verb": "prelude", "close": True, "count": 1})
        plain, answer = self.sim.prelude()
        self.assertEqual(answer, b"")
        plain.close()

    def test_reply_faults_per_verb(self):
        self.sim.control({"cmd": "fault", "verb": "echo", "reply": "XY", "count": 1})
        self.sim.control({"cmd": "fault", "verb": "confirm_routing", "reply": "NO"})
        self.assertEqual(self.sim.request("echo|A|B|T|1|~~"), b"XY")
        self.assertEqual(self.sim.request("echo|A|B|T|1|~~"), b"ok")
        self.assertEqual(self.sim.request("T|dDicom|id|1|~~"), b"NO")
        self.assertEqual(self.sim.request("T|dDicom|id|2|~~"), b"NO")
        self.sim.control({"cmd": "clear_faults"})
        self.assertEqual(self.sim.request("T|dDicom|id|3|~~"), b"ok")
        # A request that is hung up on: no answer, and so recorded.
        self.sim.control({"cmd": "fault", "verb": "echo", "close": True, "count": 1})
        self.assertEqual(self.sim.request("echo|A|B|T|2|~~"), b"")
        self.assertEqual(self.records(1)[-1]["result"], "closed at the request")
        self.assertEqual(self.sim.request("echo|A|B|T|3|~~"), b"ok")
        # Oversize and delayed free text.
        self.sim.control({"cmd": "fault", "verb": "heartbeat", "body_size": 20481, "delay_ms": 200, "count": 1})
        self.assertEqual(self.sim.request("heartbeat|fqdn=T|~~"), b"a" * 20481)

    def test_settle_waits_for_records_that_end_late(self):
        # The client has its answer before the record shows how the session ended.
        self.sim.control({"cmd": "fault", "verb": "confirm_hl7", "record_delay_ms": 300, "count": 2})
        for n in range(2):
            self.assertEqual(self.sim.request(f"outbound-confirm-HL7|T|m-{n}"), b"OK")
        self.sim.control({"cmd": "settle", "timeout_ms": 10000})
        received = self.sim.control({"cmd": "received"})["received"]
        self.assertEqual([r["result"] for r in received], ["ok", "ok"])

    def test_queues_are_preloaded_and_handed_out(self):
        self.sim.control({"cmd": "push", "queue": "external", "item": "12|AE1|uri"})
        message = {"id": 7, "outbound_message": "MSH|^~\\&|X\r"}
        self.sim.control({"cmd": "push", "queue": "outbound_hl7", "item": message})
        self.sim.control({"cmd": "push", "queue": "outbound_hl7", "item": {"id": 8, "outbound_message": "M2"}})
        self.assertEqual(self.sim.control({"cmd": "queues"})["queues"]["outbound_hl7"], 2)

        self.assertEqual(self.sim.request("T|qDicom1|deviceId|T|~~"), b"12|AE1|uri")
        self.assertEqual(self.sim.request("T|qDicom1|deviceId|T|~~"), b"0|title|NONE")
        reply = json.loads(self.sim.request("outbound-HL7|T|00000001"))
        self.assertEqual(reply, {"hl7_outbound_messages": [message]})
        reply = json.loads(self.sim.request("outbound-HL7|T|00000014"))
        self.assertEqual([m["id"] for m in reply["hl7_outbound_messages"]], [8])
        self.assertEqual(json.loads(self.sim.request("outbound-HL7|T|00000014")), {"hl7_outbound_messages": []})
        self.assertEqual(self.sim.control({"cmd": "queues"})["queues"]["outbound_hl7"], 0)

        # Items meant for one batch size: a poll asking for another count passes
        # them over and takes what is free; the queue keeps them in order.
        for item_id, for_count in [(1, 5), (2, None), (3, 7), (4, 5)]:
            push = {"cmd": "push", "queue": "outbound_hl7", "item": {"id": item_id, "outbound_message": "M"}}
            self.sim.control(push if for_count is None else dict(push, for_count=for_count))
        ids = lambda count: [m["id"] for m in json.loads(
            self.sim.request(f"outbound-HL7|T|{count:08x}"))["hl7_outbound_messages"]]
        self.assertEqual(ids(20), [2])
        self.assertEqual(ids(5), [1, 4])
        self.assertEqual(ids(20), [])
        self.assertEqual(self.sim.control({"cmd": "queues"})["queues"]["outbound_hl7"], 1)
        self.assertEqual(ids(7), [3])

        self.sim.control({"cmd": "heartbeat_reply", "text": "acct=a&display_name=Site%201"})
        line = "heartbeat|embedded_type=x&fqdn=T&os=Linux 6 arch=x64 distro=Debian&version=1.0|~~"
        self.assertEqual(self.sim.request(line), b"acct=a&display_name=Site%201")
        records = self.records(10)
        self.assertEqual(records[-1]["line"], line)
        self.assertEqual(records[-1]["token"], "T")

    def test_inbound_hl7_body_in_the_certificate_session(self):
        body = b"MSH|^~\\&|LAB\rPID|1||42\r"
        line = "inbound-HL7|T|tcp|%08x" % len(body)
        self.assertEqual(self.sim.request(line, body=body), b"OKOK")
        [record] = self.records(1)
        self.assertEqual(record["line"], line)
        self.assertEqual(record["verb"], "inbound_hl7")
        self.assertEqual(record["body_size"], len(body))
        self.assertEqual(record["body_sha256"], hashlib.sha256(body).hexdigest())
        self.assertEqual(base64.b64decode(record["body_b64"]), body)
        self.assertEqual(record["psk"], "")

    def test_sized_reply_ends_the_certificate_session(self):
        # A sized reply announces its size and ends the session with close_notify;
        # the body would follow in the pre-shared-key session (not spoken here).
        self.sim.control({"cmd": "push", "queue": "downlink", "item": {"id": 1, "uri": "u", "path": "p"}})
        plain, answer = self.sim.prelude()
        session = self.sim.tls(plain)
        session.sendall(b"T|CheckDownlinkRoutings|wanted|50|~~")
        size = len(json.dumps({"routings": [{"id": 1, "path": "p", "uri": "u"}]}, separators=(",", ":")))
        self.assertEqual(self.sim.read_to_close(session), b"OK|%d" % size)
        session.close()

    def client(self, line, *options, ok=True):
        """Runs the reference client for one conversation; returns its JSON result."""
        done = subprocess.run([CLIENT, "--port", str(self.sim.port), "--ca", self.sim.ca, "--keys", self.sim.keys,
                               *options, line], capture_output=True, text=True, timeout=120)
        result = json.loads(done.stdout)
        self.assertEqual(done.returncode == 0, ok, result)
        return result

    def test_uploads_after_the_switch_arrive_hash_equal(self):
        with tempfile.TemporaryDirectory() as folder:
            for size in (0, 1024, 5 * 1024 * 1024):
                with self.subTest(size=size):
                    data = os.urandom(size)
                    path = os.path.join(folder, "upload")
                    with open(path, "wb") as f:
                        f.write(data)
                    line = "T/127.0.0.1|N.dcm|%d|Export|Export|~~|1|" % size
                    result = self.client(line, "--upload", path)
                    self.assertEqual((result["reply"], result["last"], result["psk"]), ("OK", "ok", "TLSv1.3"))
                    record = self.sim.control({"cmd": "received", "clear": True})["received"][-1]
                    self.assertEqual(record["line"], line)
                    self.assertEqual(record["verb"], "dicom")
                    self.assertEqual(record["body_size"], size)
                    self.assertEqual(record["body_sha256"], hashlib.sha256(data).hexdigest())
                    self.assertEqual((record["psk"], record["psk_identity"]), ("TLSv1.3", "Client_identity"))
            # A document, with the pre-shared-key session held to TLS 1.2.
            with open(path, "wb") as f:
                f.write(b"%PDF-1.4")
            line = 'T/127.0.0.1|{"file_suffix":"pdf","patient_id":"P1"}|8|Export|Export|~~|1|'
            result = self.client(line, "--upload", path, "--tls12")
            self.assertEqual((result["last"], result["psk"]), ("ok", "TLSv1.2"))
            record = self.records(1)[-1]
            self.assertEqual((record["verb"], record["psk_identity"]), ("document", "Nothing"))
            # Refused at the request, or at the end.
            self.sim.control({"cmd": "fault", "verb": "dicom", "reply": "NO", "count": 1})
            self.sim.control({"cmd": "fault", "verb": "dicom", "final_reply": "NO", "count": 1})
            self.assertIn("upload refused: NO", self.client("T/1.2.3.4|N.dcm|8|A|B|~~|1|", "--upload", path, ok=False)["error"])
            self.assertEqual(self.client("T/1.2.3.4|N.dcm|8|A|B|~~|1|", "--upload", path)["last"], "NO")

    def test_repeats_refused_when_asked_and_bodies_kept_on_disk(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "upload")
            data = os.urandom(2 * 1024 * 1024)  # above what the record keeps itself
            with open(path, "wb") as f:
                f.write(data)
            line = "T/127.0.0.1|2.25.7.dcm|%d|A|B|~~|1|" % len(data)
            other = "T/127.0.0.1|2.25.8.dcm|%d|A|B|~~|1|" % len(data)
            bodies = os.path.join(folder, "bodies")
            os.mkdir(bodies)
            self.sim.control({"cmd": "keep_bodies", "dir": bodies})
            # By default a repeat is taken like any upload.
            for _ in range(2):
                self.assertEqual(self.client(line, "--upload", path)["last"], "ok")
            self.sim.control({"cmd": "repeats", "refuse": True})
            self.assertIn("upload refused: NO", self.client(line, "--upload", path, ok=False)["error"])
            self.assertEqual(self.client(other, "--upload", path)["last"], "ok")
            self.assertIn("upload refused: NO", self.client(other, "--upload", path, ok=False)["error"])
            self.sim.control({"cmd": "repeats", "refuse": False})
            self.assertEqual(self.client(other, "--upload", path)["last"], "ok")
            records = self.records(6)
            self.assertEqual([r["result"] for r in records],
                             ["ok", "ok", "repeat refused", "ok", "repeat refused", "ok"])
            for record in records:
                if record["result"] == "ok":
                    with open(record["body_path"], "rb") as f:
                        self.assertEqual(f.read(), data)
                else:
                    self.assertNotIn("body_path", record)
            # A reset forgets what was delivered and keeps no more bodies.
            self.sim.control({"cmd": "reset"})
            self.sim.control({"cmd": "repeats", "refuse": True})
            self.assertEqual(self.client(line, "--upload", path)["last"], "ok")
            self.assertNotIn("body_path", self.records(1)[0])
            self.assertRaises(AssertionError, self.sim.control, {"cmd": "keep_bodies", "dir": os.path.join(folder, "no")})

    def test_sized_replies_in_the_pre_shared_key_session(self):
        routing = {"id": 1, "uri": "u1", "path": "p1"}
        self.sim.control({"cmd": "push", "queue": "downlink", "item": routing})
        self.sim.control({"cmd": "push", "queue": "studies", "item": {"StudyInstanceUID": "1.2"}})
        self.sim.control({"cmd": "push", "queue": "worklist", "item": {"PatientID": "P"}})
        result = self.client("T|CheckDownlinkRoutings|wanted|50|~~", "--sized")
        self.assertEqual(json.loads(result["body"]), {"routings": [routing]})
        self.assertEqual(result["reply"], "OK|%d" % result["size"])
        self.assertEqual(json.loads(self.client("T|CheckDownlinkRoutings|wanted|50|~~", "--sized")["body"]),
                         {"routings": []})
        self.assertEqual(json.loads(self.client("T|STUDIES|time-since|1700000000000|~~", "--sized")["body"]),
                         {"studies": [{"StudyInstanceUID": "1.2"}]})
        self.assertEqual(json.loads(self.client("T|WORKLIST|keys|PatientID=P&Modality=CT|~~", "--sized")["body"]),
                         {"worklist_response": [{"PatientID": "P"}]})

        # Files by uri, from the control channel or from disk.
        data = os.urandom(3000)
        self.sim.control({"cmd": "file", "uri": "u1", "data_b64": base64.b64encode(data).decode()})
        result = self.client("T|DICOM|uri|u1|~~", "--sized")
        self.assertEqual((result["size"], result["sha256"]), (3000, hashlib.sha256(data).hexdigest()))
        with tempfile.NamedTemporaryFile() as f:
            big = os.urandom(2 * 1024 * 1024 + 5)
            f.write(big)
            f.flush()
            self.sim.control({"cmd": "file", "uri": "big", "path": f.name})
            result = self.client("T|DICOM|uri|big|~~", "--sized", "--tls12")
            self.assertEqual((result["size"], result["sha256"], result["psk"]),
                             (len(big), hashlib.sha256(big).hexdigest(), "TLSv1.2"))
        self.sim.control({"cmd": "file", "uri": "empty", "data_b64": ""})
        self.assertEqual(self.client("T|DICOM|uri|empty|~~", "--sized")["size"], 0)
        self.assertEqual(self.client("T|DICOM|uri|missing|~~")["reply"], "NO")

    def test_sized_reply_faults(self):
        self.sim.control({"cmd": "fault", "verb": "downlink", "body": "[]", "count": 1})
        self.assertEqual(self.client("T|CheckDownlinkRoutings|wanted|1|~~", "--sized")["body"], "[]")
        self.sim.control({"cmd": "fault", "verb": "downlink", "body": "{}", "short_by": 1, "count": 1})
        result = self.client("T|CheckDownlinkRoutings|wanted|1|~~", "--sized", ok=False)
        self.assertEqual((result["reply"], result["size"]), ("OK|2", 1))
        self.sim.control({"cmd": "fault", "verb": "fetch", "size_text": "1" * 21, "count": 1})
        self.assertEqual(self.client("T|DICOM|uri|x|~~")["reply"], "OK|" + "1" * 21)
        self.sim.control({"cmd": "fault", "verb": "studies", "wrong_secret": True, "count": 1})
        result = self.client("T|STUDIES|time-since|0|~~", "--sized", ok=False)
        self.assertIn("pre-shared-key handshake failed", result["error"])
        self.assertEqual(self.records(4)[-1]["result"], "failed")
        self.sim.control({"cmd": "fault", "verb": "worklist", "psk_max_tls": "1.2", "count": 1})
        self.assertEqual(self.client("T|WORKLIST|keys|a=b|~~", "--sized")["psk"], "TLSv1.2")

    def test_control_channel_refuses_bad_commands(self):
        for request in ({"cmd": "nope"}, {"cmd": "push", "queue": "nope", "item": 1},
                        {"cmd": "fault", "verb": "echo", "replly": "NO"}):
            self.sim.control_socket.sendall((json.dumps(request) + "\n").encode())
            reply = json.loads(self.sim.control_file.readline())
            self.assertFalse(reply["ok"], request)
            self.assertTrue(reply["error"])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CLIENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
