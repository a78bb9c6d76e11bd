"""Key pairs and numbered key sets written by key_generator, checked with openssl and hashlib."""
import os

import pytest

from conftest import curve_of_pem, msg, sha256, table_entry
from keygen_util import (BANNER, PASSWORDS, all_files, check_key_pair, expected_table_hash, key_files_block, mode,
                         pkcs8_cipher)

P256, BRAINPOOL = "prime256v1", "brainpoolP256t1"


def set_names(i):
    return f"privateKey0{i}.pem", f"publicKey0{i}.pem", f"publicKeyHash0{i}.bin"


def test_eight_key_set(runner):
    r = runner.keygen("-abs", "out", "-pwd", *PASSWORDS, "-n", "8")
    assert (r.rc, r.err) == (0, ""), r
    out = runner.cwd / "out"
    names = [name for i in range(8) for name in set_names(i)]
    assert all_files(out) == sorted(names + ["publicKeysHashHashes.bin"])

    xys = []
    for i in range(8):
        private, public, hash_file = (out / n for n in set_names(i))
        xys.append(check_key_pair(private, public, hash_file, PASSWORDS[i], P256))
    assert len(set(xys)) == 8
    table = out / "publicKeysHashHashes.bin"
    assert table.read_bytes() == expected_table_hash(1, xys)
    assert mode(table) == 0o444

    # One success block per key, in index order, then the table hash file.
    position = 0
    for i in range(8):
        private, public, hash_file = (f"out/{n}" for n in set_names(i))
        block = (msg("success", f"Keys packet {i} generated successfully.\n")
                 + key_files_block(public, private, hash_file) + msg("info", "-" * 60 + "\n"))
        position = r.out.index(block, position) + len(block)
    assert r.out[position:].endswith(
        msg("success", "Hash of table of Hash of {algorithm + public Key} file generated successfully.\n")
        + msg("info", "+ Hash Hash: ") + msg("info", "out/publicKeysHashHashes.bin\n"))
    for password in PASSWORDS:
        assert password not in r.out + r.err


@pytest.mark.parametrize("options, curve, cipher, algorithm", [
    ([], P256, "aes-256-cbc", 1),
    (["-ecc", "2", "-pe", "aes128"], BRAINPOOL, "aes-128-cbc", 2),
    (["--ecc-algo", "BrainpoolP256T1", "--prvkey-enc", "AES128"], BRAINPOOL, "aes-128-cbc", 2),
    (["-ecc", "2", "-ecc", "PRIME256V1", "-pe", "aes128", "-pe", "Aes256"], P256, "aes-256-cbc", 1),
])
def test_curve_and_cipher_in_a_set_of_one(runner, options, curve, cipher, algorithm):
    r = runner.keygen("-abs", "one", "-pwd", PASSWORDS[3], "-n", "1", *options)
    assert (r.rc, r.err) == (0, ""), r
    out = runner.cwd / "one"
    assert all_files(out) == sorted([*set_names(0), "publicKeysHashHashes.bin"])
    private, public, hash_file = (out / n for n in set_names(0))
    xy = check_key_pair(private, public, hash_file, PASSWORDS[3], curve)
    assert curve_of_private(private, PASSWORDS[3]) == curve
    assert pkcs8_cipher(private) == cipher
    # With one key the table hash covers entry 0 alone, under the curve's algorithm code.
    assert (out / "publicKeysHashHashes.bin").read_bytes() == sha256(table_entry(algorithm, xy))


def curve_of_private(path, password):
    return curve_of_pem(path, pubin=False, passin=password)


def test_single_pair_has_no_index_and_no_table(runner):
    r = runner.keygen("-pubk", "k/", "-pwd", PASSWORDS[0], "-ecc", "brainpoolP256t1", input="y\n")
    assert (r.rc, r.err) == (0, ""), r
    assert all_files(runner.cwd) == ["k/privateKey.pem", "k/publicKey.pem", "k/publicKeyhash.bin"]
    k = runner.cwd / "k"
    check_key_pair(k / "privateKey.pem", k / "publicKey.pem", k / "publicKeyhash.bin", PASSWORDS[0], BRAINPOOL)
    assert pkcs8_cipher(k / "privateKey.pem") == "aes-256-cbc"
    assert r.out.endswith(msg("success", "Keys generated successfully.\n")
                          + key_files_block("k/publicKey.pem", "k/privateKey.pem", "k/publicKeyhash.bin"))


