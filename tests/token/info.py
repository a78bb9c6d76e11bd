#!/usr/bin/python3
"""Prints, as JSON, the library, slot and token information of a PKCS#11
module as PyKCS11 reads it: text fields unstripped, versions as [major, minor].

Usage: info.py MODULE SLOT_INDEX   (SOFTHSM2_CONF selects the token folder)
"""
import json
import sys

import PyKCS11


def version(v):
    # PyKCS11 gives token and library versions as tuples, slot versions as "2.06".
    if isinstance(v, str):
        major, minor = v.split(".")
        return [int(major), int(minor)]
    return [int(v[0]), int(v[1])]


def main(module, slot_index):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    info = lib.getInfo()
    slots = lib.getSlotList(tokenPresent=False)
    slot = slots[int(slot_index)]
    si = lib.getSlotInfo(slot)
    ti = lib.getTokenInfo(slot)
    json.dump({
        "library": {
            "manufacturerID": info.manufacturerID,
            "libraryDescription": info.libraryDescription,
            "libraryVersion": version(info.libraryVersion),
            "cryptokiVersion": version(info.cryptokiVersion),
        },
        "slots": len(slots),
        "slot": {
            "manufacturerID": si.manufacturerID,
            "slotDescription": si.slotDescription,
            "hardwareVersion": version(si.hardwareVersion),
            "firmwareVersion": version(si.firmwareVersion),
        },
        "token": {
            "manufacturerID": ti.manufacturerID,
            "label": ti.label,
            "model": ti.model,
            "serialNumber": ti.serialNumber,
            "ulMinPinLen": ti.ulMinPinLen,
            "ulMaxPinLen": ti.ulMaxPinLen,
            "hardwareVersion": version(ti.hardwareVersion),
            "firmwareVersion": version(ti.firmwareVersion),
        },
    }, sys.stdout)


if __name__ == "__main__":
    main(*sys.argv[1:])
