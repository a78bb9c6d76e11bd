"""The front ends keep no mutable state in static storage: a run's settings
and result are values passed by reference. Their object files define no
writable data symbol (nm classes b, B, d, D outside the read-only-after-
relocation sections .data.rel.ro*), except the registries a signal's cleanup
reads, each listed with the reason it must be static."""
import shutil
import subprocess

import pytest

from conftest import BIN_DIR

BUILD_DIR = BIN_DIR.parent
# The object folder of each front end checked here.
FRONT_END_OBJECTS = {
    "keygen": "keygen/CMakeFiles/fst_keygen.dir",
}
# Symbols a front end may keep, by front end: {demangled name: why}.
SIGNAL_TIME_REGISTRIES = {
    "keygen": {},  # its interrupt report is held by the shared cleanup in common/cli
}
WRITABLE_CLASSES = {"b", "B", "d", "D"}


def writable_symbols(objects):
    """(object, symbol) for every writable data symbol the object files define."""
    found = []
    for obj in objects:
        out = subprocess.run(["nm", "--defined-only", "-C", "--format=sysv", str(obj)], stdout=subprocess.PIPE,
                             check=True, text=True).stdout
        for line in out.splitlines():
            fields = [f.strip() for f in line.split("|")]
            if len(fields) < 7:
                continue
            name, kind, section = fields[0], fields[2], fields[6]
            if kind in WRITABLE_CLASSES and not section.startswith(".data.rel.ro"):
                found.append((obj.name, name))
    return found


def test_the_check_finds_a_mutable_global_and_passes_a_constant_table(tmp_path):
    compiler = shutil.which("c++")
    assert compiler, "a C++ compiler is needed for the check's own fixture"
    source = tmp_path / "fixture.cpp"
    source.write_text('int counter;\n'
                      'static int calls = 1;\n'
                      'static const char *const table[] = {"a", "b"};\n'
                      'int next() { return ++calls + counter; }\n'
                      'const char *name(int i) { return table[i]; }\n')
    obj = tmp_path / "fixture.o"
    subprocess.run([compiler, "-fPIE", "-O0", "-c", str(source), "-o", str(obj)], check=True)
    assert sorted(name for _, name in writable_symbols([obj])) == ["calls", "counter"]


@pytest.mark.parametrize("front_end", sorted(FRONT_END_OBJECTS))
def test_front_end_defines_no_writable_data(front_end):
    objects = sorted((BUILD_DIR / FRONT_END_OBJECTS[front_end]).glob("*.o"))
    assert objects, f"no object files of {front_end} under {BUILD_DIR}"
    allowed = SIGNAL_TIME_REGISTRIES[front_end]
    wrong = [f"{obj}: {name}" for obj, name in writable_symbols(objects) if name not in allowed]
    assert not wrong, "mutable data in static storage:\n" + "\n".join(wrong)
