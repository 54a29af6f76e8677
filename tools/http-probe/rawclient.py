"""Sends a request in pieces to 127.0.0.1:PORT and prints what comes back.

    rawclient.py PORT PIECE...

Each PIECE is written with Python escapes ("\\r\\n"); the pieces are sent 100 ms
apart, then everything the server sends until it closes is written to standard
output. Exits 1 when the server does not close within 20 s.
"""
import codecs
import socket
import sys
import time


def main():
    port = int(sys.argv[1])
    pieces = [codecs.escape_decode(p.encode())[0] for p in sys.argv[2:]]
    with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(0.1)
            conn.sendall(piece)
        reply = b""
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            sys.stdout.buffer.write(reply)
            return 1
    sys.stdout.buffer.write(reply)
    return 0


if __name__ == "__main__":
    sys.exit(main())
