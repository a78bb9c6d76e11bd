"""Reproducible releases: a manifest with deterministic = true builds the same
bytes from the same inputs, --check-reproducible proves it per image, key
sets that choose their own nonce are refused unless they opt out, and a
deterministic import compares the prepared image's padding too."""
import hashlib
import json
import shutil

import pytest

from release_util import plain
from signer_util import openssl_verifies
from test_release_build import (MANIFEST, OUTPUTS, ROM_PW, export, material, rel, run, sign_all,  # noqa: F401
                                verify)

# The token and the signing command choose their own nonces: they opt out.
OPTED_OUT = (MANIFEST.replace('pin_env = "TEE_PIN"\n', 'pin_env = "TEE_PIN"\ndeterministic = false\n')
             .replace('sign_command = "test', 'deterministic = false\nsign_command = "test'))
DETERMINISTIC = "deterministic = true\n" + OPTED_OUT
NOT_REPRODUCIBLE = {"teeh": 'its key set "tee" says deterministic = false',
                    "teed": 'its key set "kms" says deterministic = false'}


def position_of(text, needle):
    before = text[:text.index(needle)]
    return before.count("\n") + 1, len(before) - (before.rfind("\n") + 1) + 1


def test_check_reproducible_reports_each_image(runner, rel, tmp_path):
    (rel / "release.toml").write_text(DETERMINISTIC)
    r = run(runner, rel, "--check-reproducible", "--json")
    assert r.rc == 0, r
    report = {i["name"]: i for i in json.loads(r.out)["images"]}
    for name in OUTPUTS:
        written = (rel / OUTPUTS[name]).read_bytes()
        assert report[name]["sha256"] == hashlib.sha256(written).hexdigest()
        if name in NOT_REPRODUCIBLE:
            assert (report[name]["reproducible"], report[name]["not_reproducible_because"]) == \
                (False, NOT_REPRODUCIBLE[name])
        else:
            assert (report[name]["reproducible"], report[name]["not_reproducible_because"]) == (True, None)
        rc, verdict = verify(runner, rel, name, rel / OUTPUTS[name])
        assert rc == 0 and verdict["ok"], (name, verdict)
    assert openssl_verifies(rel / "rom/publicKey03.pem", (rel / OUTPUTS["teex"]).read_bytes(), tmp_path)

    # The same release from a copy in another folder: the reproducible images are byte for byte the same.
    copy = tmp_path / "elsewhere" / "rel"
    shutil.copytree(rel.path, copy, ignore=shutil.ignore_patterns("out"))
    again = runner.run("image_release", "-f", copy / "release.toml",
                       env={"ROM_PW": ROM_PW, "TEE_PIN": rel.token.pin, **rel.token.env}, cwd=copy)
    assert again.rc == 0, again
    for name, out in OUTPUTS.items():
        same = (rel / out).read_bytes() == (copy / out).read_bytes()
        assert same == (name not in NOT_REPRODUCIBLE), name

    # The text report says it under each image.
    r = run(runner, rel, "--check-reproducible")
    assert r.rc == 0, r
    text = plain(r.out)
    assert text.count("        reproducible\n") == len(OUTPUTS) - len(NOT_REPRODUCIBLE)
    assert '        not reproducible: its key set "tee" says deterministic = false\n' in text


def test_without_deterministic_every_image_is_reported_not_reproducible(runner, rel):
    r = run(runner, rel, "--check-reproducible", "--json")
    assert r.rc == 0, r
    images = json.loads(r.out)["images"]
    assert {(i["reproducible"], i["not_reproducible_because"]) for i in images} == \
        {(False, "the manifest does not say deterministic = true")}
    assert all((rel / out).exists() for out in OUTPUTS.values())


# A dry run refuses it too, from the key source alone, before any signer exists.
@pytest.mark.parametrize("mode", [(), ("--dry-run",)], ids=["build", "dry-run"])
def test_a_set_that_chooses_its_own_nonce_is_refused_where_it_stands(runner, rel, mode):
    for text, table, why in [
        ("deterministic = true\n" + MANIFEST, "[keyset.tee]", "a token chooses its own nonce"),
        ("deterministic = true\n" + MANIFEST.replace('pin_env = "TEE_PIN"\n', 'pin_env = "TEE_PIN"\n'
                                                     'deterministic = false\n'),
         "[keyset.kms]", "a signing command chooses its own nonce"),
    ]:
        (rel / "release.toml").write_text(text)
        r = run(runner, rel, *mode, "--json")
        assert r.rc == 1, r
        line, column = position_of(text, table)
        name = table[len("[keyset."):-1]
        expected = (
            f"{rel / 'release.toml'}:{line}:{column + len('[keyset.')}: key set \"{name}\" cannot sign deterministically: "
            f"{why}; give it deterministic = false to release its images as not reproducible")
        error = json.loads(r.out)["error"]
        if mode:
            # A dry run says every set it refuses (the first manifest leaves kms in too), in manifest order.
            lines = error.split("\n")
            assert lines[0] == expected and all("cannot sign deterministically" in x for x in lines), error
            assert len(lines) == (2 if name == "tee" else 1), error
        else:
            assert error == expected
        assert not (rel / "out").exists()


def test_a_deterministic_import_compares_the_padding_fill(runner, rel):
    (rel / "release.toml").write_text(DETERMINISTIC)
    phase = export(runner, rel)
    sign_all(rel, phase)
    prepared = phase / "teex.prepared.bin"
    data = bytearray(prepared.read_bytes())
    data[511] ^= 0x5A  # the last byte of the padding header's fill
    prepared.chmod(0o644)
    prepared.write_bytes(bytes(data))
    r = run(runner, rel, "--import-signatures", phase, "--json")
    assert r.rc == 1, r
    error = json.loads(r.out)["error"]
    assert 'image "teex"' in error and "its Padding fill differs" in error, error
    assert not (rel / "out").exists()
