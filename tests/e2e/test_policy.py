"""image_verifier --policy end to end: each rule fails the image that breaks
it (and only that rule: the same image passes without it), the exit statuses
tell a refused image (1) from a command line or policy that cannot be used
(2), and the policy file is read with its line and column in every refusal."""
import json

import pytest

from conftest import sha256, table_entry
from policy_util import SECRET, image_args, make_image, verdicts, write_policy
from signer_util import keysets  # noqa: F401  (a fixture)

OPEN = "[defaults]\nallow_other_types = true\n"


@pytest.fixture(scope="module")
def images(tmp_path_factory, keysets):
    """The images the rules are tried on, made once: a signed ssbl at key
    position 4 with image_version 4 (the one every rule is tried on), and
    the others where a rule needs another fact."""
    from conftest import Runner
    runner = Runner(tmp_path_factory.mktemp("policy-images"))
    p256 = keysets["prime256v1"]
    (runner.cwd / "secret.bin").write_bytes(SECRET)
    made = {
        "good": make_image(runner, p256, "good.bin"),
        "v1": make_image(runner, p256, "v1.bin", v1=True),
        "unsigned": make_image(runner, p256, "unsigned.bin", flags="0"),
        "fsbl": make_image(runner, p256, "fsbl.bin", kind="fsbl", flags="3",
                           extra=["-encdc", "0x12345678", "-enck", runner.cwd / "secret.bin"]),
        "position5": make_image(runner, p256, "p5.bin", position=5),
    }
    for version in (3, 5):
        made[f"iv{version}"] = make_image(runner, p256, f"iv{version}.bin", version=version)
    return made


@pytest.fixture
def key4_hash(keysets):
    """The public key hash of key position 4, as key_generator's hash file holds it."""
    return sha256(keysets["prime256v1"][4].xy).hex()


# One rule each (on the policy's third line), and an image that breaks it;
# the control, the same image under the open policy (or the one given), passes.
RULES = [
    ("type", "[defaults]\nallow_other_types = false\n[type.fsbl]\n", "good", None),
    ("signed", OPEN, "unsigned", OPEN + "signed = false\n"),
    ("header_version", OPEN + "header_version = 1\n", "good", None),
    ("algorithm", OPEN + 'algorithm = "brainpoolP256t1"\n', "good", None),
    ("anchor", OPEN + 'anchors = ["' + "ab" * 32 + '"]\n', "good", None),
    ("revoked key", OPEN + "revoked_key_positions = [4]\n", "good", None),
    ("revoked key", OPEN + 'revoked_keys = ["{key4}"]\n', "good", None),
    ("revoked key", OPEN + 'revoked_keys = ["{key4}"]\n', "v1", None),
    ("image_version", OPEN + "min_image_version = 5\n", "good", None),
    ("load_address", OPEN + "load_address = 0x1000\n", "good", None),
    ("entry_point", OPEN + "entry_point = [0x0, 0xFF]\n", "good", None),
    ("encrypted", OPEN + "encrypted = true\n", "good", None),
    ("encrypted", OPEN + "encrypted = false\n", "fsbl", None),
    ("max_size", OPEN + "max_size = 999\n", "good", None),
]


@pytest.mark.parametrize("rule, text, image, control", RULES,
                         ids=[f"{r[0]}-{r[2]}-{i}" for i, r in enumerate(RULES)])
def test_each_rule_fails_the_image_that_breaks_it(runner, images, key4_hash, rule, text, image, control):
    policy = write_policy(runner.cwd, text.format(key4=key4_hash))
    r, doc, checks = verdicts(runner, images[image], policy)
    assert r.rc == 1, r
    failed = [name for name, c in checks.items() if c["result"] == "fail"]
    assert failed == ["policy " + rule], checks
    check = checks["policy " + rule]
    # The rule's own line, or the default of a rule left out.
    assert check["detail"].endswith("(policy default)" if text == OPEN else "(policy line 2)"
                                    if rule == "type" else "(policy line 3)"), check
    assert doc["policy"] == {"file": str(policy), "sha256": sha256(policy.read_bytes()).hex(), "ok": False}
    assert doc["ok"] is False
    text_run = runner.verifier("-in", images[image], "--policy", policy)
    assert text_run.rc == 1
    assert f"policy {rule}" in text_run.out and "FAIL" in text_run.out
    r, doc, checks = verdicts(runner, images[image], write_policy(runner.cwd, control or OPEN, "open.toml"))
    assert r.rc == 0, r
    assert doc["policy"]["ok"] is True and all(c["result"] == "pass" for c in checks.values())


@pytest.mark.parametrize("image, passes", [("iv3", False), ("good", True), ("iv5", True)])
def test_anti_rollback(runner, images, image, passes):
    policy = write_policy(runner.cwd, OPEN + "[type.ssbl]\nmin_image_version = 4\n")
    r, _, checks = verdicts(runner, images[image], policy)
    assert (r.rc, checks["policy image_version"]["result"]) == ((0, "pass") if passes else (1, "fail"))
    assert "policy line 4" in checks["policy image_version"]["detail"]


