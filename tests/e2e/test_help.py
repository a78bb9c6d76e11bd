"""-h of every program lists every option the program accepts: the names
come from the program's own option table, so an option added to the table
without a help line fails here."""
import re
import subprocess

import pytest

from conftest import program
from packaging_util import built_programs, option_pattern, option_table

ESCAPE = re.compile(r"\x1b\[[0-9;]*m")


@pytest.mark.parametrize("name", built_programs())
def test_help_lists_every_option_of_the_table(name):
    proc = subprocess.run([program(name), "-h"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    assert proc.returncode == 0, proc
    text = ESCAPE.sub("", proc.stdout.decode())
    missing = [o for o in option_table(name) if not option_pattern(o).search(text)]
    assert missing == []
