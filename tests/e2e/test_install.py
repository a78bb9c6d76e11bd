"""Installation: `cmake --install` into a prefix and into a DESTDIR, and the
Debian package built by CPack, unpacked and run from a scratch root."""
import os
import re
import stat
import subprocess

import pytest

from conftest import BIN_DIR, SOURCE_DIR, msg
from packaging_util import (built_programs, completion_files, man_pages, option_pattern,
                            option_table, render_man)

BUILD_DIR = BIN_DIR.parent
PACKAGE = "firmware-signing-toolkit"
VERSION = re.search(r"project\(\w+ VERSION (\S+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)


def run(*args, env=None, cwd=None):
    proc = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, cwd=cwd, timeout=300)
    assert proc.returncode == 0, f"{args}: {proc.stderr.decode()}"
    return proc.stdout.decode()


def tree(root):
    """Relative path -> permission bits of every file under root."""
    return {str(p.relative_to(root)): stat.S_IMODE(p.stat().st_mode)
            for p in root.rglob("*") if p.is_file()}


def expected_tree():
    """What the install rules must lay out, from the files of the source tree:
    every program that has sources, every page, completion and the README."""
    files = {f"bin/{p}": 0o755 for p in built_programs()}
    files.update({f"share/man/man1/{p.name}": 0o644 for p in man_pages()})
    files.update({f"share/bash-completion/completions/{p.name}": 0o644 for p in completion_files()})
    files[f"share/doc/{PACKAGE}/README.md"] = 0o644
    return files


def check_programs_run(bindir):
    for name in ["key_generator", "image_signer"]:
        proc = subprocess.run([str(bindir / name), "-v"], stdout=subprocess.PIPE, timeout=60)
        assert proc.returncode == 0
        assert msg("info", f"Version: v{VERSION}\n") in proc.stdout.decode()


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    run("cmake", "--install", BUILD_DIR, "--prefix", root)
    return root


def test_prefix_install_lays_out_every_file(prefix):
    assert tree(prefix) == expected_tree()
    for source in man_pages():
        assert (prefix / "share/man/man1" / source.name).read_bytes() == source.read_bytes()
    for source in completion_files():
        assert (prefix / "share/bash-completion/completions" / source.name).read_bytes() == source.read_bytes()
    check_programs_run(prefix / "bin")


def test_destdir_install_stages_under_the_prefix(tmp_path, prefix):
    env = dict(os.environ, DESTDIR=str(tmp_path / "stage"))
    run("cmake", "--install", BUILD_DIR, "--prefix", "/opt/fst", env=env)
    assert tree(tmp_path / "stage" / "opt" / "fst") == tree(prefix)
    assert [p.name for p in (tmp_path / "stage").iterdir()] == ["opt"]


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run("cpack", "-G", "DEB", "-B", out, cwd=BUILD_DIR)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def qt_major():
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return re.search(r"^FST_QT_MAJOR:\w+=(\d)", cache, re.M).group(1)


def test_deb_control_fields(deb):
    fields = dict(line.split(": ", 1) for line in
                  run("dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends").splitlines())
    arch = run("dpkg", "--print-architecture").strip()
    assert deb.name == f"{PACKAGE}_{VERSION}_{arch}.deb"
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == (PACKAGE, VERSION, arch)
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    qt = {"5": "libqt5core5a", "6": "libqt6core6"}[qt_major()]
    assert {qt, "libssl3", "libc6", "libstdc++6"} <= depends


def test_deb_unpacks_to_a_working_tree(deb, tmp_path, prefix):
    root = tmp_path / "root"
    run("dpkg", "-x", deb, root)
    assert tree(root / "usr") == tree(prefix)
    check_programs_run(root / "usr" / "bin")
    for page in (root / "usr/share/man/man1").iterdir():
        shown = render_man(page)
        missing = [o for o in option_table(page.stem) if not option_pattern(o).search(shown)]
        assert missing == [], page.name
