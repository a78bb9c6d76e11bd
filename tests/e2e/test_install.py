"""Installation: `cmake --install` into a prefix and into a DESTDIR, and the
Debian package built by CPack, unpacked and run from a scratch root, its
documentation files read back with dpkg's own tools and the whole package
checked by lintian."""
import gzip
import os
import re
import shutil
import stat
import struct
import subprocess

import pytest

from conftest import BIN_DIR, SOURCE_DIR, msg
from packaging_util import (built_programs, completion_files, format_pages, man_pages, option_pattern,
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
    files.update({f"share/man/man1/{p.name}.gz": 0o644 for p in man_pages()})
    files.update({f"share/man/man5/{p.name}.gz": 0o644 for p in format_pages()})
    files.update({f"share/bash-completion/completions/{p.name}": 0o644 for p in completion_files()})
    for name in ("README.md", "copyright", "changelog.gz"):
        files[f"share/doc/{PACKAGE}/{name}"] = 0o644
    files[f"share/lintian/overrides/{PACKAGE}"] = 0o644
    return files


def gunzip_as_debian_wants(path):
    """The content of a file gzipped as Debian's tools do (gzip -9n): no file
    name and no time stamp in the header, best compression."""
    raw = path.read_bytes()
    magic, method, flags, mtime, extra_flags = struct.unpack_from("<HBBIB", raw)
    assert (magic, method) == (0x8B1F, 8), path
    assert flags & 0x08 == 0, f"{path} stores a file name"
    assert mtime == 0, f"{path} stores a time stamp"
    assert extra_flags == 2, f"{path} is not compressed with -9"
    return gzip.decompress(raw)


def maintainer_of_build(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^FST_PACKAGE_MAINTAINER:\w+=(.*)$", cache, re.M).group(1)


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
        assert gunzip_as_debian_wants(prefix / "share/man/man1" / f"{source.name}.gz") == source.read_bytes()
    for source in format_pages():
        assert gunzip_as_debian_wants(prefix / "share/man/man5" / f"{source.name}.gz") == source.read_bytes()
    assert gunzip_as_debian_wants(prefix / f"share/doc/{PACKAGE}/changelog.gz").startswith(
        f"{PACKAGE} ({VERSION}) ".encode())
    # Every program has its page.
    assert sorted(p.name for p in (prefix / "bin").iterdir()) == \
        sorted(p.stem for p in man_pages() if p.stem in built_programs())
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


def test_deb_description_names_every_program(deb):
    description = run("dpkg-deb", "-f", deb, "Description")
    for program in built_programs():
        assert re.search(rf"(?m)^ {program} ", description), program


def test_deb_unpacks_to_a_working_tree(deb, tmp_path, prefix):
    root = tmp_path / "root"
    run("dpkg", "-x", deb, root)
    assert tree(root / "usr") == tree(prefix)
    check_programs_run(root / "usr" / "bin")
    for page in (root / "usr/share/man/man1").iterdir():
        shown = render_man(page)
        missing = [o for o in option_table(page.name.split(".")[0]) if not option_pattern(o).search(shown)]
        assert missing == [], page.name


def test_deb_is_lintian_clean(deb):
    if shutil.which("lintian") is None:
        pytest.fail("lintian is missing: run scripts/install-deps.sh")
    proc = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", str(deb)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    out = proc.stdout.decode()
    flagged = [line for line in out.splitlines() if re.match(r"[EW]: ", line)]
    assert proc.returncode == 0 and flagged == [], out + proc.stderr.decode()
    # The overrides file is the package's own and lintian reads it.
    proc = subprocess.run(["lintian", "--show-overrides", "--display-info", str(deb)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    assert re.search(r"^O: " + PACKAGE + ": ", proc.stdout.decode(), re.M), proc.stdout.decode()


def test_deb_names_its_maintainer_in_control_changelog_and_copyright(deb, tmp_path):
    maintainer = run("dpkg-deb", "-f", deb, "Maintainer").strip()
    assert maintainer == maintainer_of_build(BUILD_DIR)
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>", maintainer), maintainer
    assert not re.search(r"\.(invalid|example|test|localhost)>$", maintainer), maintainer

    root = tmp_path / "root"
    run("dpkg", "-x", deb, root)
    doc = root / "usr/share/doc" / PACKAGE
    changelog = tmp_path / "changelog"
    changelog.write_bytes(gunzip_as_debian_wants(doc / "changelog.gz"))
    for field, expected in [("Source", PACKAGE), ("Version", VERSION), ("Maintainer", maintainer)]:
        assert run("dpkg-parsechangelog", "-l", changelog, "-S", field).strip() == expected, field

    # The copyright file in the machine-readable format: a header paragraph,
    # then Files paragraphs, each license short name given its text.
    paragraphs = [p for p in (doc / "copyright").read_text().split("\n\n") if p.strip()]
    header = paragraphs[0].splitlines()
    assert header[0] == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert f"Upstream-Name: {PACKAGE}" in header and f"Upstream-Contact: {maintainer}" in header
    files = [p for p in paragraphs if p.startswith("Files: ")]
    assert files and files[0].startswith("Files: *\n")
    licenses = {re.search(r"^License: (.+)$", p, re.M).group(1) for p in files}
    texts = {p.splitlines()[0][len("License: "):] for p in paragraphs if p.startswith("License: ")}
    assert licenses <= texts, (licenses, texts)


def test_maintainer_is_a_cache_variable(tmp_path):
    """A build configured with another maintainer names it everywhere the
    package does (configuring is enough: the files are made then)."""
    other = "Jane Doe <jane.doe@firmware.example.org>"
    build = tmp_path / "build"
    run("cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DFST_BUILD_TESTS=OFF",
        f"-DFST_QT_MAJOR={qt_major()}", f"-DFST_PACKAGE_MAINTAINER={other}")
    assert maintainer_of_build(build) == other
    cpack = (build / "CPackConfig.cmake").read_text()
    assert f'set(CPACK_DEBIAN_PACKAGE_MAINTAINER "{other}")' in cpack
    assert run("dpkg-parsechangelog", "-l", build / "packaging/changelog", "-S", "Maintainer").strip() == other
    assert f"Upstream-Contact: {other}\n" in (build / "packaging/copyright").read_text()
