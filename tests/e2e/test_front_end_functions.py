"""A front end's functions each do one job: none is longer than about 120
lines (parsing, reading keys, staging and printing are steps of their own).
A function is what the code's style writes as a signature, then "{" and "}"
each alone on a line at the left margin."""
import pytest

from conftest import SOURCE_DIR

MAX_LINES = 120
# The front ends whose functions are held to the limit.
FRONT_ENDS = ["keygen", "verifier", "release", "signing_log", "src"]


def long_functions(text, limit=MAX_LINES):
    """(first line number, length in lines, signature's last line) of each
    function longer than limit, its braces counted."""
    lines = text.splitlines()
    found = []
    start = None
    for number, line in enumerate(lines, 1):
        if line == "{" and start is None:
            start = number
        elif line == "}" and start is not None:
            length = number - start + 1
            if length > limit:
                found.append((start, length, lines[start - 2].strip() if start > 1 else ""))
            start = None
    return found


def test_the_count_finds_a_long_function_and_passes_short_ones():
    body = "\n".join(f"    step({i});" for i in range(MAX_LINES - 1))
    text = ("int shortOne()\n{\n    return 1;\n}\n\n"
            f"void longOne(int n)\n{{\n{body}\n}}\n\n"
            "namespace {\nstruct S {\n    int f() { return 0; }\n};\n}\n")
    assert long_functions(text) == [(7, MAX_LINES + 1, "void longOne(int n)")]
    assert long_functions(text, limit=MAX_LINES + 1) == []


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_no_function_of_the_front_end_is_too_long(front_end):
    sources = sorted((SOURCE_DIR / front_end).glob("*.cpp"))
    assert sources
    wrong = [f"{path.relative_to(SOURCE_DIR)}:{start}: {signature} ({length} lines)"
             for path in sources for start, length, signature in long_functions(path.read_text())]
    assert not wrong, "functions over %d lines:\n%s" % (MAX_LINES, "\n".join(wrong))
