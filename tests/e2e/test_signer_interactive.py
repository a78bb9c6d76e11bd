"""image_signer started without arguments: the whole dialogue byte for byte
on a pipe, the echo-less password on a pseudo-terminal, and the end of input."""
import pexpect
import pytest

from conftest import msg, program
from signer_util import (BANNER, PASSWORD, errors, keysets, le32, openssl_verifies,  # noqa: F401
                         payload)
from token_util import SOFTHSM_MODULE, USER_PIN, Token

EOF_ERROR = errors("\nError: standard input ended before an answer was given\n")


def dialogue(pub, prv):
    """(answer, what the program prints after reading it) for a run with a retry at every step."""
    curve = (msg("prompt", "Please select decrypting algorithm ") + msg("info", "1. prime256v1 2. brainpoolP256t1 ")
             + msg("prompt", "(1/2)?\n"))
    curve_again = (msg("question", "Please select decrypting algorithm ")
                   + msg("info", "1. prime256v1 2. brainpoolP256t1 ") + msg("question", "(1/2)?\n"))
    header = (msg("prompt", "Please select the version of the header\n")
              + msg("info", "1. [version 1]  2. [version 2]    ") + msg("prompt", "(1/2)?\n"))
    header_again = (msg("question", "Please select the version of the header\n")
                    + msg("info", "1. [version 1]  2. [version 2]   ") + msg("question", "(1/2)?\n"))
    return [
        ("nothere.bin", errors("Error: binary file does not exist: ", "nothere.bin")
         + msg("question", "\nPlease re-enter the binary image file Path\n")),
        ("fw.bin", curve),
        ("3", curve_again),
        ("1", msg("prompt", "\n\rPlease enter the public key file Path\n")),
        ("key.der", errors("Error: key file is not key extension\n")
         + msg("question", "\nPlease enter the public key file Path\n")),
        (pub, msg("prompt", "\nPlease enter the private key file Path\n")),
        ("none.pem", errors("Error: key file does not exist: ", "none.pem", "\n")
         + msg("question", "\nPlease enter the private key file Path\n")),
        (prv, msg("prompt", "\nPlease enter Password\n")),
        ("abc", errors("Error: password must be more than 3 caracters\n")
         + msg("question", "\nPlease enter your Password\n")),
        (PASSWORD, msg("prompt", "\nPlease re-enter your Password\n")),
        ("not-the-same", errors("Error: password doesn't match") + msg("prompt", "\nPlease enter Password\n")),
        (PASSWORD, msg("prompt", "\nPlease re-enter your Password\n")),
        (PASSWORD, msg("prompt", "\nPlease enter the version of the image\n")),
        ("v1", msg("question", "\nPlease re-enter the version of the image\n")),
        ("0x10", header),
        ("", header_again),
        ("1", msg("prompt", "\nPlease enter the entry point of the image\n")),
        ("-5", msg("question", "\nPlease re-enter the entry point of the image\n")),
        ("0x2FFC0100", msg("prompt", "\nPlease enter the load address of the image\n")),
        ("0x2FFC0000", msg("prompt", "\nPlease enter the option flags value\n")),
        ("0X1", msg("question", "\nPlease re-enter the option flags value\n")),
        ("4", msg("prompt", "\nPlease enter output file path ") + msg("info", "<") + msg("info", "fw_Signed.bin")
         + msg("info", ">\n")),
    ]


GREETING = (BANNER + msg("info", "Velkan Signing Tool [Version v2.10.0 ] <'-?' for help>\n"
                                 "Copyright (C) Quorvane. All rights reserved.")
            + msg("prompt", "\n\rPlease enter the binary image file Path\n"))


@pytest.fixture
def job(runner, keysets):
    key = keysets["prime256v1"][2]
    body = payload(512)
    (runner.cwd / "fw.bin").write_bytes(body)
    (runner.cwd / "key.der").write_bytes(b"not a pem")
    return runner, key, body


def test_whole_dialogue_on_a_pipe(job, tmp_path):
    runner, key, body = job
    steps = dialogue(str(key.pub), str(key.prv))
    answers = "".join(a + "\n" for a, _ in steps) + "\n"  # empty output path: the default name
    r = runner.signer(input=answers)
    assert r.rc == 0, r
    assert r.out.startswith(GREETING + "".join(printed for _, printed in steps))
    assert r.out.endswith(msg("success", "The Signed image file generated successfully: ")
                          + msg("info", "fw_Signed.bin\n"))
    assert PASSWORD not in r.out + r.err
    img = (runner.cwd / "fw_Signed.bin").read_bytes()
    assert (le32(img, 0x48), le32(img, 0x50), le32(img, 0x58), le32(img, 0x60), le32(img, 0x64)) == \
        (0x00010000, 0x2FFC0100, 0x2FFC0000, 0x10, 4)
    assert img[0x6C:0xAC] == key.xy
    assert img[256:] == body
    assert openssl_verifies(key.pub, img, tmp_path)


