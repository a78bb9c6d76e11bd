"""The names ctest gives the unit tests: readable, and the same from build to build."""
import json
import re
import subprocess

from conftest import BIN_DIR


def unit_test_names():
    listing = subprocess.run(["ctest", "--test-dir", str(BIN_DIR.parent), "--show-only=json-v1"],
                             check=True, capture_output=True, timeout=120)
    names = [t["name"] for t in json.loads(listing.stdout)["tests"]]
    return [n for n in names if not n.startswith("e2e.")]


def test_parameterized_cases_are_named_by_what_they_test():
    names = unit_test_names()
    parameterized = [n for n in names if "/" in n]
    assert parameterized, "no parameterized unit tests found"
    # gtest's print of a parameter (raw bytes of a struct) or a bare case index.
    bad = [n for n in parameterized if "#" in n or "GetParam" in n or re.search(r"/\d+$", n)]
    assert bad == []
    assert max(len(n) for n in names) < 120
