"""The trust anchor as a C header (key_generator and image_release
--anchor-header): the header is compiled with cc into a program that prints
both arrays, and the values are compared with the hash files the run wrote
and with hashes computed here from the public keys."""
import re
import struct
import subprocess

import pytest

from conftest import public_xy_from_pem, sha256, table_entry
from release_util import (KEYSETS, fsbl_image, image, key_material, parse_json,  # noqa: F401
                          release_dir, run_release, snapshot)
from token_util import SOFTHSM_MODULE, USER_PIN, Token

PASSWORDS = [f"anchor-pw-{i}" for i in range(8)]


def compiled_values(tmp_path, header, names):
    """Compiles a program that includes header (strict C99, every warning an
    error) and prints NAME's 32 bytes and NAME_WORDS' 8 words for each name."""
    prints = "".join(
        f'    for (i = 0; i < 32; ++i) printf("%02x", {n}[i]);\n    printf("\\n");\n'
        f'    for (i = 0; i < 8; ++i) printf("%08lx ", (unsigned long){n}_WORDS[i]);\n    printf("\\n");\n'
        for n in names)
    source = tmp_path / "show.c"
    source.write_text(f'#include <stdio.h>\n#include "{header}"\n#include "{header}"\n'
                      f"int main(void)\n{{\n    int i;\n{prints}    return 0;\n}}\n")
    program = tmp_path / "show"
    subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-o", program, source],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = subprocess.run([program], check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()
    values = {}
    for n, (hex_bytes, words) in zip(names, zip(lines[0::2], lines[1::2])):
        values[n] = (bytes.fromhex(hex_bytes), [int(w, 16) for w in words.split()])
    return values


def as_device_reads(anchor):
    return list(struct.unpack("<8I", anchor))


def comment_of(header, name):
    text = header.read_text()
    return text[text.rindex("/*", 0, text.index(f"uint8_t {name}[32]")):]


@pytest.mark.parametrize("kind", ["set of 8", "set of 1", "one pair", "brainpool set", "token set", "token pair"])
def test_key_generator_header_holds_the_anchor_it_wrote(runner, tmp_path, kind):
    env = {}
    if kind.startswith("token"):
        env = Token(tmp_path / "token").env
        args = ["-m", SOFTHSM_MODULE, "-pwd", USER_PIN] + (["-n", "8"] if kind == "token set" else [])
    else:
        args = {"set of 8": ["-pwd", *PASSWORDS, "-n", "8"], "set of 1": ["-pwd", PASSWORDS[0], "-n", "1"],
                "one pair": ["-pwd", PASSWORDS[0]], "brainpool set": ["-pwd", *PASSWORDS, "-n", "8", "-ecc", "2"]}[kind]
    r = runner.keygen(*args, "-abs", "keys", "--anchor-header", "rom-boot.h", "-y", env=env)
    assert r.rc == 0, r
    keys = runner.cwd / "keys"
    header = keys / "rom-boot.h"
    values = compiled_values(tmp_path, header, ["ROM_BOOT"])
    algorithm = 2 if kind == "brainpool set" else 1
    if kind in ("one pair", "token pair"):
        anchor = sha256(public_xy_from_pem(keys / "publicKey.pem"))
        assert (keys / "publicKeyhash.bin").read_bytes() == anchor
        described = "public key hash"
    else:
        count = 1 if kind == "set of 1" else 8
        xys = [public_xy_from_pem(keys / f"publicKey0{i}.pem") for i in range(count)]
        anchor = sha256(b"".join(table_entry(algorithm, xy) for xy in xys))
        assert (keys / "publicKeysHashHashes.bin").read_bytes() == anchor
        described = f"table hash (SHA-256 of the {count} key hash entr"
    assert values["ROM_BOOT"] == (anchor, as_device_reads(anchor))
    comment = comment_of(header, "ROM_BOOT")
    assert 'Key set "rom-boot"' in comment and described in comment
    assert f"algorithm {algorithm} ({'brainpoolP256t1' if algorithm == 2 else 'prime256v1'})" in comment


