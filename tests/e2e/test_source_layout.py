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
    # Guards the check above from passing vacuously on renamed folders.
    assert {"spkcs11.h", "token_session.h", "token_signer.h", "ckr_names.h"} <= headers_in("common/token")
    assert not headers_in("src") & headers_in("common/token")
    assert any(name == "spkcs11.h" for _, name in includes_of("src"))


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