def test_hash_becomes_Hash_in_every_per_key_name(runner):
    (runner.cwd / "hashes").mkdir()
    (runner.cwd / "Hashes").mkdir()
    r = runner.keygen("-hash", "hashes/k.bin", "-pwd", PASSWORDS[1], "-n", "1")
    assert (r.rc, r.err) == (0, ""), r
    assert all_files(runner.cwd) == ["Hashes/k00.bin", "hashes/k.bin", "hashes/privateKey00.pem",
                                     "hashes/publicKey00.pem"]
    xy = check_key_pair(runner.cwd / "hashes/privateKey00.pem", runner.cwd / "hashes/publicKey00.pem",
                        runner.cwd / "Hashes/k00.bin", PASSWORDS[1], P256)
    # Without "publicKeyhash" in the hash path, the table hash takes that path itself.
    assert (runner.cwd / "hashes/k.bin").read_bytes() == sha256(table_entry(1, xy))


def test_a_failed_key_pair_stops_the_set_and_writes_none_of_it(runner):
    out = runner.cwd / "out"
    out.mkdir()
    # A folder where key 3's private key file should go makes that key pair fail;
    # the pairs staged before it are not put in place either.
    (out / "privateKey03.pem").mkdir()
    r = runner.keygen("-abs", "out", "-pwd", *PASSWORDS, "-n", "8")
    assert r.rc == 1, r
    assert "Keys packet 2 generated successfully.\n" in r.out
    assert "Keys packet 3" not in r.out
    assert r.out.endswith(msg("error", "Error occured while creating PEM file!\n")
                          + msg("error", "Error: An error occured while generating key files\n")), r
    assert all_files(out) == []


def test_a_failed_single_pair_ends_with_status_1(runner):
    # The hash path is a folder: the hash file cannot be written, so neither are the keys.
    (runner.cwd / "h.bin").mkdir()
    r = runner.keygen("-pubk", "k.pem", "-prvk", "p.pem", "-hash", "h.bin", "-pwd", PASSWORDS[0])
    assert r.rc == 1, r
    assert r.out.endswith(msg("error", "Error occured while creating public key hash file!\n")
                          + msg("error", "Error: An error occured while generating key files\n")), r
    assert "Keys generated successfully" not in r.out
    assert all_files(runner.cwd) == []


@pytest.mark.parametrize("options, names", [
    ([], ["privateKey.pem", "publicKey.pem", "publicKeyhash.bin"]),
    (["-n", "1"], [*set_names(0), "publicKeysHashHashes.bin"]),
])
def test_read_only_files_of_an_earlier_run_are_replaced(runner, options, names):
    out = runner.cwd / "out"
    out.mkdir()
    for name in names:
        (out / name).write_bytes(b"stale content of an earlier run\n")
        os.chmod(out / name, 0o400 if name.startswith("private") else 0o444)
    r = runner.keygen("-abs", "out", "-pwd", PASSWORDS[5], *options)
    assert (r.rc, r.err) == (0, ""), r
    assert all_files(out) == sorted(names)
    xy = check_key_pair(out / names[0], out / names[1], out / names[2], PASSWORDS[5], P256)
    if options:
        assert (out / names[3]).read_bytes() == sha256(table_entry(1, xy))
        assert mode(out / names[3]) == 0o444
    # Nothing else was left next to them: no temporary files, no stale bytes.
    for name in names:
        assert b"stale" not in (out / name).read_bytes()


def test_nothing_before_the_banner_and_no_password_in_output(runner):
    r = runner.keygen("-abs", "out", "-pwd", PASSWORDS[7])
    assert r.rc == 0, r
    assert r.out.startswith(BANNER + msg("info", "Prime256v1 curve is selected. \n")
                            + msg("info", "AES_256_cbc algorithm is selected for private key encryption\n"))
    assert PASSWORDS[7] not in r.out + r.err