def test_release_header_holds_every_key_set(runner, release_dir, tmp_path):
    signs = 'sign_command = "openssl pkeyutl -sign -inkey keys/prvsingle.pem -in \\"$IMAGE_SIGNER_DIGEST_FILE\\""'
    text = KEYSETS.replace("[keyset.kms]", "[keyset.kms-2]").replace('sign_command = "true"', signs) + \
        image(keyset='"kms-2"') + fsbl_image()
    r = run_release(runner, release_dir, text, "--anchor-header", "out/anchors.h", "--json")
    assert r.rc == 0, r
    report = parse_json(r.out)
    header = release_dir / "out/anchors.h"
    values = compiled_values(tmp_path, header, ["ROM_ANCHOR", "KMS_2_ANCHOR"])
    rom = sha256(b"".join(table_entry(1, public_xy_from_pem(release_dir / f"keys/pub{i}.pem")) for i in range(8)))
    kms = sha256(public_xy_from_pem(release_dir / "keys/single.pem"))
    assert values == {"ROM_ANCHOR": (rom, as_device_reads(rom)), "KMS_2_ANCHOR": (kms, as_device_reads(kms))}
    assert report["keysets"]["rom"]["anchor"]["hex"] == rom.hex()
    assert "table hash (SHA-256 of the 8 key hash entries)" in comment_of(header, "ROM_ANCHOR")
    assert "public key hash" in comment_of(header, "KMS_2_ANCHOR")
    assert 'Key set "kms-2"' in comment_of(header, "KMS_2_ANCHOR")


def test_a_failed_release_writes_no_header(runner, release_dir):
    text = KEYSETS.replace('sign_command = "true"', 'sign_command = "false"') + image()
    r = run_release(runner, release_dir, text, "--anchor-header", "anchors.h")
    assert r.rc == 1, r
    assert not (release_dir / "anchors.h").exists()
    assert list(release_dir.glob(".*anchors*")) == []


@pytest.mark.parametrize("args, message", [
    (["--anchor-header", "1st.h"], 'Error: --anchor-header 1st.h: the file name "1st" gives no C identifier: '
                                   "it begins with a digit\n"),
    (["--anchor-header", "my anchor.h"], "Error: --anchor-header my anchor.h: the file name \"my anchor\" gives no "
                                         "C identifier: ' ' is not a letter, digit, \"_\", \"-\" or \".\"\n"),
    (["--anchor-header", "__x.h"], 'Error: --anchor-header __x.h: the file name "__x" gives no C identifier: C '
                                   'reserves names that begin with "_" and a capital or "__"\n'),
    (["--anchor-header", "publicKeyhash.bin"], "Error: two output files of this run would have the same path: "),
], ids=["leading-digit", "blank", "reserved", "another-output"])
def test_key_generator_refuses_a_header_it_cannot_write(runner, args, message):
    r = runner.keygen("-pwd", PASSWORDS[0], "-abs", "keys", *args, "-y")
    assert r.rc == 1, r
    assert message in re.sub(r"\x1b\[[0-9;]*m", "", r.out), r
    assert not (runner.cwd / "keys").exists() or list((runner.cwd / "keys").iterdir()) == []


@pytest.mark.parametrize("manifest, header, args, message", [
    (KEYSETS + image(), "anchors.h", ["-n"], "--anchor-header is written with the images: a dry run writes nothing"),
    (KEYSETS.replace("[keyset.kms]", "[keyset.9lives]") + image(keyset='"9lives"'), "anchors.h", [],
     '--anchor-header: key set "9lives" gives no C identifier: it begins with a digit'),
    (KEYSETS.replace("[keyset.kms]", "[keyset.r-om]").replace("[keyset.rom]", "[keyset.r_om]")
     + image(keyset='"r-om"'), "anchors.h", [], "--anchor-header: two key sets give the identifier R_OM_ANCHOR: rename one"),
    (KEYSETS + image(), "ssbl.bin", [], "--anchor-header {dir}/ssbl.bin names {dir}/ssbl.bin, a file the release "
                                        "reads or writes"),
    (KEYSETS + image(), "ssbl_Signed.bin", [], "--anchor-header {dir}/ssbl_Signed.bin names {dir}/ssbl_Signed.bin, a "
                                               "file the release reads or writes"),
    (KEYSETS + image(), "digests/digests.json", ["--export-digests", "digests"],
     "--anchor-header {dir}/digests/digests.json names {dir}/digests/digests.json, a file the release reads or writes"),
], ids=["dry-run", "no-identifier", "one-identifier-twice", "an-input", "an-output", "an-export-file"])
def test_release_refuses_a_header_it_cannot_write(runner, release_dir, manifest, header, args, message):
    run_release(runner, release_dir, manifest, "-n")  # the manifest in place before the snapshot
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, manifest, "--anchor-header", release_dir / header, *args, "--json")
    assert r.rc == 1, r
    assert parse_json(r.out)["error"] == message.format(dir=release_dir)
    assert snapshot(release_dir) == before
