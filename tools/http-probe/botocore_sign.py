"""Compares the probe's SigV4 signature with botocore's SigV4Auth.

    botocore_sign.py PROBE URL BODY EPOCH

Runs "PROBE sign URL BODY EPOCH" (credentials from the environment), signs the
same request with botocore at the same time, and exits 0 when the Authorization
headers are equal.
"""
import datetime
import os
import subprocess
import sys
from unittest import mock

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

probe, url, body, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out = subprocess.run([probe, "sign", url, body, str(epoch)], check=True, capture_output=True, text=True).stdout
ours = {}
for line in out.splitlines():
    if ": " in line and not line.startswith("["):
        name, value = line.split(": ", 1)
        ours[name] = value
request = AWSRequest(method="POST", url=url, data=body.encode(),
                     headers={k: v for k, v in ours.items()
                              if k not in ("authorization", "host", "x-amz-date", "x-amz-security-token")})
credentials = Credentials(os.environ["AWS_ACCESS_KEY_ID"], os.environ["AWS_SECRET_ACCESS_KEY"],
                          os.environ.get("AWS_SESSION_TOKEN"))
fixed = datetime.datetime.utcfromtimestamp(epoch)


class FixedDateTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed


with mock.patch("botocore.auth.datetime.datetime", FixedDateTime):
    SigV4Auth(credentials, "ssm", "us-east-1").add_auth(request)
theirs = request.headers["Authorization"]
if theirs != ours.get("authorization"):
    print("ours:   ", ours.get("authorization"))
    print("botocore:", theirs)
    sys.exit(1)
print("equal:", theirs.split("Signature=")[0] + "Signature=...")
