"""The manual pages: they format without a warning, and each documents
exactly the options its program accepts, under the program's own version."""
import re
import subprocess

import pytest

from conftest import SOURCE_DIR, program
from packaging_util import (built_programs, documented_option_tags, documented_options, format_pages, man_pages,
                            option_pattern, option_table, render_man, section)

PAGES = man_pages()
PAGE_IDS = [p.name for p in PAGES]
FORMAT_PAGES = format_pages()

LINTERS = {
    # groff reports troff-level faults (unknown requests, bad escapes).
    "groff": ["groff", "-man", "-ww", "-z"],
    # mandoc also checks the structure of the page (sections, macros, dates).
    "mandoc": ["mandoc", "-T", "lint", "-W", "warning"],
}


def test_every_program_has_a_page():
    programs = built_programs()
    assert {"image_signer", "key_generator"} <= set(programs)
    assert sorted(p.stem for p in PAGES) == programs


@pytest.mark.parametrize("linter", sorted(LINTERS))
@pytest.mark.parametrize("page", PAGES + FORMAT_PAGES, ids=PAGE_IDS + [p.name for p in FORMAT_PAGES])
def test_page_formats_without_warnings(page, linter):
    proc = subprocess.run(LINTERS[linter] + [str(page)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    assert (proc.returncode, proc.stdout.decode()) == (0, "")


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_page_documents_each_option_of_the_table_once(page):
    table = option_table(page.stem)
    documented = documented_options(render_man(page))
    assert sorted(documented) == sorted(table)


def test_release_synopsis_shows_every_option():
    # image_release has few options: its synopsis is the whole command line.
    rendered = render_man(SOURCE_DIR / "docs" / "man" / "image_release.1")
    synopsis = "\n".join(section(rendered, "SYNOPSIS"))
    tags = documented_option_tags(rendered)
    assert tags
    for spellings in tags:
        assert any(option_pattern(s).search(synopsis) for s in spellings), spellings


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_page_documents_colour_control(page):
    environment = "\n".join(section(render_man(page), "ENVIRONMENT"))
    assert re.search(r"(?m)^ +NO_COLOR\b", environment)
    assert re.search(r"(?m)^ +TERM\b", environment) and "dumb" in environment


@pytest.mark.parametrize("page", PAGES, ids=PAGE_IDS)
def test_page_carries_the_program_version(page):
    proc = subprocess.run([program(page.stem), "-v"], stdout=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0
    version = re.search(r"Version: v(\d+\.\d+\.\d+)", proc.stdout.decode()).group(1)
    th = next(line for line in page.read_text().splitlines() if line.startswith(".TH "))
    assert f'"firmware-signing-toolkit {version}"' in th
    cmake_version = re.search(r"project\(\w+ VERSION (\S+)", (SOURCE_DIR / "CMakeLists.txt").read_text())
    assert cmake_version.group(1) == version
