"""image_release under a policy (policy = "..." in the manifest, or
--policy): the dry run refuses at the manifest's value that breaks a rule,
naming the policy's line; a build checks every built image before the
commit, so a release the policy refuses writes nothing; the report names the
policy and its SHA-256."""
import pytest

from conftest import public_xy_from_pem, sha256
from release_util import (KEYSETS, error_lines, image, key_material, parse_json, place, release_dir,  # noqa: F401
                          run_release, snapshot)

OPEN = "[defaults]\nallow_other_types = true\n"


def with_policy(manifest_text, name="policy.toml"):
    return f'policy = "{name}"\n' + manifest_text


# The rule, the manifest with the value it refuses marked, and the policy
# line the refusal names (None: the rule's default).
DRY_RUN = [
    ("image_version", OPEN + "min_image_version = 4\n", image(keyset='"rom"', image_version="@@3"), 3),
    ("load_address", OPEN + "load_address = [0x0, 0xFFFF]\n", image(keyset='"rom"', load_address="@@0xC0000000"), 3),
    ("entry_point", OPEN + "entry_point = 0x10\n", image(keyset='"rom"', entry_point="@@0xC0000100"), 3),
    ("type", "[type.fsbl]\n", image(keyset='"rom"', type='@@"ssbl"'), None),
    ("revoked key", OPEN + "revoked_key_positions = [3]\n", image(keyset='@@"rom"'), 3),
    ("header_version", OPEN + "header_version = 1\n", image(keyset='"rom"', header_version="@@2"), 3),
    ("encrypted", OPEN + "encrypted = true\n", image(keyset='"rom"', option_flags="@@1"), 3),
    ("signed", OPEN, image(keyset=None, option_flags="@@0", header_version="2"), None),
]


@pytest.mark.parametrize("rule, policy, marked, line", DRY_RUN, ids=[c[0] for c in DRY_RUN])
def test_the_dry_run_refuses_at_the_value_the_policy_refuses(runner, release_dir, rule, policy, marked, line):
    (release_dir / "policy.toml").write_text(policy)
    text, at_line, at_column = place(with_policy(KEYSETS + marked))
    (release_dir / "release.toml").write_text(text)
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 1, r
    manifest = release_dir / "release.toml"
    policy_file = release_dir / "policy.toml"
    [error] = error_lines(r.out)
    assert error.startswith(f'{manifest}:{at_line}:{at_column}: image "ssbl" breaks the policy {policy_file}: '
                            f"policy {rule}: image "), error
    assert error.endswith(f"(policy line {line})" if line else "(policy default)"), error
    assert snapshot(release_dir) == before
    report = parse_json(run_release(runner, release_dir, text, "-n", "--json").out)
    assert report["policy"] == {"file": str(policy_file), "sha256": sha256(policy.encode()).hex(), "ok": False}
    # The same manifest passes under a policy without the rule.
    (release_dir / "policy.toml").write_text(OPEN + ("signed = false\n" if rule == "signed" else ""))
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 0, r


@pytest.mark.parametrize("policy, broken", [
    ("[type.ssbl]\nmax_size = 2000\n", "policy max_size: image 3000 payload bytes"),
    ("[type.ssbl]\nrevoked_key_positions = [3]\n", "policy revoked key: image signed at key position 3"),
])
def test_a_build_the_policy_refuses_writes_nothing(runner, release_dir, policy, broken):
    """The position of a key set of eight is found by its private key only
    when the key is opened: the built image is checked before the commit."""
    (release_dir / "strict.toml").write_text(policy)
    (release_dir / "policy.toml").write_text(OPEN)
    text = with_policy(KEYSETS + image(keyset='"rom"', output='"out/ssbl.bin"'))
    (release_dir / "release.toml").write_text(text)
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, text, "--policy", "strict.toml")
    assert r.rc == 1, r
    assert broken in r.out and "strict.toml" in r.out, r.out
    assert snapshot(release_dir) == before
    # --policy wins over the manifest's; the manifest's allows the release.
    r = run_release(runner, release_dir, text, "--json")
    assert r.rc == 0, r
    report = parse_json(r.out)
    policy_file = release_dir / "policy.toml"
    assert report["policy"] == {"file": str(policy_file), "sha256": sha256(OPEN.encode()).hex(), "ok": True}
    r = runner.verifier("-in", release_dir / "out/ssbl.bin", "--policy", release_dir / "strict.toml")
    assert r.rc == 1, r


