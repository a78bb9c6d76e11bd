#!/usr/bin/python3
"""Provisions key objects in the first initialised token of a PKCS#11 module.

Usage: provision.py MODULE PIN ACTION...

Actions (key IDs in hexadecimal):
  gen:CURVE:ID:LABEL          EC key pair with the usage flags the signing tool
                              searches for (public: VERIFY, ENCRYPT, WRAP;
                              private: PRIVATE, SIGN, DECRYPT, UNWRAP)
  gen:CURVE:ID:LABEL:nowrap   the same pair with WRAP / UNWRAP (and ENCRYPT /
                              DECRYPT) FALSE: a pair the tool must not find
  gen:CURVE:ID:LABEL:nounwrap only the private key has UNWRAP (and DECRYPT)
                              FALSE: the public key is found, the private not
  compressed:CURVE:ID:LABEL   a public key object (with the usual flags) whose
                              CKA_EC_POINT holds a compressed point
  check:ID                    fails unless the pair with that ID carries the
                              flags the signing tool searches for

CURVE is prime256v1, brainpoolP256t1 or secp384r1. Run by /usr/bin/python3
(Debian's python3-pykcs11); SOFTHSM2_CONF selects the token folder.
"""
import sys

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_DECRYPT, CKA_EC_PARAMS, CKA_EC_POINT, CKA_ENCRYPT, CKA_ID,
                     CKA_KEY_TYPE, CKA_LABEL, CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_TOKEN,
                     CKA_UNWRAP, CKA_VERIFY, CKA_WRAP, CKF_RW_SESSION, CKF_SERIAL_SESSION, CKK_EC,
                     CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

# DER-encoded named-curve OIDs (CKA_EC_PARAMS).
CURVES = {
    "prime256v1": bytes.fromhex("06082a8648ce3d030107"),
    "brainpoolP256t1": bytes.fromhex("06092b2403030208010108"),
    "secp384r1": bytes.fromhex("06052b81040022"),
}

PUBLIC_FLAGS = (CKA_VERIFY, CKA_WRAP, CKA_ENCRYPT)
PRIVATE_FLAGS = (CKA_PRIVATE, CKA_SIGN, CKA_UNWRAP)


def der_octet_string(data):
    assert len(data) < 128
    return bytes([0x04, len(data)]) + data


def generate(session, curve, key_id, label, usable=True, private_usable=None):
    if private_usable is None:
        private_usable = usable
    public = [
        (CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True),
        (CKA_EC_PARAMS, CURVES[curve]), (CKA_ID, key_id), (CKA_LABEL, label),
        (CKA_VERIFY, True), (CKA_ENCRYPT, usable), (CKA_WRAP, usable),
    ]
    private = [
        (CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True),
        (CKA_PRIVATE, True), (CKA_SENSITIVE, True), (CKA_ID, key_id), (CKA_LABEL, label),
        (CKA_SIGN, True), (CKA_DECRYPT, private_usable), (CKA_UNWRAP, private_usable),
    ]
    return session.generateKeyPair(public, private, mecha=PyKCS11.Mechanism(PyKCS11.CKM_EC_KEY_PAIR_GEN, None))


def compressed(session, curve, key_id, label):
    pub, priv = generate(session, curve, b"\xff\xee" + key_id, "scratch")
    point = bytes(session.getAttributeValue(pub, [CKA_EC_POINT])[0])
    raw = point[2:]  # 04 || X || Y inside a short-form OCTET STRING
    assert raw[0] == 4 and len(raw) == 65, point.hex()
    x, y = raw[1:33], raw[33:]
    session.destroyObject(pub)
    session.destroyObject(priv)
    session.createObject([
        (CKA_CLASS, CKO_PUBLIC_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, True),
        (CKA_EC_PARAMS, CURVES[curve]), (CKA_EC_POINT, der_octet_string(bytes([2 + (y[-1] & 1)]) + x)),
        (CKA_ID, key_id), (CKA_LABEL, label),
        (CKA_VERIFY, True), (CKA_ENCRYPT, True), (CKA_WRAP, True),
    ])


def check(session, key_id):
    for cls, flags in ((CKO_PUBLIC_KEY, PUBLIC_FLAGS), (CKO_PRIVATE_KEY, PRIVATE_FLAGS)):
        objects = session.findObjects([(CKA_CLASS, cls), (CKA_ID, key_id)])
        if len(objects) != 1:
            sys.exit(f"{len(objects)} objects of class {cls} with ID {key_id.hex()}")
        values = session.getAttributeValue(objects[0], list(flags))
        if not all(values):
            names = [PyKCS11.CKA[f] for f, v in zip(flags, values) if not v]
            sys.exit(f"key {key_id.hex()} (class {cls}) lacks {', '.join(names)}")


def first_token_session(module, pin):
    """A logged-in read-write session on the module's first initialised
    token; the caller logs out and closes it."""
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slots = [s for s in lib.getSlotList(tokenPresent=True)
             if lib.getTokenInfo(s).flags & PyKCS11.CKF_TOKEN_INITIALIZED]
    if not slots:
        sys.exit("no initialised token")
    session = lib.openSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
    session.login(pin)
    # The library must outlive its session.
    session.library = lib
    return session


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    module, pin, actions = argv[0], argv[1], argv[2:]
    session = first_token_session(module, pin)
    try:
        for action in actions:
            kind, *fields = action.split(":")
            if kind == "gen":
                curve, key_id, label, *rest = fields
                generate(session, curve, bytes.fromhex(key_id), label,
                         usable=rest != ["nowrap"], private_usable=rest == [])
            elif kind == "compressed":
                curve, key_id, label = fields
                compressed(session, curve, bytes.fromhex(key_id), label)
            elif kind == "check":
                check(session, bytes.fromhex(fields[0]))
            else:
                sys.exit(f"unknown action {action}")
    finally:
        session.logout()
        session.closeSession()


if __name__ == "__main__":
    main(sys.argv[1:])
