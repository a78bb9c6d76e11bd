"""image_signer checks every image it builds before writing it: a token that
returns a damaged signature (and claims it verifies) leaves no image and no
export file behind, and a module that reports an absurd slot count ends the
run with an error, not an abort."""
import os

import pytest

from conftest import BIN_DIR
from token_util import SOFTHSM_MODULE, make_job, sign


def test_a_damaged_token_signature_is_never_written(runner, tmp_path):
    job = make_job(runner, tmp_path)
    job.token.add_keys("prime256v1", ["01"])
    lying = BIN_DIR.parent / "lib" / "liblying_pkcs11.so"
    assert lying.exists(), lying

    # The real module signs, and the image is written.
    r, out = sign(runner, job, [1], "prime256v1")
    assert r.rc == 0, r
    good = out.read_bytes()
    exports = sorted(out.parent.glob("pkcs*"))
    assert [p.name for p in exports] == ["pkcsHashPublicKey0x1.bin", "pkcsPublicKey0x1.bin"]
    for p in exports:
        p.unlink()

    r, out = sign(runner, job, [1], "prime256v1", module=lying,
                  env={"FST_REAL_PKCS11_MODULE": SOFTHSM_MODULE})
    assert r.rc == 1, r
    assert "Error: the new image does not verify, it was not written: image does not verify: signature: invalid" in r.out
    assert "generated successfully" not in r.out
    # The earlier image is untouched, and the export files of the refused
    # image were never written although the token handed out its key.
    assert "Export files : " in r.out
    assert out.read_bytes() == good
    assert not list(out.parent.glob("pkcs*"))
    assert not [n for n in os.listdir(out.parent) if n.startswith(".")]


@pytest.mark.parametrize("count", ["0x2000000000000000", "4097"])
def test_an_absurd_slot_count_is_an_error_not_an_abort(runner, tmp_path, count):
    job = make_job(runner, tmp_path)
    job.token.add_keys("prime256v1", ["01"])
    lying = BIN_DIR.parent / "lib" / "liblying_pkcs11.so"
    r, out = sign(runner, job, [1], "prime256v1", module=lying,
                  env={"FST_REAL_PKCS11_MODULE": SOFTHSM_MODULE, "FST_LYING_SLOT_COUNT": count})
    assert r.rc == 1, r
    assert f"Error: the module reports {int(count, 0)} slots, more than the 4096 this tool accepts\n" in r.out
    assert not out.exists()
