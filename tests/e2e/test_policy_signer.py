"""image_signer --policy end to end: an image the policy refuses is never
written (its settings are refused before even the output's folder is made,
its key before the image is staged, the staged image before it is
committed), with the verifier's words; and the fail-closed default of a
version 2 run given a key but no -of."""
import pytest

from conftest import openssl, sha256
from policy_util import image_args, make_image, verdicts, write_policy
from signer_util import PASSWORD, keysets, payload  # noqa: F401  (keysets is a fixture)

OPEN = "[defaults]\nallow_other_types = true\n"


def sign(runner, keys, policy, out, **facts):
    binary = runner.cwd / "fw.bin"
    if not binary.exists():
        binary.write_bytes(payload(1000))
    return runner.signer("-bin", binary, "-o", out, "--policy", policy, *image_args(keys, **facts))


# A rule each, the facts of an image that breaks it, and whether it is known
# from the settings alone (the output's folder is not even made) or only once
# the keys are read or the image is staged.
REFUSALS = [
    ("type", "[type.fsbl]\n", {}, True),
    ("signed", "", {"flags": "0"}, True),
    ("header_version", "header_version = 1\n", {}, True),
    ("algorithm", 'algorithm = "brainpoolP256t1"\n', {}, True),
    ("image_version", "min_image_version = 5\n", {}, True),
    ("load_address", "load_address = [0x0, 0xFFFF]\n", {}, True),
    ("entry_point", "entry_point = 0x10\n", {}, True),
    ("encrypted", "encrypted = true\n", {}, True),
    ("revoked key", "revoked_key_positions = [4]\n", {}, False),
    ("revoked key", 'revoked_keys = ["{key4}"]\n', {"v1": True}, False),
    ("anchor", 'anchors = ["' + "cd" * 32 + '"]\n', {}, False),
    ("max_size", "max_size = 512\n", {}, False),
]


