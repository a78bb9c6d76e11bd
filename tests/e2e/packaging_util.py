"""Helpers of the install, manual page and completion tests.

The option names of each program are read from that program's own sources
(its table of option names), so the pages and completions are checked against
what the program really accepts and not against a second copy of the list.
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
}

_OPTION_LITERAL = re.compile(r'^"(-{1,2}[A-Za-z?][A-Za-z0-9-]*)"$')
_TOKEN = re.compile(
    r'(?P<string>"(?:\\.|[^"\\\n])*")'
    r"|(?P<char>'(?:\\.|[^'\\\n])+')"
    r"|(?P<comment>//[^\n]*|/\*.*?\*/)"
    r"|(?P<brace>[{}])"
    r"|(?P<semicolon>;)"
    r"|(?P<name>[A-Za-z_][A-Za-z0-9_]*)"
    r"|(?P<equals>=)",
    re.S,
)


def _tokens(text):
    for m in _TOKEN.finditer(text):
        kind = m.lastgroup
        if kind not in ("comment", "char"):
            yield kind, m.group()


def _candidate_blocks(text):
    """Token runs that may hold an option table: every braced initialiser
    (from `= {` to its closing brace) and every statement naming
    tab_command_name."""
    toks = list(_tokens(text))
    blocks = []
    for i, (kind, value) in enumerate(toks):
        if kind == "brace" and value == "{" and i > 0 and toks[i - 1][0] == "equals":
            depth = 0
            for j in range(i, len(toks)):
                if toks[j][0] == "brace":
                    depth += 1 if toks[j][1] == "{" else -1
                    if depth == 0:
                        blocks.append(toks[i:j + 1])
                        break
        if kind == "name" and value == "tab_command_name":
            j = i
            while j < len(toks) and toks[j][0] != "semicolon":
                j += 1
            blocks.append(toks[i:j])
    return blocks


def option_table(program):
    """The option names of a program's table, in table order, read from its
    sources: the initialiser with the most option-name literals."""
    folder = SOURCE_DIR / PROGRAM_SOURCES[program]
    best = []
    for path in sorted(folder.glob("*.cpp")) + sorted(folder.glob("*.h")):
        for block in _candidate_blocks(path.read_text(encoding="utf-8", errors="replace")):
            names = [m.group(1) for kind, value in block if kind == "string"
                     for m in [_OPTION_LITERAL.match(value)] if m]
            if len(names) > len(best):
                best = names
    assert len(best) >= 4 and "--help" in best, \
        f"no option table found in {folder}: best candidate {best}"
    return best


def man_pages():
    return sorted((SOURCE_DIR / "docs" / "man").glob("*.1"))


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
    """Option names of the tags of the OPTIONS section of a rendered page.
    A tag is a line "-a, --long value" followed by its description, indented
    one step (7 columns) further; a tag narrower than that step shares its
    line with the start of the description ("--json Print ...")."""
    step = 7
    lines = rendered.splitlines()
    start = lines.index("OPTIONS")
    end = next(i for i in range(start + 1, len(lines)) if re.match(r"[A-Z]", lines[i]))
    names = []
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
        for spelling in text.split(", "):
            names.append(spelling.split()[0])
    return names


def option_pattern(name):
    """A whole option name in running text (-in is not part of -infile)."""
    return re.compile(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])")
