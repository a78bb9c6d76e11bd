"""image_release with key sets whose private keys are in a simulated TPM:
providers = ["tpm2"] and a private_key that is a persistent handle or a TSS2
PEM file of key_generator --provider tpm2. The dry run opens every provider
key; a key no provider opens and a bad providers value are refused at their
line and column, and nothing is written."""
import shutil

import pytest

from conftest import public_xy_from_pem, sha256
from release_util import error_lines, image, place, run_release, snapshot
from signer_util import hash_table, openssl_verifies
from tpm_util import tpm  # noqa: F401  (a fixture)

HANDLE = "0x81000001"


def keysets(handle_key=f"handle:{HANDLE}", providers='["tpm2"]'):
    return f"""
[keyset.rom]
public_key = ["keys/publicKey00.pem", "keys/publicKey01.pem", "keys/publicKey02.pem", "keys/publicKey03.pem",
              "keys/publicKey04.pem", "keys/publicKey05.pem", "keys/publicKey06.pem", "keys/publicKey07.pem"]
providers = ["tpm2"]
private_key = "keys/privateKey06.pem"

[keyset.boot]
public_key = ["handle/handle_{HANDLE}.pem"]
providers = {providers}
private_key = "{handle_key}"
"""


@pytest.fixture
def tpm_release(runner, tpm, tmp_path):
    root = tmp_path / "release"
    root.mkdir()
    r = runner.keygen("--provider", "tpm2", "-n", "8", "-abs", root / "keys", "-y", env=tpm.env)
    assert r.rc == 0, r
    tpm.persistent_key(root / "handle", HANDLE)
    (root / "ssbl.bin").write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    return root


def manifest(**sets):
    return (keysets(**sets) + image("rom-image", keyset='"rom"', option_flags="1", output='"out/rom.bin"')
            + image("boot-image", keyset='"boot"', output='"out/boot.bin"'))


def test_release_signs_with_tpm_key_sets(runner, tpm, tpm_release, tmp_path):
    root = tpm_release
    dry = run_release(runner, root, manifest(), "-n", env=tpm.env)
    assert dry.rc == 0, dry
    assert not (root / "out").exists()
    r = run_release(runner, root, manifest(), env=tpm.env)
    assert r.rc == 0, r
    rom = (root / "out/rom.bin").read_bytes()
    boot = (root / "out/boot.bin").read_bytes()
    # The TSS2 key 6 signs the set of eight, found by its public half.
    assert openssl_verifies(root / "keys/publicKey06.pem", rom, tmp_path)
    assert openssl_verifies(root / f"handle/handle_{HANDLE}.pem", boot, tmp_path)
    table = sha256(b"".join(hash_table(1, [public_xy_from_pem(root / f"keys/publicKey0{i}.pem") for i in range(8)])))
    assert (root / "keys/publicKeysHashHashes.bin").read_bytes() == table
    v = runner.verifier("-in", root / "out/rom.bin", "-hash", root / "keys/publicKeysHashHashes.bin",
                        "--require-anchor")
    assert v.rc == 0, v
    assert tpm.transient_handles() == []


@pytest.mark.parametrize("sets, marked, message", [
    ({"handle_key": "handle:0x81000099"}, 'private_key = @@"handle:0x81000099"',
     'key set "boot": no loaded provider (tpm2) opens the private key handle:0x81000099: '),
    ({"providers": '"tpm2"'}, 'providers = @@"tpm2"',
     'providers in key set "boot" must be an array of names, not a string'),
    ({"providers": '[""]'}, 'providers = [@@""]',
     'providers in key set "boot" must hold names (strings), not an empty string'),
    ({"providers": '["/usr/lib/x86_64-linux-gnu/ossl-modules/tpm2.so"]'},
     'private_key = @@"handle:0x81000001"',
     'key set "boot": cannot load the OpenSSL provider /usr/lib/x86_64-linux-gnu/ossl-modules/tpm2.so: name the '
     "provider (tpm2), not its file"),
], ids=["no-such-handle", "providers-not-array", "empty-provider", "provider-by-its-file"])
def test_bad_tpm_key_set_is_refused_where_it_stands(runner, tpm, tpm_release, sets, marked, message):
    root = tpm_release
    text = manifest(**sets)
    # The marker's place in the whole text: the first occurrence of the marked line.
    at = text.index(marked.replace("@@", ""))
    text_marked = text[:at] + marked + text[at + len(marked.replace("@@", "")):]
    text, line, column = place(text_marked)
    before = None
    for args in [("-n",), ()]:
        r = run_release(runner, root, text, *args, env=tpm.env)
        before = before or snapshot(root)
        assert r.rc == 1, r
        where = f"{root / 'release.toml'}:{line}:{column}: "
        assert any(e.startswith(where) and message in e for e in error_lines(r.out)), (where, message, r)
    assert snapshot(root) == before
    assert tpm.transient_handles() == []


def test_a_key_file_whose_name_looks_like_a_uri_is_read_from_the_manifests_folder(runner, tpm, tpm_release):
    # "tpm:six.pem" is a file beside the manifest, not a store URI, and the
    # release runs from another folder.
    root = tpm_release
    shutil.copy(root / "keys/privateKey06.pem", root / "tpm:six.pem")
    text = manifest().replace('private_key = "keys/privateKey06.pem"', 'private_key = "tpm:six.pem"')
    (root / "release.toml").write_text(text)
    elsewhere = root / "elsewhere"
    elsewhere.mkdir()
    r = runner.run("image_release", "-f", root / "release.toml", env=tpm.env, cwd=elsewhere)
    assert r.rc == 0, r
    v = runner.verifier("-in", root / "out/rom.bin", "-hash", root / "keys/publicKeysHashHashes.bin",
                        "--require-anchor")
    assert v.rc == 0, v
    assert tpm.transient_handles() == []
