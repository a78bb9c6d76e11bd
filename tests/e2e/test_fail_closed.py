"""image_signer checks every image it builds before writing it: a token that
returns a damaged signature (and claims it verifies) leaves no image behind."""
import os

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

    r, out = sign(runner, job, [1], "prime256v1", module=lying,
                  env={"FST_REAL_PKCS11_MODULE": SOFTHSM_MODULE})
    assert r.rc == 1, r
    assert "Error: the new image does not verify, it was not written: image does not verify: signature: invalid" in r.out
    assert "generated successfully" not in r.out
    # The earlier image is untouched.
    assert out.read_bytes() == good
    assert not [n for n in os.listdir(out.parent) if n.startswith(".")]
