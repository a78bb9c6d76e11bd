"""The --json reports of the four programs as one vocabulary: the schemas
agree with each other and with docs/json.md, a report that cannot be written
fails the run, and image_signer's report is of what it wrote, not of what the
output path names afterwards.

Every report the end-to-end tests produce is validated against its schema by
the shared helpers (json_schema_util); these tests check the schemas
themselves and what no other test reaches.
"""
import hashlib
import json
import os
import re
import subprocess

import pytest

from conftest import SOURCE_DIR, program
from gate_util import held_after_rename
from json_schema_util import IMAGE_PROGRAMS, PROGRAMS, schema, validated
from release_util import KEYSETS, image, key_material, release_dir, run_release  # noqa: F401  (fixtures)
from signer_util import PASSWORD, keysets  # noqa: F401  (keysets is a fixture)

IMAGE_FACTS = ["type", "header_version", "image_version", "load_address", "entry_point", "size", "sha256",
               "signed", "algorithm", "key_index", "anchor"]
COMMON = ["ok", "error", "warnings", "program", "version", "schema_version"]
ESCAPES = re.compile(r"\x1b\[[0-9;]*m")
FIELDS = ["-t", "ssbl", "-la", "0xC0000000", "-ep", "0xC0000100", "-iv", "3"]


def resolve(s, node):
    while "$ref" in node:
        node = s["$defs"][node["$ref"].split("/")[-1]]
    return node


def base_types(s, node):
    """The JSON types a schema node allows, null left out (a fact that may be
    missing is the same fact)."""
    node = resolve(s, node)
    types = set()
    for key in ("oneOf", "anyOf", "allOf"):
        for sub in node.get(key, []):
            types |= base_types(s, sub)
    declared = node.get("type")
    if declared is not None:
        types |= set([declared] if isinstance(declared, str) else declared)
    values = node.get("enum", []) + ([node["const"]] if "const" in node else [])
    for v in values:
        types.add({bool: "boolean", int: "integer", str: "string", type(None): "null"}[type(v)])
    return types - {"null"}


def named_types(s, node, out, where=""):
    """name -> {where: types} for every property anywhere in the schema."""
    node = resolve(s, node)
    for name, sub in node.get("properties", {}).items():
        out.setdefault(name, {})[f"{where}/{name}"] = frozenset(base_types(s, sub))
        named_types(s, sub, out, f"{where}/{name}")
    for key in ("items", "additionalProperties"):
        if isinstance(node.get(key), dict):
            named_types(s, node[key], out, f"{where}[]")
    for key in ("oneOf", "anyOf", "allOf"):
        for sub in node.get(key, []):
            named_types(s, sub, out, where)
    return out


def test_every_name_shared_by_two_schemas_has_one_type():
    per_program = {p: named_types(schema(p), schema(p), {}) for p in PROGRAMS}
    problems = []
    for a in PROGRAMS:
        for b in PROGRAMS:
            if a >= b:
                continue
            for name in per_program[a].keys() & per_program[b].keys():
                seen = {f"{a}{w}": t for w, t in per_program[a][name].items()}
                seen.update({f"{b}{w}": t for w, t in per_program[b][name].items()})
                if len(set(seen.values())) > 1:
                    problems.append(f"{name}: " + ", ".join(f"{w} {sorted(t)}" for w, t in sorted(seen.items())))
    assert problems == []
    # The check sees the names it must: the anchor, the facts and the header are shared.
    shared = set.intersection(*(set(per_program[p]) for p in IMAGE_PROGRAMS))
    assert {"ok", "error", "anchor", "kind", "words_le", "algorithm"} <= shared


def test_the_schemas_require_the_common_fields_and_every_fact_of_one_image():
    for p in PROGRAMS:
        s = schema(p)
        assert set(COMMON) <= set(s["required"]), p
        assert s["properties"]["program"] == {"const": p}
        if p in IMAGE_PROGRAMS:
            assert s["$defs"]["anchor"] == schema("image_signer")["$defs"]["anchor"], p
    assert set(IMAGE_FACTS) <= set(schema("image_signer")["required"])
    assert set(IMAGE_FACTS) <= set(schema("image_verifier")["required"])
    assert set(IMAGE_FACTS) <= set(schema("image_release")["properties"]["images"]["items"]["required"])


def test_docs_define_every_name_the_schemas_use():
    text = (SOURCE_DIR / "docs" / "json.md").read_text()
    defined = {name for quoted in re.findall(r"`([^`]+)`", text) for name in re.findall(r"[a-z_0-9]+", quoted)}
    used = set()
    for p in PROGRAMS:
        used |= set(named_types(schema(p), schema(p), {}))
    assert sorted(used - defined) == []


