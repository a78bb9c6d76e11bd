"""A front end keeps no process-wide state of its own: the settings and the
result of a run are values passed by reference. Its object files define no
writable data symbol (a .data or .bss object, a function's static), apart
from the registries a signal-time cleanup must reach, each listed with its
reason. Read-only data whose pointers are relocated at load time
(.data.rel.ro: option tables, type information) is not writable."""
import shutil
import subprocess

import pytest

from conftest import BIN_DIR

BUILD_DIR = BIN_DIR.parent

# Front end: (its object folders under the build folder, allowed symbols).
FRONT_ENDS = {
    "image_signer": (["src/CMakeFiles/fst_signer.dir", "src/CMakeFiles/image_signer.dir"], {
        # None: the signal-time registries are common/cli's.
    }),
}

WRITABLE = (".data", ".bss", ".tdata", ".tbss")


def writable_symbols(obj):
    """The defined data symbols of an object file that live in writable sections."""
    out = subprocess.run(["nm", "--defined-only", "--format=sysv", str(obj)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = [f.strip() for f in line.split("|")]
        if len(fields) != 7 or fields[2] not in ("b", "B", "d", "D", "g", "G", "s", "S", "V"):
            continue
        name, section = fields[0], fields[6]
        if section.startswith(WRITABLE) and not section.startswith(".data.rel.ro") \
                and not section.startswith(".data.rel.local.DW.ref."):  # the unwinder's personality pointer
            found.append(name)
    return found


def demangled(names):
    if not names:
        return []
    return subprocess.run(["c++filt", *names], check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")[:-1]


@pytest.mark.parametrize("program", sorted(FRONT_ENDS))
def test_front_end_objects_define_no_writable_data(program):
    folders, allowed = FRONT_ENDS[program]
    objects = [o for folder in folders for o in sorted((BUILD_DIR / folder).glob("*.o"))]
    assert objects, f"no object files of {program} under {BUILD_DIR}"
    bad = []
    for obj in objects:
        for name in demangled(writable_symbols(obj)):
            if name not in allowed:
                bad.append(f"{obj.name}: {name}")
    assert bad == [], "\n".join(bad)


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler to build the control")
def test_the_check_finds_each_kind_of_writable_data(tmp_path):
    """The control: a global, a function's static, a mutable table and a
    thread-local are found; constants and a const table of pointers are not."""
    source = tmp_path / "globals.cpp"
    source.write_text(
        "int counter;\n"
        "int seeded = 3;\n"
        "const char *names[] = {\"a\", \"b\"};\n"
        "thread_local int perThread;\n"
        "int &state() { static int s; return s; }\n"
        "const char *const fixed[] = {\"a\", \"b\"};\n"
        "const char *const *keep() { return fixed; }\n"
        "constexpr int kLimit = 5;\n"
        "int limit() { return kLimit; }\n")
    obj = tmp_path / "globals.o"
    subprocess.run(["c++", "-std=c++17", "-fPIC", "-c", str(source), "-o", str(obj)], check=True)
    found = set(demangled(writable_symbols(obj)))
    assert {"counter", "seeded", "names", "perThread", "state()::s"} <= found, found
    assert not found & {"fixed", "kLimit"}, found