@pytest.mark.parametrize("answered", [0, 7, 10, 22])
def test_end_of_input_at_any_prompt_ends_the_run(job, answered):
    runner, key, _ = job
    steps = dialogue(str(key.pub), str(key.prv))
    answers = "".join(a + "\n" for a, _ in steps[:answered])
    r = runner.signer(input=answers)
    assert r.rc == 1, r
    printed = GREETING + "".join(p for _, p in steps[:answered])
    assert r.out == printed + EOF_ERROR
    assert not (runner.cwd / "fw_Signed.bin").exists()


def test_terminal_password_is_not_echoed(job, tmp_path):
    runner, key, body = job
    env = dict(runner.env)
    child = pexpect.spawn(program("image_signer"), cwd=str(runner.cwd), env=env, timeout=60)
    transcript = []

    def answer(prompt, text):
        child.expect_exact(prompt)
        transcript.append(child.before + child.after)
        child.sendline(text)

    answer(b"binary image file Path", "fw.bin")
    answer(b"(1/2)?", "2" if key.curve == "brainpoolP256t1" else "1")
    answer(b"public key file Path", str(key.pub))
    answer(b"private key file Path", str(key.prv))
    answer(b"Please enter Password", PASSWORD)
    answer(b"Please re-enter your Password", PASSWORD)
    answer(b"version of the image", "0x77")
    answer(b"(1/2)?", "1")
    answer(b"entry point of the image", "1")
    answer(b"load address of the image", "2")
    answer(b"option flags value", "0")
    answer(b">", "tty.bin")
    child.expect(pexpect.EOF)
    transcript.append(child.before)
    child.close()
    assert child.exitstatus == 0, b"".join(transcript)
    text = b"".join(transcript)
    assert PASSWORD.encode() not in text
    # Echo is back after the password: the image version typed next is shown.
    after_password = text[text.index(b"Please re-enter your Password"):]
    assert b"0x77" in after_password
    img = (runner.cwd / "tty.bin").read_bytes()
    assert (le32(img, 0x48), le32(img, 0x60), le32(img, 0x64)) == (0x00010000, 0x77, 0)
    assert img[256:] == body
    assert openssl_verifies(key.pub, img, tmp_path)


@pytest.mark.parametrize("password,accepted,error", [
    ("", False, "Error: password is mandatory\n"),
    ("abc", False, "Error: password must be more than 3 caracters\n"),
    ("abcd", True, None),
    ("p" * 1023, True, None),
    ("p" * 1024, False, "Error: password must be less than 1024 caracters\n"),
    ("\u00e9" * 1023, True, None),  # counted in characters, not in its 2046 UTF-8 bytes
    ("\U0001F511" * 2, True, None),  # two characters outside the BMP count as four
])
def test_password_length_rules(job, password, accepted, error):
    runner, key, _ = job
    answers = "\n".join(["fw.bin", "1", str(key.pub), str(key.prv), password]) + "\n"
    r = runner.signer(input=answers.encode())
    assert r.rc == 1, r
    if accepted:
        tail = msg("prompt", "\nPlease re-enter your Password\n")
    else:
        tail = errors(error) + msg("question", "\nPlease enter your Password\n")
    assert r.out.endswith(msg("prompt", "\nPlease enter Password\n") + tail + EOF_ERROR)


def test_the_private_key_prompt_takes_a_token_key_by_uri(runner, tmp_path):
    # A key named by a pkcs11: URI is no file: the prompt takes it, the
    # password answers are the token's PIN, and the token signs.
    token = Token(tmp_path / "hsm", label="dialogue", pin=USER_PIN)
    made = runner.keygen("-m", SOFTHSM_MODULE, "-ki", "0x07", "-pwd", USER_PIN, "-abs", runner.cwd / "tok", "-y",
                         env=token.env)
    assert made.rc == 0, made
    body = payload(700)
    (runner.cwd / "fw.bin").write_bytes(body)
    pub = runner.cwd / "tok" / "publicKey.pem"
    uri = f"pkcs11:token=dialogue;id=%07?module-path={SOFTHSM_MODULE}"
    answers = ["fw.bin", "1", str(pub), uri, USER_PIN, USER_PIN, "3", "1", "0x2FFC0100", "0x2FFC0000", "4", ""]
    r = runner.signer(input="".join(a + "\n" for a in answers), env=token.env)
    assert r.rc == 0, r
    assert msg("question", "\nPlease enter the private key file Path\n") not in r.out
    assert USER_PIN not in r.out + r.err
    img = (runner.cwd / "fw_Signed.bin").read_bytes()
    assert img.endswith(body) and le32(img, 0x48) == 0x00010000
    assert openssl_verifies(pub, img, tmp_path)
