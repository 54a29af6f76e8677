"""Starting the simulated cloud service and driving it from Python (standard
library only): a test CA, a cloud key file, the process, its control channel and
a client for the plain prelude and the certificate TLS session.

    with CloudSim(binary) as sim:
        sim.control({"cmd": "push", "queue": "external", "item": "12|AE1|uri"})
        reply = sim.request("T|qDicom1|deviceId|T|~~")
"""

import json
import os
import socket
import ssl
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

DES_KEY_1 = "0e329232ea6d0d73"
PSK_SECRET = "sim-secret"


class CloudSim:
    def __init__(self, binary, psk_token="sim-token"):
        self.binary = binary
        self.psk_token = psk_token

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="cloud-sim-")
        folder = self.tmp.name
        subprocess.run(["bash", os.path.join(HERE, "make-test-ca.sh"), folder], check=True)
        self.ca = os.path.join(folder, "server_ca.crt")
        self.keys = os.path.join(folder, "cloud-keys.json")
        fd = os.open(self.keys, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"des_key_1": DES_KEY_1, "psk_secret": PSK_SECRET}, f)
        self.process = subprocess.Popen(
            [self.binary, "--cert", os.path.join(folder, "leaf.crt"), "--key", os.path.join(folder, "leaf.key"),
             "--keys", self.keys, "--psk-token", self.psk_token],
            stdout=subprocess.PIPE, text=True)
        ports = json.loads(self.process.stdout.readline())
        self.port, self.psk_port, self.control_port = ports["port"], ports["psk_port"], ports["control_port"]
        self.control_socket = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
        self.control_file = self.control_socket.makefile("r")
        return self

    def __exit__(self, *exc):
        self.control_socket.close()
        self.process.terminate()
        status = self.process.wait(timeout=30)
        self.tmp.cleanup()
        if status != 0 and exc[0] is None:
            raise AssertionError(f"cloud-sim exited with status {status}")

    def control(self, request):
        """Sends one control command; returns its reply, which must be ok."""
        self.control_socket.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(self.control_file.readline())
        if not reply.get("ok"):
            raise AssertionError(f"control {request} failed: {reply}")
        return reply

    def prelude(self):
        """A connection that has sent "!COMMAND"; returns it and the 2-byte answer."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall(b"!COMMAND")
        answer = b""
        while len(answer) < 2:
            part = s.recv(2 - len(answer))
            if not part:
                break
            answer += part
        return s, answer

    def tls(self, plain):
        """The certificate TLS session on a connection past the prelude."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.check_hostname = False
        context.load_verify_locations(self.ca)
        return context.wrap_socket(plain)

    @staticmethod
    def read_to_close(session):
        """Everything up to the server's close_notify (or the connection's end)."""
        data = b""
        while True:
            try:
                part = session.recv(65536)
            except ssl.SSLError:
                break
            if not part:
                break
            data += part
        return data

    def request(self, line, body=None, expect_close=True):
        """Prelude, TLS, one request line; for inbound HL7 the body after "OK".
        Returns everything the server sent in the certificate session."""
        plain, answer = self.prelude()
        assert answer == b"OK", answer
        session = self.tls(plain)
        session.sendall(line.encode() if isinstance(line, str) else line)
        if body is not None:
            first = session.recv(2)
            session.sendall(body)
            rest = self.read_to_close(session)
            session.close()
            return first + rest
        data = self.read_to_close(session)
        session.close()
        return data
