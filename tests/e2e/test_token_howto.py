"""The SoftHSM2 how-to of README.md runs as written: its marked shell blocks
are taken from the README (not copied here) and run by bash with the built
programs on PATH, in the test's own HOME and working folder. The man page
carries the same commands. What the how-to made is then checked with the
openssl command line and the token's own view of its objects."""
import json
import os
import re
import subprocess
from pathlib import Path

from conftest import BIN_DIR, SOURCE_DIR, curve_of_pem, openssl
from signer_util import openssl_verifies
from token_util import PYTHON, SOFTHSM_MODULE, TOKEN_SCRIPTS, require_tools

MARKED_BLOCK = re.compile(r"<!-- token-howto -->\n```sh\n(.*?)```\n", re.S)
MAN_BLOCK = re.compile(r'\.\\" token-howto\n\.PP\n\.in \+4n\n\.EX\n(.*?)\.EE\n', re.S)
SYSTEM_TOKENS = Path("/var/lib/softhsm/tokens")


def readme_blocks():
    blocks = MARKED_BLOCK.findall((SOURCE_DIR / "README.md").read_text())
    assert len(blocks) == 4, "the how-to's marked blocks are missing from README.md"
    return blocks


def unroff(text):
    text = re.sub(r"(?m)^\\&", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\")


def listing(folder):
    return sorted(str(p) for p in folder.rglob("*")) if folder.exists() else []


def test_the_man_page_carries_the_readme_commands():
    man = (SOURCE_DIR / "docs" / "man" / "image_signer.1").read_text()
    assert [unroff(b) for b in MAN_BLOCK.findall(man)] == readme_blocks()


def test_the_token_howto_runs_as_written(runner, tmp_path):
    require_tools()
    script = tmp_path / "howto.sh"
    script.write_text("".join(readme_blocks()))
    system_tokens = listing(SYSTEM_TOKENS)
    env = dict(runner.env, PATH=f"{BIN_DIR}:{os.environ['PATH']}")
    proc = subprocess.run(["bash", "-euo", "pipefail", str(script)], cwd=str(runner.cwd), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    assert proc.returncode == 0, proc.stdout.decode(errors="replace")[-6000:]
    assert listing(SYSTEM_TOKENS) == system_tokens   # the token stayed in the private folder

    cwd = runner.cwd
    token_env = dict(os.environ, SOFTHSM2_CONF=str(runner.home / "fst-token" / "softhsm2.conf"))
    ids = [f"0{i}" for i in range(1, 9)] + [f"1{i}" for i in range(1, 9)]
    # Every key pair carries the usage flags the signer searches for.
    check = subprocess.run([PYTHON, TOKEN_SCRIPTS / "provision.py", SOFTHSM_MODULE, "1234",
                            *[f"check:{i}" for i in ids]], env=token_env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
    assert check.returncode == 0, check.stdout.decode()
    # No decrypted private key was left behind.
    assert not [p for p in cwd.rglob("*") if p.is_file() and b"BEGIN PRIVATE KEY" in p.read_bytes()]

    def token_public_pem(key_id):
        der, pem = tmp_path / f"{key_id}.der", tmp_path / f"{key_id}.pem"
        subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--read-object", "--type", "pubkey",
                        "--id", key_id, "--output-file", der], env=token_env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        openssl("pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem)
        return pem

    # The brainpool keys were made in the token by key_generator: the public
    # keys it wrote are the token's, and no private key left the token.
    for i in range(8):
        assert openssl("pkey", "-pubin", "-in", token_public_pem(f"1{i + 1}"), "-outform", "DER").stdout == \
            openssl("pkey", "-pubin", "-in", cwd / "bp" / f"publicKey0{i}.pem", "-outform", "DER").stdout
    assert not list((cwd / "bp").glob("privateKey*"))
    objects = json.loads(subprocess.run([PYTHON, TOKEN_SCRIPTS / "objects.py", SOFTHSM_MODULE, "1234"],
                                        env=token_env, stdout=subprocess.PIPE, check=True, timeout=120).stdout)
    brainpool = sorted((o["id"], o["label"]) for o in objects if o["class"] == "private" and o["id"].startswith("1"))
    assert brainpool == [(f"1{i + 1}", f"bp-0{i}") for i in range(8)]
    assert all(o["sensitive"] and o["never_extractable"] and not o["extractable"]
               for o in objects if o["class"] == "private")

    payload = (cwd / "fw.bin").read_bytes()
    signers = {"p256/fw_v1.bin": (token_public_pem("01"), 256, "prime256v1"),
               "p256/fw_v2.bin": (token_public_pem("03"), 512, "prime256v1"),
               "bp/fw_v1.bin": (cwd / "bp" / "publicKey00.pem", 256, "brainpoolP256t1"),
               "bp/fw_v2.bin": (cwd / "bp" / "publicKey07.pem", 512, "brainpoolP256t1")}
    for name, (pem, header, curve) in signers.items():
        image = (cwd / "signed" / name).read_bytes()
        assert image[header:] == payload, name
        assert curve_of_pem(pem) == curve, name
        assert openssl_verifies(pem, image, tmp_path), name
