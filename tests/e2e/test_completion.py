"""Bash completion: the completion function of each program is run in bash
the way readline runs it (COMP_WORDS, COMP_CWORD), and COMPREPLY is read."""
import subprocess

import pytest

from conftest import SOURCE_DIR
from packaging_util import built_programs, completion_files, option_table

COMPLETIONS = SOURCE_DIR / "completions"

# Sources the completion file, finds the function registered for the command,
# calls it for the words given and prints COMPREPLY, NUL-separated. Exits 3
# when the function leaves the shell's extglob setting changed.
DRIVER = r'''
source "$1" || exit 2
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p "$1") || exit 4
func=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$spec")
before=$(shopt -p extglob)
"$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
[[ $(shopt -p extglob) == "$before" ]] || exit 3
printf '%s\0' "${COMPREPLY[@]}"
'''


def complete(program, *words, cwd=None):
    """COMPREPLY for the command line `program words...`, the last word being
    the one under the cursor."""
    proc = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", str(COMPLETIONS / program),
         program, *words],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    return {w for w in proc.stdout.decode().split("\0") if w}


@pytest.fixture
def files(tmp_path):
    """A folder with one file of each kind the options take."""
    for name in ["fw.bin", "img.VELKA", "key.pem", "my key.pem", "notes.txt",
                 "libtoken.so", "anchor.h", "sub/inner.bin", "sub/inner.pem"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(b"x")
    return tmp_path


def test_every_program_has_a_completion():
    assert sorted(p.name for p in completion_files()) == built_programs()


@pytest.mark.parametrize("path", completion_files(), ids=lambda p: p.name)
def test_option_names_are_those_of_the_table(path):
    assert complete(path.name, "-") == set(option_table(path.name))
    # After an option that has its value, the next word is again an option.
    long_options = {o for o in option_table(path.name) if o.startswith("--")}
    assert complete(path.name, "-v", "--") == long_options


@pytest.mark.parametrize("program, words, expected", [
    ("image_signer", ["-t", ""], {"ssbl", "fsbl", "teeh", "teed", "teex", "copro"}),
    ("image_signer", ["-bin", "fw.bin", "--TYPE", "te"], {"teeh", "teed", "teex"}),
    ("image_signer", ["-a", ""], {"1", "2"}),
    ("image_signer", ["--header-version", ""], {"1", "2"}),
    ("image_signer", ["-la", ""], set()),
    ("image_signer", ["-ki", "0x1", "0x2", ""], set()),
    ("key_generator", ["-ecc", ""], {"1", "2", "prime256v1", "brainpoolP256t1"}),
    ("key_generator", ["-ecc", "b"], {"brainpoolP256t1"}),
    ("key_generator", ["-PE", ""], {"aes128", "aes256"}),
    ("key_generator", ["--number-key", ""], {"1", "8"}),
    ("key_generator", ["-pwd", "first", ""], set()),
    ("key_generator", ["-ki", "0x1", "0x2", ""], set()),
])
def test_fixed_values(program, words, expected):
    assert complete(program, *words) == expected


@pytest.mark.parametrize("program, words, expected", [
    # Binaries, FSBL secrets and dumps: .bin and .velka files, and folders.
    ("image_signer", ["-bin", ""], {"fw.bin", "img.VELKA", "sub"}),
    ("image_signer", ["-enck", ""], {"fw.bin", "img.VELKA", "sub"}),
    ("image_signer", ["--dump-header", "sub/"], {"sub/inner.bin"}),
    # Keys: .pem files; a name with a space stays one candidate.
    ("image_signer", ["-prvk", ""], {"key.pem", "my key.pem", "sub"}),
    # Up to eight public keys follow one -pubk.
    ("image_signer", ["-pubk", "a.pem", "b.pem", "sub/"], {"sub/inner.pem"}),
    ("image_signer", ["-m", ""], {"libtoken.so", "sub"}),
    ("image_signer", ["-o", "n"], {"notes.txt"}),
    # The key generator's output paths are any name; -abs takes folders.
    ("key_generator", ["-hash", ""],
     {"fw.bin", "img.VELKA", "key.pem", "my key.pem", "notes.txt", "libtoken.so", "anchor.h", "sub"}),
    ("key_generator", ["-abs", ""], {"sub"}),
    ("key_generator", ["--anchor-header", ""], {"anchor.h", "sub"}),
    ("key_generator", ["--module", ""], {"libtoken.so", "sub"}),
])
def test_file_values(files, program, words, expected):
    assert complete(program, *words, cwd=files) == expected


def test_ninth_word_after_pubk_is_an_option(files):
    keys = [f"k{i}.pem" for i in range(8)]
    assert complete("image_signer", "-pubk", *keys[:7], "", cwd=files) == {"key.pem", "my key.pem", "sub"}
    assert complete("image_signer", "-pubk", *keys, "", cwd=files) == set(option_table("image_signer"))
