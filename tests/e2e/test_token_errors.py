"""Token runs of image_signer that must stop: each prints its reason, exits
with status 1 and writes no image."""
import os
import shutil

import pytest

from conftest import msg
from token_util import SOFTHSM_MODULE, make_job, sign

EIGHT = [1, 2, 3, 4, 5, 6, 7, 8]
CANNOT_EXTRACT = msg("error", "Error: Cannot extract public key from pkcs11 module !\n")
CANNOT_SIGN = msg("error", "Error: Error occured while generating signature.\n")
SYSTEM_ZLIB = "/usr/lib/x86_64-linux-gnu/libz.so.1"


def module_copy(name, source=SOFTHSM_MODULE):
    def make(folder):
        if not os.path.exists(source):
            pytest.fail(f"{source} is missing")
        path = folder / name
        shutil.copyfile(source, path)
        return path
    return make


def module_file(name, content):
    def make(folder):
        path = folder / name
        path.write_bytes(content)
        return path
    return make


# id: (token key actions, key indexes, extra options, module maker, PIN, expected texts)
# A key action "p256:ID" is a pkcs11-tool key pair; anything else goes to provision.py.
# "{module}" in an expected text stands for the module path of the run.
CASES = {
    "wrong-pin": (["p256:01"], [1], [], None, "0000-wrong",
                  ["\nError: CKR_PIN_INCORRECT\n", CANNOT_EXTRACT]),
    "v2-without-active-key": ([], EIGHT, ["-of", "1"], None, None,
                              [msg("error", "Error: Missing active key option for header v2 ! \n")]),
    "active-key-out-of-range": ([], EIGHT, ["-of", "1", "-aki", "8"], None, None,
                                [msg("error", "Error: Active key index value is out of range ! \n")]),
    "module-missing": ([], [1], [], lambda folder: folder / "absent" / "libnone.so", None,
                       [msg("error", "Error: PKCS#11 module does not exist: ") + msg("error", "{module}")]),
    "module-extension": ([], [1], [], module_copy("libtoken.SO"), None,
                         [msg("error", "Error: module library is not recognized extension\n")]),
    "module-empty": ([], [1], [], module_file("libempty.so", b""), None,
                     [msg("error", "Error: module library is empty\n")]),
    "not-a-pkcs11-module": ([], [1], [], module_copy("libz.so", SYSTEM_ZLIB), None,
                            ["Error loading pkcs#11 module functions : {module}\n"]),
    "not-a-library": ([], [1], [], module_file("libjunk.so", b"not a shared object\n"), None,
                      ["Error loading pkcs#11 module : {module}\nError : "]),
    "slot-without-token": (["p256:01"], [1], ["-si", "1"], None, None,
                           ["   Slots number       : 2\n", "   Slot index       : 1\n",
                            "\nError: CKR_TOKEN_NOT_RECOGNIZED\n", CANNOT_EXTRACT]),
    "slot-out-of-range": (["p256:01"], [1], ["-si", "2"], None, None,
                          ["   Slots number       : 2\nError: slot index 2 is out of range, the module has 2 slots\n"]),
    "key-not-in-token": (["p256:01"], [7], [], None, None,
                         ["   ID      : 0x7\nError: no public key object with ID 0x7 found\n", CANNOT_EXTRACT]),
    "key-without-wrap": (["gen:prime256v1:03:nowrap-key:nowrap"], [3], [], None, None,
                         ["   ID      : 0x3\nError: no public key object with ID 0x3 found\n", CANNOT_EXTRACT]),
    "private-key-without-unwrap": (["gen:prime256v1:0106:nounwrap-key:nounwrap"], [0x106], [], None, None,
                                   ["   ID      : 0x106\nError: no private key object with ID 0x106 found\n",
                                    CANNOT_SIGN]),
    "key-on-other-curve": (["p256:01"], [1], ["-a", "2"], None, None,
                           ["Error: token public key with ID 0x1 is on prime256v1, not on brainpoolP256t1\n",
                            CANNOT_EXTRACT]),
    "compressed-point": (["compressed:prime256v1:04:compressed-key"], [4], [], None, None,
                         ["Error: token public key with ID 0x4: the point is not an uncompressed point on "
                          "prime256v1\n", CANNOT_EXTRACT]),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_token_run_refused(runner, tmp_path, case):
    actions, key_indexes, extra, make_module, pin, expected = case
    job = make_job(runner, tmp_path)
    p256 = [a.split(":")[1] for a in actions if a.startswith("p256:")]
    if p256:
        job.token.add_keys("prime256v1", p256)
    others = [a for a in actions if not a.startswith("p256:")]
    if others:
        job.token.provision(*others)
    module = SOFTHSM_MODULE
    if make_module is not None:
        module = make_module(runner.cwd)

    result, out = sign(runner, job, key_indexes, "prime256v1", *extra, module=module, pin=pin)
    assert result.rc == 1, result
    for text in expected:
        assert text.replace("{module}", str(module)) in result.out, result
    assert not out.exists()
    assert (pin or job.token.pin) not in result.out
