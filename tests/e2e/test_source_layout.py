"""Where code may look for its headers: each front end sees only its own
folder and the library (common/, its token layer, its key sources and the front ends' shared
common/cli/); the library sees nothing of the front ends."""
import re

import pytest

from conftest import SOURCE_DIR

FRONT_ENDS = ["src", "keygen", "verifier", "release", "signing_log"]
LIBRARY = ["common", "common/token", "common/key_sources"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def headers_in(folder):
    return {p.name for p in (SOURCE_DIR / folder).glob("*.h")}


def includes_of(folder):
    for path in sorted((SOURCE_DIR / folder).glob("*.[ch]*")):
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            yield path.relative_to(SOURCE_DIR), name


@pytest.mark.parametrize("folder,allowed", [
    *[(f, [f, *LIBRARY, "common/cli"]) for f in FRONT_ENDS],
    ("common/cli", ["common/cli", *LIBRARY]),
    *[(f, LIBRARY) for f in LIBRARY],
])
def test_every_include_resolves_within_the_allowed_folders(folder, allowed):
    visible = set().union(*(headers_in(f) for f in allowed))
    wrong = [f"{path}: {name}" for path, name in includes_of(folder) if name not in visible]
    assert not wrong, "headers from outside the folders this code may use:\n" + "\n".join(wrong)


def test_the_token_layer_is_in_the_library():
    # Guards the checks here from passing vacuously on renamed folders.
    assert {"pkcs11_session.h", "token_session.h", "token_signer.h", "ckr_names.h"} <= headers_in("common/token")
    assert not headers_in("src") & headers_in("common/token")
    # The token layer is used through the key sources, which the front ends include.
    assert any(name in headers_in("common/token") for _, name in includes_of("common/key_sources"))
    assert any(name == "key_source.h" for _, name in includes_of("src"))
    assert any(name == "key_source.h" for _, name in includes_of("keygen"))


@pytest.mark.parametrize("folder", ["src", "keygen"])
def test_signer_and_keygen_reach_tokens_only_through_the_key_sources(folder):
    # The token layer's folder, and the headers beside it that only the key
    # sources and their renderers name.
    token_headers = headers_in("common/token") | {"token_events.h", "token_options.h"}
    found = [f"{path}: {name}" for path, name in includes_of(folder) if name in token_headers]
    assert found == [], "headers of the token layer included by a front end:\n" + "\n".join(found)


STREAM_ASSIGNMENT = re.compile(r"(?<![\w.>:])(stdout|stderr|stdin)\s*=(?!=)")


def test_no_code_replaces_the_standard_streams():
    """A report is made from result values: no code swaps stdio's streams
    to capture what a run prints."""
    sources = [p for folder in FRONT_ENDS + LIBRARY + ["common/cli"] for p in (SOURCE_DIR / folder).glob("*.[ch]*")]
    assert len(sources) > 50
    found = [f"{p.relative_to(SOURCE_DIR)}: {m.group(0)}" for p in sources
             for m in STREAM_ASSIGNMENT.finditer(p.read_text(errors="replace"))]
    assert found == []
    assert STREAM_ASSIGNMENT.search("    stdout = out;") and not STREAM_ASSIGNMENT.search("a.stdout == b")


def code_of(text):
    """The text with its comments blanked out (string and character literals
    kept whole), so that a comment may name what the code must not do."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


CONSOLE_WORDING = re.compile(r'"Error: ')
# startsWith/contains on the text of a failure: its sentence, message,
# reason, cause, the failing call's code, a oneLine() or told() of it; and
# any text looked at for the console's "Error"/"Warning" words, whatever
# it is called.
FAILURE_TEXT = re.compile(
    r"\b\w*(?:sentence|message|reason|why|cause|failedCode|failure|error|oneLine|told)\w*(?:\(\))?\s*"
    r"(?:\.|->)\s*(?:startsWith|contains)\s*\("
    r"|(?:startsWith|endsWith|contains|indexOf)\s*\(\s*(?:QLatin1String|QStringLiteral|QString)?\s*\(?\s*"
    r"\"(?:Error|Warning)\b", re.I)


def findings(folder, pattern):
    sources = sorted((SOURCE_DIR / folder).glob("*.[ch]*"))
    assert sources, folder
    return [f"{p.relative_to(SOURCE_DIR)}:{code[:m.start()].count(chr(10)) + 1}: {m.group(0)}"
            for p in sources for code in [code_of(p.read_text(errors="replace"))]
            for m in pattern.finditer(code)]


@pytest.mark.parametrize("folder", ["common", "common/key_sources", "common/token"])
def test_the_library_returns_facts_not_console_text(folder):
    """The library says what failed in a sentence and a kind: the "Error: "
    is added by common/cli, and no decision is taken by reading a failure's
    words."""
    assert findings(folder, CONSOLE_WORDING) == []
    assert findings(folder, FAILURE_TEXT) == []


@pytest.mark.parametrize("folder", [*FRONT_ENDS, "common/cli"])
def test_no_front_end_decides_by_a_failures_words(folder):
    """A front end acts on a failure's kind; a report takes its words as
    they were said, never by looking for a prefix in a printed text."""
    assert findings(folder, FAILURE_TEXT) == []


@pytest.mark.parametrize("folder", ["src", "keygen"])
def test_signer_and_keygen_say_their_errors_as_words(folder):
    """Their refusals are words: the "Error: " before them is added in
    common/cli, by the run's record or the renderers of a failure."""
    assert findings(folder, CONSOLE_WORDING) == []


# A line said on a message sink.
SINK_WRITE = re.compile(r"(?:\.|->)\s*(?:line|errorLine|errorOpening|say|error|write)\s*\(")


@pytest.mark.parametrize("sources", [
    "common/token/*.[ch]*", "common/key_sources/token_source.cpp", "common/key_sources/uri_source.cpp"])
def test_the_token_layer_tells_values_and_writes_no_lines(sources):
    """What a token run finds goes to the run's observer as values; the
    lines of its transcript are worded in common/cli."""
    paths = sorted(SOURCE_DIR.glob(sources))
    assert paths, sources
    found = [f"{p.relative_to(SOURCE_DIR)}:{code[:m.start()].count(chr(10)) + 1}: {m.group(0)}"
             for p in paths for code in [code_of(p.read_text(errors="replace"))] for m in SINK_WRITE.finditer(code)]
    assert found == [], "lines written by the token layer:\n" + "\n".join(found)
    assert SINK_WRITE.search('v.sink->line(QStringLiteral("x"));') and not SINK_WRITE.search("token.tell(event);")


@pytest.mark.parametrize("line,found", [
    ('    return Status::failure(QStringLiteral("Error: no key\\n"));', True),
    ('    // Shown as "Error: " and the sentence', False),
    ('    const char *s = "a // b"; x = "Error: y";', True),
    ('    /* "Error: " */ f();', False),
])
def test_console_wording_is_found_in_code_not_in_comments(line, found):
    assert bool(CONSOLE_WORDING.search(code_of(line))) == found


@pytest.mark.parametrize("line,found", [
    ('if (token.failedCode().startsWith("CKR_PIN"))', True),
    ('if (reason.startsWith(QLatin1String("Error: ")))', True),
    ('if (status.sentence.contains("PIN"))', True),
    ('if (why->contains(x))', True),
    ('if (kept.startsWith(QLatin1String("Error:")))', True),
    ('const bool warned = line.contains("Warning: ");', True),
    ('if (path.startsWith("/"))', False),
    ('return text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----");', False),
])
def test_a_decision_on_a_failures_words_is_found(line, found):
    assert bool(FAILURE_TEXT.search(code_of(line))) == found