@pytest.mark.parametrize("image, passes", [("position5", False), ("good", True)])
def test_a_revoked_position(runner, images, image, passes):
    policy = write_policy(runner.cwd, "[defaults]\nrevoked_key_positions = [5, 7]\n[type.ssbl]\n")
    r, _, checks = verdicts(runner, images[image], policy)
    assert (r.rc, checks["policy revoked key"]["result"]) == ((0, "pass") if passes else (1, "fail"))


def test_a_type_table_overrides_the_defaults_key_by_key(runner, images):
    policy = write_policy(runner.cwd, "[defaults]\nmin_image_version = 9\nload_address = 0x1000\n"
                                      "[type.ssbl]\nmin_image_version = 4\n")
    r, _, checks = verdicts(runner, images["good"], policy)
    assert checks["policy image_version"]["result"] == "pass"
    assert checks["policy load_address"]["result"] == "fail"
    assert "policy line 3" in checks["policy load_address"]["detail"]


def test_an_encrypted_image_meets_encrypted_true(runner, images):
    policy = write_policy(runner.cwd, "[type.fsbl]\nencrypted = true\n")
    r, _, checks = verdicts(runner, images["fsbl"], policy)
    assert r.rc == 0 and checks["policy encrypted"]["result"] == "pass", r


def test_an_unsigned_image_fails_every_policy_unless_it_allows_unsigned(runner, images):
    for text in ("", "[defaults]\nallow_other_types = true\n", "[type.ssbl]\nmax_size = 4096\n"):
        policy = write_policy(runner.cwd, text)
        r, _, checks = verdicts(runner, images["unsigned"], policy)
        assert r.rc == 1 and checks["policy signed"]["result"] == "fail", (text, r)
    r = runner.verifier("-in", images["unsigned"], "--policy", write_policy(runner.cwd, "[type.ssbl]\nsigned = false\n"))
    assert r.rc == 0, r


def test_anchors_given_as_files_from_the_policys_folder(runner, images, keysets):
    p256 = keysets["prime256v1"]
    folder = runner.cwd / "release"
    (folder / "keys").mkdir(parents=True)
    table = sha256(b"".join(table_entry(1, k.xy) for k in p256))
    (folder / "keys" / "table.bin").write_bytes(table)
    (folder / "keys" / "other.bin").write_bytes(sha256(b"another set"))
    (folder / "keys" / "k4.pem").write_bytes(p256[4].pub.read_bytes())
    (folder / "keys" / "k0.pem").write_bytes(p256[0].pub.read_bytes())
    for anchors, passes in [('"keys/table.bin"', True), ('"keys/other.bin", "keys/k4.pem"', True),
                            ('"keys/k0.pem"', False), (f'"{table.hex().upper()}"', True)]:
        policy = write_policy(folder, f"[type.ssbl]\nanchors = [{anchors}]\n")
        r, doc, checks = verdicts(runner, images["good"], policy)
        assert checks["policy anchor"]["result"] == ("pass" if passes else "fail"), (anchors, checks)
        # A policy's anchor is a trusted anchor: the result says the key matched one.
        assert (doc["result"] == "signature valid, key matches the trusted anchor") == passes, doc["result"]


def test_the_text_report_names_the_policy_and_its_hash(runner, images):
    policy = write_policy(runner.cwd, "[type.ssbl]\n")
    r = runner.verifier("-in", images["good"], "--policy", policy)
    assert r.rc == 0
    assert f"{policy} (SHA-256 {sha256(policy.read_bytes()).hex()}): every rule holds" in r.out


@pytest.mark.parametrize("text, where, message", [
    ("[defaults\n", "1:10", "TOML syntax error"),
    ("[defaults]\nsigend = true\n", "2:1", 'unknown key "sigend" in [defaults]'),
    ("[type.ssbl]\nallow_other_types = true\n", "2:1", 'unknown key "allow_other_types" in [type.ssbl]'),
    ("[type.sbl]\n", "1:7", 'unknown binary type "sbl"'),
    ("[type.ssbl]\n[type.ssbl]\n", "2:", "TOML syntax error"),
    ("[defaults]\nheader_version = 3\n", "2:18", "header_version in [defaults] is out of range"),
    ("[defaults]\nsigned = 1\n", "2:10", "signed in [defaults] must be true or false"),
    ("[type.teed]\nload_address = [0x2000, 0x1000]\n", "2:16", "first value 0x2000 is above its last 0x1000"),
    ("[type.teed]\nentry_point = [1, 2, 3]\n", "2:15", "a range [first, last] of two numbers"),
    ("[defaults]\nrevoked_key_positions = [8]\n", "2:26", "out of range"),
    ("[defaults]\nrevoked_keys = [\"abc\"]\n", "2:17", "64 hex digits"),
    ('[defaults]\nalgorithm = "secp384r1"\n', "2:13", 'must be "prime256v1" or "brainpoolP256t1"'),
    ("[defaults]\nmin_image_version = 0o17\n", "2:21", "decimal or in hexadecimal"),
    ("[defaults]\nmax_size = -1\n", "2:12", "out of range"),
    ('[defaults]\nanchors = ["missing.bin"]\n', "2:12", "cannot read the anchor file"),
    ("[defaults]\nrequire_log = \"yes\"\n", "2:15", "require_log in [defaults] must be true or false"),
    ("policy = 1\n", "1:1", 'unknown key "policy" in the policy'),
])
def test_a_policy_that_cannot_be_used_is_refused_at_its_line_and_column(runner, images, text, where, message):
    policy = write_policy(runner.cwd, text)
    r = runner.verifier("-in", images["good"], "--policy", policy)
    assert r.rc == 2, r
    assert f"Error: {policy}:{where}" in r.out and message in r.out, r.out
    assert "Checks:" not in r.out
    r = runner.verifier("-in", images["good"], "--policy", policy, "--json")
    assert r.rc == 2 and message in json.loads(r.out)["error"]


