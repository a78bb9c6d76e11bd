"""Running the programs as another user than root (uid and gid 65534).

Files that user must reach live outside pytest's temporary folders: every
pytest session that starts takes the permissions for others away from
/tmp/pytest-of-root again, which would cut a concurrent test off mid-run.
"""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def _reachable_folder(prefix):
    path = Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def shared_tmp():
    """A fresh folder that uid 65534 can enter, removed after the test."""
    path = _reachable_folder("fst-nobody-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def shared_module_tmp():
    path = _reachable_folder("fst-nobody-module-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def owned_by_nobody(path):
    """Creates the folder (if needed) and gives it and everything in it to uid 65534."""
    path.mkdir(parents=True, exist_ok=True)
    for dirpath, dirs, names in os.walk(path):
        for name in [".", *dirs, *names]:
            os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)
    return path
