"""Helpers of the image_release end-to-end tests.

Keys are made with the openssl command line; a release folder holds them,
the input binaries and the OEM secret. Manifests are written as text with a
marker, "@@", where a refusal must point: the marker is taken out and its
line and column are the expected position.
"""
import json
import os
import re
import shutil
from pathlib import Path

import pytest

from conftest import openssl
from json_schema_util import validated

PASSWORD = "rom-pass-3"
ESCAPE = re.compile(r"\x1b\[[0-9;]*m")

# A key-file set of eight (P-256, signing key 3) and a one-key command set.
KEYSETS = """
[keyset.rom]
public_key = ["keys/pub0.pem", "keys/pub1.pem", "keys/pub2.pem", "keys/pub3.pem",
              "keys/pub4.pem", "keys/pub5.pem", "keys/pub6.pem", "keys/pub7.pem"]
private_key = "keys/prv3.pem"
password_env = "ROM_PW"

[keyset.kms]
public_key = ["keys/single.pem"]
sign_command = "true"
"""


def image(name="ssbl", **fields):
    """An [[image]] table with every mandatory value, signed by key set kms;
    fields add or replace lines (a value of None drops the line), given as
    TOML text."""
    lines = {"name": f'"{name}"', "input": '"ssbl.bin"', "keyset": '"kms"',
             "type": '"ssbl"', "load_address": "0xC0000000", "entry_point": "0xC0000100",
             "image_version": "1"}
    lines.update(fields)
    body = "".join(f"{k} = {v}\n" for k, v in lines.items() if v is not None)
    return "\n[[image]]\n" + body


def fsbl_image(**fields):
    base = {"keyset": '"rom"', "input": '"fsbl.bin"', "type": '"fsbl"', "option_flags": "3", "enc_dc": "0x12345678",
            "enc_key": '"oem.bin"', "load_address": "0x2FFC2400", "entry_point": "0x2FFC2400"}
    base.update(fields)
    return image("fsbl", **base)


def place(marked):
    """The text without its marker, and the marker's line and column (1-based)."""
    assert marked.count("@@") == 1, marked
    at = marked.index("@@")
    before = marked[:at]
    line = before.count("\n") + 1
    column = at - (before.rfind("\n") + 1) + 1
    return marked.replace("@@", ""), line, column


def _key_pair(folder, stem, curve, password=None):
    private = folder / f"prv{stem}.pem"
    args = ["genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{curve}",
            "-pkeyopt", "ec_param_enc:named_curve", "-out", private]
    if password:
        args += ["-aes-256-cbc", "-pass", "pass:" + password]
    openssl(*args)
    pub = folder / f"pub{stem}.pem"
    extra = ["-passin", "pass:" + password] if password else []
    openssl("pkey", "-in", private, "-pubout", "-out", pub, *extra)
    return pub


@pytest.fixture(scope="module")
def key_material(tmp_path_factory):
    """Keys shared by a module's tests: pub0..pub7 (prv3 encrypted with
    PASSWORD), single.pem on P-256 and bp.pem on brainpoolP256t1."""
    keys = tmp_path_factory.mktemp("release-keys")
    for i in range(8):
        _key_pair(keys, str(i), "prime256v1", PASSWORD if i == 3 else None)
    shutil.copy(_key_pair(keys, "single", "prime256v1"), keys / "single.pem")
    shutil.copy(_key_pair(keys, "bp", "brainpoolP256t1"), keys / "bp.pem")
    return keys


@pytest.fixture
def release_dir(tmp_path, key_material):
    """A release folder: keys/, the input binaries and the OEM secret."""
    root = tmp_path / "release"
    shutil.copytree(key_material, root / "keys")
    (root / "ssbl.bin").write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    (root / "fsbl.bin").write_bytes(bytes((i * 13 + 1) & 0xFF for i in range(1000)))
    (root / "tee.bin").write_bytes(bytes(range(256)) * 4)
    (root / "oem.bin").write_bytes(bytes(range(0xA0, 0xB0)))
    return root


def snapshot(root):
    """Every file, folder and link under root with its size and modification
    time (a link's own: it may point to a folder still to be made)."""
    return {str(p.relative_to(root)): (p.is_dir(), p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in sorted(root.rglob("*"))}


def run_release(runner, root, text, *args, env=None):
    manifest = root / "release.toml"
    if not manifest.exists() or manifest.read_text() != text:
        manifest.write_text(text)
    e = {"ROM_PW": PASSWORD}
    e.update(env or {})
    return runner.run("image_release", "-f", manifest, *args, env=e, cwd=root)


def plain(text):
    return ESCAPE.sub("", text)


def error_lines(out):
    return [line[len(" Error: "):] for line in plain(out).splitlines() if line.startswith(" Error: ")]


def parse_json(out):
    return validated("image_release", out)