@pytest.fixture
def runs(runner):
    """One successful --json run of each program, in the runner's folder."""
    cwd = runner.cwd
    (cwd / "fw.bin").write_bytes(bytes((i * 11) & 0xFF for i in range(3000)))
    made = runner.signer("-bin", "fw.bin", *FIELDS, "-of", "1", "-o", "plain.bin", "-y")
    assert made.rc == 0, made
    (cwd / "release.toml").write_text(
        '[[image]]\nname = "a"\ninput = "fw.bin"\ntype = "ssbl"\nload_address = 0\nentry_point = 0\n'
        'image_version = 1\noption_flags = 1\n')
    made = subprocess.run([program("signing_log"), "init", "lg", "--origin", "example.org/log"], cwd=cwd,
                          env=runner.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    assert made.returncode == 0, made.stderr.decode()
    return {
        "key_generator": ["-pwd", "secret-pass", "-prvk", "k.pem", "-pubk", "p.pem", "-hash", "h.bin", "-y"],
        "image_signer": ["-bin", "fw.bin", *FIELDS, "-of", "1", "-o", "again.bin", "-y"],
        "image_verifier": ["-in", "plain.bin"],
        "image_release": ["-f", "release.toml", "-n"],
        "signing_log": ["show", "lg"],
    }


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("sink", ["/dev/full", "closed", "closed pipe"])
def test_a_report_that_cannot_be_written_fails_the_run(runner, runs, name, sink):
    args = [program(name), *runs[name], "--json"]
    good = subprocess.run(args, cwd=runner.cwd, env=runner.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
    assert good.returncode == 0, good.stderr.decode()
    assert validated(name, good.stdout)["ok"] is True
    if sink == "closed pipe":
        read, write = os.pipe()
        os.close(read)   # the reader is gone before the report is written
        stdout = write
    else:
        stdout = subprocess.DEVNULL if sink == "closed" else open(sink, "wb")
    proc = subprocess.run(args, cwd=runner.cwd, env=runner.env, stdout=stdout, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL,
                          preexec_fn=(lambda: os.close(1)) if sink == "closed" else None)
    if sink == "closed pipe":
        os.close(write)
    elif sink != "closed":
        stdout.close()
    assert proc.returncode == 1, proc.stderr.decode()
    lines = [line for line in ESCAPES.sub("", proc.stderr.decode()).splitlines()
             if line.startswith("Error: cannot write the JSON report to standard output: ")]
    assert len(lines) == 1, proc.stderr.decode()


@pytest.mark.parametrize("name", PROGRAMS)
def test_without_standard_input_and_error_the_report_is_still_written(runner, runs, name):
    """Descriptors 0 and 2 closed: no file the run opens may take their place."""
    proc = subprocess.run([program(name), *runs[name], "--json"], cwd=runner.cwd, env=runner.env,
                          stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          preexec_fn=lambda: (os.close(0), os.close(2)))
    assert proc.returncode == 0
    assert validated(name, proc.stdout)["ok"] is True


@pytest.mark.parametrize("after", ["replaced", "removed"])
def test_signer_reports_what_it_wrote_whatever_the_path_names_after_the_rename(runner, runs, after):
    """The run is held right after its output is renamed into place; the test
    replaces or removes the output there and then lets the run report."""
    out = runner.cwd / "out"
    out.mkdir()
    target = out / "fw.img"

    def meddle(proc):
        written = target.read_bytes()
        if after == "replaced":
            target.write_bytes(b"a substitute, not an image")
        else:
            target.unlink()
        return written

    proc, stdout, stderr, written = held_after_rename(
        [program("image_signer"), "-bin", "fw.bin", *FIELDS, "-of", "1", "-o", target, "-y", "--json"],
        folder=out, while_held=meddle, env=runner.env, cwd=runner.cwd)
    assert proc.returncode == 0, stderr.decode()
    report = validated("image_signer", stdout)
    assert (report["sha256"], report["size"]) == (hashlib.sha256(written).hexdigest(), len(written))
    assert (report["type"], report["header_version"], report["load_address"], report["entry_point"],
            report["image_version"], report["signed"]) == ("ssbl", 1, 0xC0000000, 0xC0000100, 3, False)


@pytest.mark.parametrize("name", ["image_signer", "key_generator"])
def test_warnings_and_errors_are_the_printed_lines(runner, runs, name):
    """The report's texts are the lines the run prints, without "Warning: "
    and "Error: ": a run with a warning, and a refusal of two lines."""
    made = runner.keygen(*runs["key_generator"])
    assert made.rc == 0, made
    warned, refused = {
        "image_signer": (["-bin", "fw.bin", *FIELDS, "-of", "1", "-pubk", "p.pem", "-prvk", "k.pem", "-pwd",
                          "secret-pass", "-o", "w.bin", "-y"],
                         ["-bin", "fw.bin", "-pubk", "p.pem", "-prvk", "k.pem", "-pwd", "secret-pass", "-t", "ssbl",
                          "-la", "0x0", "-iv", "1"]),
        "key_generator": (["-abs", "set", "-pwd", *[f"secret-pass{i}" for i in range(8)], "-y"],
                          ["-pwd", "secret-pass", "-prvk", "k3.pem", "-pubk", "p3.pem", "-hash", "h3.bin", "-y",
                           "-ecc", "1", "-frobnicate"]),
    }[name]
    r = runner.run(name, *warned, "--json")
    printed = [line for line in ESCAPES.sub("", r.err).splitlines() if line.startswith("Warning: ")]
    assert r.rc == 0 and printed, r
    assert validated(name, r.out)["warnings"] == [line[len("Warning: "):] for line in printed]

    r = runner.run(name, *refused, "--json")
    assert r.rc == 1, r
    error = validated(name, r.out)["error"]
    shown = [" ".join(line.split()) for line in ESCAPES.sub("", r.err).splitlines()]
    assert error and all(line in shown or "Error: " + line in shown for line in error.split("\n")), (error, shown)


@pytest.mark.parametrize("reader", ["image_verifier", "image_signer -dump"])
def test_a_report_of_an_image_read_gives_its_hash_and_header_facts(runner, runs, reader):
    image = runner.cwd / "plain.bin"
    args = ["-in", image] if reader == "image_verifier" else ["-dump", image]
    r = runner.run(reader.split()[0], *args, "--json")
    assert r.rc == 0, r
    report = validated(reader.split()[0], r.out)
    data = image.read_bytes()
    assert (report["sha256"], report["size"]) == (hashlib.sha256(data).hexdigest(), len(data))
    assert (report["type"], report["header_version"], report["load_address"], report["entry_point"],
            report["image_version"], report["signed"], report["key_index"], report["anchor"]) == \
        ("ssbl", 1, 0xC0000000, 0xC0000100, 3, False, None, None)
    assert report["header"]["header_version_field"] == 0x00010000


def facts(report):
    return {name: report[name] for name in IMAGE_FACTS}


@pytest.mark.parametrize("curve, keys", [("prime256v1", 1), ("brainpoolP256t1", 8)], ids=["v1", "v2"])
def test_signer_and_release_report_the_facts_image_verifier_reads(runner, runs, keysets, curve, keys):
    """One image, three programs: the same names give the same values."""
    ks = keysets[curve]
    extra = ["-of", "1", "-aki", "5"] if keys == 8 else []
    signed = runner.signer("-bin", "fw.bin", "-pubk", *[k.pub for k in ks[:keys]],
                           "-prvk", (ks[5] if keys == 8 else ks[0]).prv, "-pwd", PASSWORD,
                           "-a", "2" if curve == "brainpoolP256t1" else "1", *FIELDS, *extra, "-o", "s.bin", "-y",
                           "--json")
    assert signed.rc == 0, signed
    verified = runner.verifier("-in", "s.bin", "--json")
    assert verified.rc == 0, verified
    expected = facts(json.loads(verified.out))
    assert facts(json.loads(signed.out)) == expected
    assert (expected["signed"], expected["algorithm"], expected["key_index"], expected["header_version"]) == \
        (True, curve, 5 if keys == 8 else 0, 2 if keys == 8 else 1)

    built = runner.run("image_release", "-f", "release.toml", "--json")
    assert built.rc == 0, built
    [entry] = json.loads(built.out)["images"]
    verified = runner.verifier("-in", entry["output"], "--json")
    assert verified.rc == 0, verified
    assert facts(entry) == facts(json.loads(verified.out))


def test_each_released_image_reports_the_facts_image_verifier_reads(runner, release_dir):
    rom = KEYSETS[:KEYSETS.index("[keyset.kms]")]
    text = 'output_dir = "out"\n' + rom + image(keyset='"rom"') + image("plain", keyset=None, option_flags="1", input='"tee.bin"')
    built = run_release(runner, release_dir, text, "--json")
    assert built.rc == 0, built
    entries = json.loads(built.out)["images"]
    assert [e["name"] for e in entries] == ["ssbl", "plain"] and entries[0]["signed"]
    for entry in entries:
        verified = runner.verifier("-in", entry["output"], "--json")
        assert verified.rc == 0, verified
        assert facts(entry) == facts(json.loads(verified.out)), entry["name"]
