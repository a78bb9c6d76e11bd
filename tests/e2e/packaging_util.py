"""Helpers of the install, manual page and completion tests.

The option names of each program come from the one table the program itself
uses, printed by a test tool linked with it, so the pages and completions are
checked against what the program really accepts and not against a second copy
of the list.
"""
import os
import re
import subprocess

from conftest import BIN_DIR, SOURCE_DIR

# The folder holding each program's sources.
PROGRAM_SOURCES = {
    "image_signer": "src",
    "key_generator": "keygen",
    "image_verifier": "verifier",
    "image_release": "release",
    "signing_log": "signing_log",
}

def option_table(program):
    """The option names of a program's table, in table order, as the program
    declares them (printed by the option_table_<program> test tool)."""
    out = subprocess.run([str(BIN_DIR / f"option_table_{program}")], stdout=subprocess.PIPE, check=True,
                         timeout=60).stdout.decode()
    names = out.split()
    assert len(names) >= 4 and "--help" in names, names
    return names


def man_pages():
    return sorted((SOURCE_DIR / "docs" / "man").glob("*.1"))


def format_pages():
    """The pages of the files the programs read (section 5)."""
    return sorted((SOURCE_DIR / "docs" / "man").glob("*.5"))


def completion_files():
    return sorted(p for p in (SOURCE_DIR / "completions").iterdir() if p.is_file())


def built_programs():
    """The programs of this build (test executables share their folder)."""
    return sorted(name for name in PROGRAM_SOURCES if (BIN_DIR / name).is_file())


def plain_text(rendered):
    """Rendered manual page text without overstrike bold and underline."""
    return re.sub(r".\x08", "", rendered)


def render_env(width=1000):
    """A wide page, so that no option name is split across lines."""
    env = dict(os.environ)
    env["MANWIDTH"] = str(width)
    env["LC_ALL"] = "C.UTF-8"
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    return env


def render_man(page):
    """The page as man(1) shows it, as plain text, one paragraph a line."""
    proc = subprocess.run(["man", "-l", "-P", "cat", str(page)], env=render_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    return plain_text(proc.stdout.decode("utf-8"))


def documented_options(rendered):
    """Option names of the tags of the OPTIONS section of a rendered page."""
    return [name for spellings in documented_option_tags(rendered) for name in spellings]


def section(rendered, title):
    """The lines of one section of a rendered page, without its title."""
    lines = rendered.splitlines()
    start = lines.index(title)
    end = next(i for i in range(start + 1, len(lines)) if re.match(r"[A-Z]", lines[i]))
    return lines[start + 1:end]


def documented_option_tags(rendered):
    """The spellings of each tag of the OPTIONS section of a rendered page.
    A tag is a line "-a, --long value" followed by its description, indented
    one step (7 columns) further; a tag narrower than that step shares its
    line with the start of the description ("--json Print ...")."""
    step = 7
    lines = rendered.splitlines()
    start = lines.index("OPTIONS")
    end = next(i for i in range(start + 1, len(lines)) if re.match(r"[A-Z]", lines[i]))
    tags = []
    for line, following in zip(lines[start + 1:end], lines[start + 2:end + 1]):
        tag = re.match(r"( +)(-\S.*)$", line)
        if not tag:
            continue
        indent = len(tag.group(1))
        if len(following) - len(following.lstrip()) > indent:
            text = tag.group(2)
        elif len(line) > indent + step and line[indent + step - 1] == " " and line[indent + step] != " ":
            text = line[indent:indent + step].strip()
        else:
            continue
        tags.append([spelling.split()[0] for spelling in text.split(", ")])
    return tags


def option_pattern(name):
    """A whole option name in running text (-in is not part of -infile)."""
    return re.compile(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])")