@pytest.mark.parametrize("rule, text, facts, from_settings", REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_an_image_the_policy_refuses_is_not_written(runner, keysets, rule, text, facts, from_settings):
    p256 = keysets["prime256v1"]
    base = OPEN if rule != "type" else "[defaults]\n"
    policy = write_policy(runner.cwd, base + text.format(key4=sha256(p256[4].xy).hex()))
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    # Refused by its settings, before anything is made: not even the output's
    # folder (which the run would ask to create); else before the image is
    # staged or committed: nothing lands beside the output either.
    out = runner.cwd / ("out/image.bin" if from_settings else "image.bin")
    before = sorted(p.name for p in runner.cwd.iterdir())
    r = sign(runner, p256, policy, out, **facts)
    assert r.rc == 1, r
    assert f"Error: policy {rule}: image " in r.out, r.out
    assert f"Error: the policy {policy} refuses this image: nothing was written" in r.out
    assert sorted(p.name for p in runner.cwd.iterdir()) == before
    out.parent.mkdir(exist_ok=True)
    # The control: without the rule the same run writes the image.
    r = sign(runner, p256, write_policy(runner.cwd, OPEN + ("signed = false\n" if rule == "signed" else ""),
                                        "open.toml"), out, **facts)
    assert r.rc == 0 and out.exists(), r


def test_the_refusal_has_the_verifiers_words(runner, keysets):
    p256 = keysets["prime256v1"]
    image = make_image(runner, p256, "iv3.bin", version=3)
    policy = write_policy(runner.cwd, "[type.ssbl]\nmin_image_version = 4\nrevoked_key_positions = [4]\n")
    _, _, checks = verdicts(runner, image, policy)
    r = sign(runner, p256, policy, runner.cwd / "x.bin", version=3)
    assert r.rc == 1
    # The settings' refusal comes first, alone: the key is not read yet.
    assert f"Error: policy image_version: {checks['policy image_version']['detail']}" in r.out, r.out
    assert "policy revoked key" not in r.out
    r = sign(runner, p256, policy, runner.cwd / "x.bin", version=4)
    assert f"Error: policy revoked key: {checks['policy revoked key']['detail']}" in r.out, r.out
    assert not (runner.cwd / "x.bin").exists()


def test_a_policy_that_cannot_be_used_is_refused(runner, keysets):
    p256 = keysets["prime256v1"]
    out = runner.cwd / "x.bin"
    for text, message in [("[defaults]\nmin_image_versoin = 4\n", ':2:1: unknown key "min_image_versoin"'),
                          (None, "the policy file does not exist")]:
        policy = write_policy(runner.cwd, text) if text else runner.cwd / "none.toml"
        r = sign(runner, p256, policy, out)
        assert r.rc == 1 and f"Error: {policy}" in r.out and message in r.out, r
        assert not out.exists()


def test_the_policy_file_is_no_output(runner, keysets):
    policy = write_policy(runner.cwd, OPEN)
    r = sign(runner, keysets["prime256v1"], policy, policy)
    assert r.rc == 1 and "would replace the policy file" in r.out, r
    assert policy.read_text() == OPEN


def test_a_prepared_image_is_completed_only_when_the_policy_allows_it(runner, keysets):
    p256 = keysets["prime256v1"]
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    prepared, digest, signature = (runner.cwd / n for n in ("fw_Prepared.bin", "fw.dgst", "fw.sig"))
    r = runner.signer("-bin", "fw.bin", "-o", prepared, "-dgst", digest, "-pubk", *[k.pub for k in p256],
                      "-aki", "4", "-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "4",
                      "-of", "1", "-s")
    assert r.rc == 0, r
    openssl("pkeyutl", "-sign", "-inkey", p256[4].prv, "-passin", f"pass:{PASSWORD}", "-in", digest,
            "-out", signature)
    # Prepared under a policy that revokes the position: nothing is written.
    r = runner.signer("-bin", "fw.bin", "-o", runner.cwd / "never.bin", "-dgst", runner.cwd / "never.dgst",
                      "-pubk", *[k.pub for k in p256], "-aki", "4", "-t", "ssbl", "-la", "0xC0000000",
                      "-ep", "0xC0000100", "-iv", "4", "-of", "1", "-s",
                      "--policy", write_policy(runner.cwd, "[type.ssbl]\nrevoked_key_positions = [4]\n"))
    assert r.rc == 1 and "Error: policy revoked key: image signed at key position 4" in r.out, r
    assert not (runner.cwd / "never.bin").exists() and not (runner.cwd / "never.dgst").exists()
    out = runner.cwd / "fw_Signed.bin"
    for text, status in [("[type.ssbl]\nrevoked_key_positions = [4]\n", 1), ("[type.ssbl]\n", 0)]:
        policy = write_policy(runner.cwd, text)
        r = runner.signer("-bin", prepared, "-sig", signature, "-o", out, "--policy", policy, "-s")
        assert (r.rc, out.exists()) == (status, status == 0), r
        assert ("Error: policy revoked key: image signed at key position 4" in r.out) == (status == 1), r.out


# Fail closed: key material and no -of would make a version 2 image unsigned.
UNSIGNED_REFUSAL = ("Error: this image would be written unsigned although a key was given: add -of 1 to sign it, "
                    "or -of 0 to write it unsigned")


@pytest.mark.parametrize("flags, status, signed", [(None, 1, None), ("0", 0, False), ("1", 0, True)])
def test_a_version_2_run_with_a_key_and_no_option_flags_is_refused(runner, keysets, flags, status, signed):
    p256 = keysets["prime256v1"]
    binary = runner.cwd / "fw.bin"
    binary.write_bytes(payload(1000))
    out = runner.cwd / "v2.bin"
    r = runner.signer("-bin", binary, "-o", out, *image_args(p256, flags=flags))
    assert r.rc == status, r
    assert (UNSIGNED_REFUSAL in r.out) == (flags is None), r.out
    assert out.exists() == (status == 0)
    if signed is not None:
        policy = write_policy(runner.cwd, "[type.ssbl]\n")
        _, doc, checks = verdicts(runner, out, policy)
        assert doc["signed"] is signed
        # The explicit -of 0 keeps its warning.
        assert ("Warning: the image is written unsigned" in r.err) == (not signed)


def test_settings_the_policy_refuses_are_refused_before_the_key_is_opened(runner, keysets):
    """A wrong password is never tried: the version alone decides."""
    p256 = keysets["prime256v1"]
    (runner.cwd / "fw.bin").write_bytes(payload(1000))
    policy = write_policy(runner.cwd, "[type.ssbl]\nmin_image_version = 5\n")
    args = [a if a != PASSWORD else "wrong-password" for a in image_args(p256)]
    r = runner.signer("-bin", "fw.bin", "-o", runner.cwd / "x.bin", "--policy", policy, *args)
    assert r.rc == 1
    assert "Error: policy image_version: image 4; policy min_image_version = 5 (policy line 2)" in r.out, r.out
    assert "reading encrypted private key file fails" not in r.out
    # Without the rule, the same run fails on the password.
    r = runner.signer("-bin", "fw.bin", "-o", runner.cwd / "x.bin", "--policy", write_policy(runner.cwd, OPEN), *args)
    assert r.rc == 1 and "reading encrypted private key file fails" in r.out, r.out
