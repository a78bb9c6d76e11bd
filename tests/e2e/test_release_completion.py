"""Bash completion of image_release's values: manifests and folders."""
import pytest

from test_completion import complete


@pytest.fixture
def files(tmp_path):
    for name in ["release.toml", "old.TOML.bak", "fw.bin", "digests/fw.digest", "anchors.h", "digests/old.h"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(b"x")
    return tmp_path


@pytest.mark.parametrize("words, expected", [
    (["-f", ""], {"release.toml", "digests"}),
    (["--FILE", "r"], {"release.toml"}),
    (["--export-digests", ""], {"digests"}),
    (["-f", "release.toml", "--policy", ""], {"release.toml", "digests"}),
    (["--anchor-header", ""], {"anchors.h", "digests"}),
    (["--anchor-header", "digests/"], {"digests/old.h"}),
    (["-f", "release.toml", "--import-signatures", "d"], {"digests"}),
    (["-f", "release.toml", "-n", ""], {"-f", "--file", "-n", "--dry-run", "--json", "--export-digests",
                                         "--import-signatures", "-?", "-h", "--help", "-v", "--version",
                                         "--check-reproducible", "--attest", "--policy", "--anchor-header",
                                         "--log"}),
    (["--log", ""], {"digests"}),
])
def test_values(files, words, expected):
    assert complete("image_release", *words, cwd=files) == expected
