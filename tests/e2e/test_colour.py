"""Colour control: with NO_COLOR set to a non-empty value, or TERM=dumb, no
program writes an escape code, and what remains is the coloured output with
its escape codes taken out; otherwise the output is the coloured one, byte
for byte."""
import re

import pytest

from signer_util import payload

SGR = re.compile(rb"\x1b\[[0-9;]*m")

COLOURED = {"default": {}, "NO_COLOR empty": {"NO_COLOR": ""}, "another TERM": {"TERM": "vt100"}}
PLAIN = {"NO_COLOR=1": {"NO_COLOR": "1"}, "NO_COLOR=0": {"NO_COLOR": "0"}, "TERM=dumb": {"TERM": "dumb"},
         "both": {"NO_COLOR": "yes", "TERM": "dumb"}}


def unsigned_image(runner):
    (runner.cwd / "fw.bin").write_bytes(payload(600))
    return ["-bin", "fw.bin", "-t", "ssbl", "-la", "0x100", "-ep", "0x104", "-iv", "1", "-of", "1", "-o", "u.bin",
            "-s"]


# Runs that between them print every kind of message: banners, help lists,
# prompts, questions, errors and results.
RUNS = {
    "key_generator help": ("key_generator", lambda r: ["-h"]),
    "key_generator prompts": ("key_generator", lambda r: []),
    "key_generator refusal": ("key_generator", lambda r: ["-pwd", "ab"]),
    "image_signer help": ("image_signer", lambda r: ["-?"]),
    "image_signer prompts": ("image_signer", lambda r: []),
    "image_signer run and dump": ("image_signer", lambda r: unsigned_image(r) + ["-dump", "u.bin"]),
    "image_verifier help": ("image_verifier", lambda r: ["-h"]),
    "image_verifier check": ("image_verifier", lambda r: ["-in", "u.bin"]),
    "image_release help": ("image_release", lambda r: ["-h"]),
    "image_release build": ("image_release", lambda r: release_manifest(r)),
    "image_release refusal": ("image_release", lambda r: ["-f", "missing.toml"]),
}


def release_manifest(runner):
    """An unsigned one-image release: the report, its headings and its result."""
    (runner.cwd / "fw.bin").write_bytes(payload(600))
    (runner.cwd / "rel.toml").write_text('[[image]]\nname = "fw"\ninput = "fw.bin"\noutput = "r.bin"\n'
                                         'type = "ssbl"\nload_address = 0x100\nentry_point = 0x104\n'
                                         'image_version = 1\n')
    return ["-f", "rel.toml"]


@pytest.mark.parametrize("run", sorted(RUNS))
def test_colour_follows_no_color_and_term(runner, run):
    name, make_args = RUNS[run]
    if name == "image_verifier":
        assert runner.signer(*unsigned_image(runner)).rc == 0
    args = make_args(runner)
    runner.env.pop("NO_COLOR", None)
    runner.env["TERM"] = "xterm"

    def go(env):
        return runner.run(name, *args, env=env, input=b"")

    base = go({})
    assert SGR.search(base.raw), base   # the run does print colour by default
    for label, env in COLOURED.items():
        r = go(env)
        assert (r.rc, r.raw, r.err) == (base.rc, base.raw, base.err), label
    for label, env in PLAIN.items():
        r = go(env)
        assert b"\x1b" not in r.raw and "\x1b" not in r.err, label
        assert (r.rc, r.raw, r.err) == (base.rc, SGR.sub(b"", base.raw), base.err), label
