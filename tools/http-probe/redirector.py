"""A local HTTP server on 127.0.0.1 that answers every request with a 302 to
LOCATION; prints "port N" once it listens and logs each request to stderr.

    redirector.py LOCATION
"""
import http.server
import sys


class Redirect(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(302)
        self.send_header("Location", sys.argv[1])
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    do_GET = do_POST = answer

    def log_message(self, fmt, *args):
        sys.stderr.write("redirector: " + (fmt % args) + "\n")


server = http.server.HTTPServer(("127.0.0.1", 0), Redirect)
print("port", server.server_address[1], flush=True)
server.serve_forever()
