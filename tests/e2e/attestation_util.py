"""Independent readers of a release attestation: the DSSE envelope taken
apart with json and base64, its signature checked by the openssl command
line over the pre-authentication encoding."""
import base64
import json

from conftest import openssl

PAYLOAD_TYPE = "application/vnd.in-toto+json"


def read_envelope(path):
    lines = path.read_bytes().splitlines()
    assert len(lines) == 1
    envelope = json.loads(lines[0])
    assert envelope["payloadType"] == PAYLOAD_TYPE
    return envelope, base64.b64decode(envelope["payload"], validate=True)


def pae(payload_type, body):
    t = payload_type.encode()
    return b"DSSEv1 %d %s %d %s" % (len(t), t, len(body), body)


def openssl_verifies_envelope(envelope, public_pem, tmp):
    body = base64.b64decode(envelope["payload"])
    (tmp / "pae.bin").write_bytes(pae(envelope["payloadType"], body))
    (tmp / "sig.der").write_bytes(base64.b64decode(envelope["signatures"][0]["sig"]))
    proc = openssl("dgst", "-sha256", "-verify", public_pem, "-signature", tmp / "sig.der", tmp / "pae.bin",
                   check=False)
    return proc.returncode == 0 and b"Verified OK" in proc.stdout
