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
    token_headers = headers_in("common/token")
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
