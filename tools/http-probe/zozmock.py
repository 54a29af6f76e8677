"""A local stand-in for the parameter store's GetParametersByPath, on 127.0.0.1.

    zozmock.py ACCESS_KEY_ID SECRET_ACCESS_KEY

Prints "port N" once it listens. Every request must be POST / with
X-Amz-Target AmazonSSM.GetParametersByPath and a JSON 1.1 body, signed with
AWS Signature Version 4 by the given key (checked here with hmac and hashlib;
host and x-amz-date must be signed). A request that fails a check gets a 400
with the store's error form. Each accepted request is logged to stderr as
"request <Path> <NextToken or ->".

Prefixes:
  /app       25 parameters /app/p01.. in pages of 10, 10 and 5
  /failing   10 parameters on page 1, a ThrottlingException on page 2
  /one /two  each the parameter /shared/x ("from-one", "from-two")
  /empty     no parameters
  /looping   one parameter per page, every page naming page 2 as the next
Values are "secret-value-<name>" unless stated.
"""
import hashlib
import hmac
import http.server
import json
import sys
import urllib.parse

KEY_ID, SECRET = sys.argv[1], sys.argv[2]


def pages_for(path):
    if path == "/app":
        params = [("/app/p%02d" % i, "secret-value-app-%02d" % i) for i in range(1, 26)]
        return [params[0:10], params[10:20], params[20:25]]
    if path == "/failing":
        return [[("/failing/p%02d" % i, "secret-value-failing-%02d" % i) for i in range(1, 11)], None]
    if path == "/one":
        return [[("/shared/x", "from-one")]]
    if path == "/two":
        return [[("/shared/x", "from-two")]]
    if path == "/looping":
        return [[("/looping/p01", "secret-value-looping-01")], [("/looping/p02", "secret-value-looping-02")]]
    return [[]]


def sign(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def check_signature(method, path, query, headers, body):
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "no SigV4 authorization"
    fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    key_id, day, region, service, terminal = fields["Credential"].split("/")
    if key_id != KEY_ID or terminal != "aws4_request":
        return "unknown credential"
    signed = fields["SignedHeaders"].split(";")
    if "host" not in signed or "x-amz-date" not in signed:
        return "host and x-amz-date must be signed"
    amz_date = headers["x-amz-date"]
    if not amz_date.startswith(day):
        return "date mismatch"
    canonical_headers = "".join("%s:%s\n" % (h, " ".join(headers.get(h, "").split())) for h in signed)
    pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical_query = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                               for k, v in pairs)
    canonical = "\n".join([method, path, canonical_query, canonical_headers, ";".join(signed),
                           hashlib.sha256(body).hexdigest()])
    scope = "/".join([day, region, service, "aws4_request"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = sign(("AWS4" + SECRET).encode(), day)
    for part in (region, service, "aws4_request"):
        key = sign(key, part)
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, fields["Signature"]):
        return "signature mismatch"
    return None


class Store(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, code, document):
        data = json.dumps(document).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, name, message):
        self.reply(400, {"__type": "com.amazonaws.ssm#" + name, "message": message})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 1 << 20:
            return self.error("ValidationException", "too large")
        body = self.rfile.read(length)
        headers = {k.lower(): v for k, v in self.headers.items()}
        url = urllib.parse.urlsplit(self.path)
        problem = check_signature("POST", url.path, url.query, headers, body)
        if problem:
            return self.error("InvalidSignatureException", problem)
        if url.path != "/" or headers.get("x-amz-target") != "AmazonSSM.GetParametersByPath":
            return self.error("UnknownOperationException", "not GetParametersByPath")
        if not headers.get("content-type", "").startswith("application/x-amz-json-1.1"):
            return self.error("ValidationException", "not JSON 1.1")
        request = json.loads(body)
        if request.get("WithDecryption") is not True or request.get("MaxResults") != 10:
            return self.error("ValidationException", "WithDecryption and MaxResults 10 expected")
        path, token = request["Path"], request.get("NextToken")
        sys.stderr.write("request %s %s\n" % (path, token or "-"))
        sys.stderr.flush()
        pages = pages_for(path)
        index = int(token[len("page"):]) - 1 if token else 0
        if index >= len(pages):
            return self.error("InvalidNextToken", "no such page")
        if pages[index] is None:
            return self.error("ThrottlingException", "Rate exceeded")
        answer = {"Parameters": [{"Name": n, "Value": v, "Type": "SecureString", "Version": 1}
                                 for n, v in pages[index]]}
        if path == "/looping":
            answer["NextToken"] = "page2"
        elif index + 1 < len(pages):
            answer["NextToken"] = "page%d" % (index + 2)
        self.reply(200, answer)

    def log_message(self, fmt, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Store)
print("port", server.server_address[1], flush=True)
server.serve_forever()
