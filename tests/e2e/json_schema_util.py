"""The JSON reports' schemas (docs/schema/<program>.json): every --json
output a test produces is validated against its program's schema here."""
import json
from pathlib import Path

from jsonschema import Draft202012Validator

SCHEMA_DIR = Path(__file__).resolve().parents[2] / "docs" / "schema"
# The programs that report on images and key sets, and every program.
IMAGE_PROGRAMS = ("image_signer", "key_generator", "image_verifier", "image_release")
PROGRAMS = IMAGE_PROGRAMS + ("signing_log",)
_validators = {}


def schema(program):
    return json.loads((SCHEMA_DIR / f"{program}.json").read_text())


def validator(program):
    if program not in _validators:
        s = schema(program)
        Draft202012Validator.check_schema(s)
        _validators[program] = Draft202012Validator(s)
    return _validators[program]


def asks_json(args):
    return any(str(a).lower() == "--json" for a in args)


def validated(program, text):
    """The report in text, parsed, after it has passed its program's schema
    (every error listed when it does not)."""
    report = json.loads(text)
    problems = sorted(validator(program).iter_errors(report), key=lambda e: list(e.path))
    assert not problems, "\n".join(f"{list(e.path)}: {e.message}" for e in problems) + "\n" + text
    return report


def check_output(args, stdout):
    """Validates a run's standard output when the run asked for JSON and
    printed any: args[0] is the program's path."""
    name = Path(str(args[0])).name
    text = stdout.decode("utf-8", "replace") if isinstance(stdout, bytes) else stdout
    if name in PROGRAMS and asks_json(args[1:]) and text.strip():
        validated(name, text)