def test_the_report_names_the_policy_and_its_hash(runner, release_dir):
    (release_dir / "policy.toml").write_text("[type.ssbl]\nmin_image_version = 1\n")
    text = with_policy(KEYSETS + image(keyset='"rom"'))
    digest = sha256((release_dir / "policy.toml").read_bytes()).hex()
    for args in [("-n",), ()]:
        r = run_release(runner, release_dir, text, *args)
        assert r.rc == 0, r
        assert f"Policy: {release_dir / 'policy.toml'}, SHA-256 {digest}" in r.out


@pytest.mark.parametrize("policy, where, message", [
    ("[defaults\n", "1:10", "TOML syntax error"),
    ("[defaults]\nallow_other = true\n", "2:1", 'unknown key "allow_other" in [defaults]'),
])
def test_a_policy_that_cannot_be_used_refuses_the_release(runner, release_dir, policy, where, message):
    (release_dir / "policy.toml").write_text(policy)
    r = run_release(runner, release_dir, with_policy(KEYSETS + image(keyset='"rom"')), "-n")
    assert r.rc == 1
    [error] = error_lines(r.out)
    assert error.startswith(f"{release_dir / 'policy.toml'}:{where}: ") and message in error, error


def test_the_manifests_policy_path_starts_in_its_folder_and_is_no_output(runner, release_dir):
    (release_dir / "policy.toml").write_text(OPEN)
    text, line, column = place(with_policy(KEYSETS + image(keyset='"rom"', output='@@"../release/policy.toml"')))
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 1
    assert f"{release_dir / 'release.toml'}:{line}:{column}: the output of image \"ssbl\" is" in r.out
    r = run_release(runner, release_dir.parent, with_policy(KEYSETS.replace('"keys/', '"release/keys/')
                                                            + image(keyset='"rom"', input='"release/ssbl.bin"'),
                                                            "release/policy.toml"), "-n")
    assert r.rc == 0, r


def test_a_missing_policy_is_refused_where_the_manifest_names_it(runner, release_dir):
    text, line, column = place('policy = @@"none.toml"\n' + KEYSETS + image(keyset='"rom"'))
    r = run_release(runner, release_dir, text, "-n")
    assert r.rc == 1
    assert error_lines(r.out) == [f"{release_dir / 'release.toml'}:{line}:{column}: policy "
                                  f"{release_dir / 'none.toml'}: the policy file does not exist"]
    r = run_release(runner, release_dir, KEYSETS + image(keyset='"rom"'), "-n", "--policy", "none.toml")
    assert r.rc == 1 and error_lines(r.out) == ["none.toml: the policy file does not exist"], r


def test_a_two_phase_release_the_policy_refuses_makes_no_folder(runner, release_dir, key_material):
    revoked = sha256(public_xy_from_pem(key_material / "single.pem")).hex()
    (release_dir / "policy.toml").write_text(f'{OPEN}revoked_keys = ["{revoked}"]\n')
    text, line, column = place(with_policy(KEYSETS + image(keyset='@@"kms"')))
    (release_dir / "release.toml").write_text(text)
    before = snapshot(release_dir)
    r = run_release(runner, release_dir, text, "--export-digests", "digests")
    assert r.rc == 1, r
    [error] = error_lines(r.out)
    assert error.startswith(f"{release_dir / 'release.toml'}:{line}:{column}: image \"ssbl\" breaks the policy "), error
    assert "policy revoked key: image signed by the key of hash " + revoked in error
    assert snapshot(release_dir) == before
