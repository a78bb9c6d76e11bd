#!/usr/bin/python3
"""Prints, as JSON, every object of the first initialised token of a PKCS#11
module that its user sees, as PyKCS11 reads them: class ("public",
"private", or the class number), ID and label, the boolean attributes the
key tests look at, and for keys the EC parameters and, for public keys, the
EC point (hexadecimal).

Usage: objects.py MODULE PIN   (SOFTHSM2_CONF selects the token folder)
"""
import json
import sys

from PyKCS11 import (CKA_ALWAYS_SENSITIVE, CKA_CLASS, CKA_DECRYPT, CKA_EC_PARAMS, CKA_EC_POINT, CKA_ENCRYPT,
                     CKA_EXTRACTABLE, CKA_ID, CKA_KEY_TYPE, CKA_LABEL, CKA_LOCAL, CKA_NEVER_EXTRACTABLE,
                     CKA_PRIVATE, CKA_SENSITIVE, CKA_SIGN, CKA_TOKEN, CKA_UNWRAP, CKA_VERIFY, CKA_WRAP,
                     CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

from provision import first_token_session

FLAGS = {
    "public": {"token": CKA_TOKEN, "private": CKA_PRIVATE, "local": CKA_LOCAL, "verify": CKA_VERIFY,
               "wrap": CKA_WRAP, "encrypt": CKA_ENCRYPT},
    "private": {"token": CKA_TOKEN, "private": CKA_PRIVATE, "local": CKA_LOCAL, "sensitive": CKA_SENSITIVE,
                "extractable": CKA_EXTRACTABLE, "always_sensitive": CKA_ALWAYS_SENSITIVE,
                "never_extractable": CKA_NEVER_EXTRACTABLE, "sign": CKA_SIGN, "unwrap": CKA_UNWRAP,
                "decrypt": CKA_DECRYPT},
}


def describe(session, handle):
    cls, key_id, label = session.getAttributeValue(handle, [CKA_CLASS, CKA_ID, CKA_LABEL])
    kind = {CKO_PUBLIC_KEY: "public", CKO_PRIVATE_KEY: "private"}.get(cls, cls)
    if not isinstance(label, str):  # PyKCS11 decodes CKA_LABEL itself
        label = bytes(label or b"").decode()
    entry = {"class": kind, "id": bytes(key_id or b"").hex(), "label": label}
    if kind in FLAGS:
        names = list(FLAGS[kind])
        values = session.getAttributeValue(handle, [FLAGS[kind][n] for n in names])
        entry.update({n: bool(v) for n, v in zip(names, values)})
        key_type, params = session.getAttributeValue(handle, [CKA_KEY_TYPE, CKA_EC_PARAMS])
        entry["key_type"] = key_type
        entry["ec_params"] = bytes(params).hex()
        if kind == "public":
            entry["ec_point"] = bytes(session.getAttributeValue(handle, [CKA_EC_POINT])[0]).hex()
    return entry


def main(module, pin):
    session = first_token_session(module, pin)
    try:
        objects = [describe(session, h) for h in session.findObjects([])]
    finally:
        session.logout()
        session.closeSession()
    json.dump(sorted(objects, key=lambda o: (str(o["class"]), o["id"], o["label"])), sys.stdout, indent=1)


if __name__ == "__main__":
    main(*sys.argv[1:])