def test_exit_statuses(runner, images, tmp_path):
    policy = write_policy(runner.cwd, "[type.ssbl]\n")
    digest = sha256(policy.read_bytes()).hex()
    (runner.cwd / "garbage.bin").write_bytes(b"not an image at all" * 40)
    (runner.cwd / "cut.bin").write_bytes(images["good"].read_bytes()[:300])
    (runner.cwd / "folder").mkdir()
    cases = [
        (["-in", images["good"], "--policy", policy, "--policy-sha256", digest], 0, "every rule holds"),
        (["-in", images["good"], "--policy", policy, "--policy-sha256", digest.upper()], 0, "every rule holds"),
        (["-in", runner.cwd / "garbage.bin", "--policy", policy], 1, "not an image"),
        (["-in", runner.cwd / "cut.bin", "--policy", policy], 1, "truncated image"),
        (["-in", runner.cwd / "missing.bin", "--policy", policy], 2, "image file does not exist"),
        (["-in", runner.cwd / "folder", "--policy", policy], 2, "image file is a folder"),
        (["-in", images["good"], "--policy", runner.cwd / "none.toml"], 2, "the policy file does not exist"),
        (["-in", images["good"], "--policy", runner.cwd / "folder"], 2, "the policy file is a folder"),
        (["-in", images["good"], "--policy", policy, "--policy-sha256", "00" * 32], 2,
         f"the policy file's SHA-256 is {digest}, not the pinned {'00' * 32}"),
        (["-in", images["good"], "--policy", policy, "--policy-sha256", "00"], 2, "as 64 hex digits"),
        (["-in", images["good"], "--policy-sha256", digest], 2, "give --policy <File_Path>"),
        (["-in", images["good"], "--policy"], 2, "takes exactly one path"),
    ]
    for args, status, text in cases:
        r = runner.verifier(*args)
        assert (r.rc, text in r.out) == (status, True), (args, r)


def test_a_pinned_policy_that_differs_is_refused_before_it_is_read(runner, images):
    """A different file is refused even when it is no TOML at all: nothing of it is trusted."""
    policy = write_policy(runner.cwd, "[[[ not toml")
    r = runner.verifier("-in", images["good"], "--policy", policy, "--policy-sha256", "ab" * 32)
    assert r.rc == 2 and "not the pinned" in r.out and "syntax" not in r.out, r


def test_require_log_fails_until_a_signing_log_proof_is_checked(runner, images, keysets):
    """The verifier checks no signing log proof yet, so the rule fails there;
    the signer, which writes the image, leaves it to the verifier."""
    policy = write_policy(runner.cwd, '[type.ssbl]\nrequire_log = true\nlog_vkeys = ["log+1+AAAA"]\n')
    r, _, checks = verdicts(runner, images["good"], policy)
    assert r.rc == 1 and checks["policy log"]["result"] == "fail", r
    assert checks["policy log"]["detail"] == "image no signing log proof checked; policy require_log = true " \
                                             "(policy line 2)"
    out = runner.cwd / "logged.bin"
    assert make_image(runner, keysets["prime256v1"], "logged.bin").exists()
    r = runner.signer("-bin", runner.cwd / "fw.bin", "-o", out, "--policy", policy,
                      *image_args(keysets["prime256v1"]))
    assert r.rc == 0 and out.exists(), r


def test_the_decrypted_payload_never_replaces_the_policy(runner, images):
    policy = write_policy(runner.cwd, "[type.fsbl]\n")
    (runner.cwd / "secret.bin").write_bytes(SECRET)
    r = runner.verifier("-in", images["fsbl"], "-enck", runner.cwd / "secret.bin", "-o", policy, "--policy", policy)
    assert r.rc == 2 and f"Error: -o names an input file of this run: {policy}" in r.out, r
    assert policy.read_text() == "[type.fsbl]\n"
