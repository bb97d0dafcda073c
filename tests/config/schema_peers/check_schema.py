"""Checks the configuration schema with python3-jsonschema (Debian's /usr/bin/python3).

Usage: check_schema.py SCHEMA [INSTANCE...]
Checks SCHEMA against the bundled draft 2020-12 meta-schema (no network), then validates each
INSTANCE (a JSON file). Prints one JSON object per line: {"meta": "ok"} or {"meta": message}, then
per instance {"file": ..., "errors": [{"at": JSON Pointer of the failing value, "message": ...}]},
the errors of the deepest failing values, sorted by location.
"""

import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)


def leaves(error):
    # An anyOf or oneOf failure is reported at the value it failed at; its alternatives' own
    # errors tell which parts went wrong, so the deepest of them are reported.
    if not error.context:
        return [error]
    deepest = max(len(e.absolute_path) for e in error.context)
    if deepest <= len(error.absolute_path):
        return [error]
    out = []
    for e in error.context:
        if len(e.absolute_path) == deepest:
            out.extend(leaves(e))
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    try:
        Draft202012Validator.check_schema(schema)
        print(json.dumps({"meta": "ok"}))
    except SchemaError as e:
        print(json.dumps({"meta": e.message}))
        return 1
    validator = Draft202012Validator(schema)
    for name in sys.argv[2:]:
        with open(name, encoding="utf-8") as f:
            instance = json.load(f)
        errors = []
        for error in validator.iter_errors(instance):
            for leaf in leaves(error):
                errors.append({"at": pointer(leaf.absolute_path), "message": leaf.message})
        errors.sort(key=lambda e: (e["at"], e["message"]))
        print(json.dumps({"file": name, "errors": errors}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
