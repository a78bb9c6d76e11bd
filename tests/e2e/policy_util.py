"""Helpers of the policy tests: images made by image_signer with the facts a
policy judges, policy files, and the verifier's verdicts on them."""
import json

from signer_util import PASSWORD, payload

SECRET = bytes(range(0x40, 0x50))
LOAD = "0xC0000000"
ENTRY = "0xC0000100"


def image_args(keys, *, position=4, v1=False, kind="ssbl", version=4, load=LOAD, entry=ENTRY,
               flags="1", curve_code=1, extra=()):
    """image_signer's arguments for an image of the given facts (without -bin and -o)."""
    pubs = [keys[position].pub] if v1 else [k.pub for k in keys]
    args = ["-pubk", *pubs, "-prvk", keys[position].prv, "-pwd", PASSWORD, "-t", kind,
            "-la", load, "-ep", entry, "-iv", str(version), "-a", str(curve_code), "-s"]
    if not v1 and flags is not None:
        args += ["-of", flags]
    return args + list(extra)


def make_image(runner, keys, name, **facts):
    binary = runner.cwd / "fw.bin"
    if not binary.exists():
        binary.write_bytes(payload(1000))
    out = runner.cwd / name
    r = runner.signer("-bin", binary, "-o", out, *image_args(keys, **facts))
    assert r.rc == 0, r
    return out


def write_policy(folder, text, name="policy.toml"):
    path = folder / name
    path.write_text(text)
    return path


def verdicts(runner, image, policy_path, *extra):
    """The verifier's run, its JSON report and the policy checks by name."""
    r = runner.verifier("-in", image, "--policy", policy_path, "--json", *extra)
    doc = json.loads(r.out)
    checks = {c["name"]: c for c in doc.get("checks", []) if c["name"].startswith("policy ")}
    return r, doc, checks
