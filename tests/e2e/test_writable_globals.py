"""No front end keeps state of its own in writable data: a run's settings and
results are values passed along, so every object file of a front end holds
no writable data symbol (.data, .bss, thread-local storage, the guard of a
function's static) but the few named below."""
import subprocess

import pytest

from conftest import BIN_DIR

BUILD_DIR = BIN_DIR.parent

# Each program's object files: the library of its front end and its entry point.
PROGRAMS = {
    "image_verifier": ["verifier/CMakeFiles/fst_verifier.dir", "verifier/CMakeFiles/image_verifier.dir"],
    "image_release": ["release/CMakeFiles/fst_release.dir", "release/CMakeFiles/fst_release_cli.dir",
                      "release/CMakeFiles/image_release.dir"],
    "signing_log": ["signing_log/CMakeFiles/fst_signing_log.dir", "signing_log/CMakeFiles/signing_log.dir"],
    "image_signer": ["src/CMakeFiles/fst_signer.dir", "src/CMakeFiles/image_signer.dir"],
    "key_generator": ["keygen/CMakeFiles/fst_keygen.dir", "keygen/CMakeFiles/key_generator.dir"],
}

ALLOWED = {
    # The compiler's pointer to the C++ exception personality routine, one in
    # every object that has a cleanup to run; filled in by the loader, never
    # written by the program.
    "DW.ref.__gxx_personality_v0",
    # The signal-time registries (what an interrupt removes or reports) live
    # in common/cli and are not front-end objects; a front end that needs one
    # of its own names it here, with why the signal cleanup must reach it.
}

WRITABLE_SECTIONS = (".data", ".bss", ".tdata", ".tbss")


def writable_symbols(obj):
    """The defined symbols of an object file that live in writable data."""
    out = subprocess.run(["nm", "--defined-only", "--format=sysv", "--demangle", str(obj)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = [f.strip() for f in line.split("|")]
        if len(fields) != 7:
            continue
        name, section = fields[0], fields[6]
        # .data.rel.ro is read-only once relocated (the programs link with
        # full RELRO): constant tables of pointers land there.
        if section.startswith(".data.rel.ro"):
            continue
        if any(section == s or section.startswith(s + ".") for s in WRITABLE_SECTIONS):
            found.append(name)
    return found


def objects_of(program):
    objects = []
    for folder in PROGRAMS[program]:
        objects += sorted((BUILD_DIR / folder).rglob("*.o"))
    return objects


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_front_end_objects_hold_no_writable_data(program):
    objects = objects_of(program)
    # Every folder has objects: a renamed target must not pass unseen.
    for folder in PROGRAMS[program]:
        assert any(o.is_relative_to(BUILD_DIR / folder) for o in objects), f"no object files in {folder}"
    wrong = [f"{o.relative_to(BUILD_DIR)}: {name}" for o in objects for name in writable_symbols(o)
             if name not in ALLOWED]
    assert not wrong, "writable data in the front end:\n" + "\n".join(wrong)


FIXTURE = r"""
#include <string>
int counter = 0;
int limit = 7;
thread_local int perThread;
const char *const kNames[] = {"a", "b"};
constexpr int kSizes[] = {1, 2};
const std::string kMadeAtLoad = "made when the program starts";
int next() { static int calls; return ++calls + kSizes[calls % 2]; }
int cached() { static const int first = next(); return first; }
"""


def test_every_kind_of_writable_data_is_found(tmp_path):
    source = tmp_path / "globals.cpp"
    source.write_text(FIXTURE)
    obj = tmp_path / "globals.o"
    subprocess.run(["c++", "-std=c++17", "-O2", "-fPIC", "-c", str(source), "-o", str(obj)], check=True)
    found = set(writable_symbols(obj))
    assert {"counter", "limit", "perThread", "kMadeAtLoad", "next()::calls", "cached()::first",
            "guard variable for cached()::first"} <= found
    assert not {"kNames", "kSizes"} & found
