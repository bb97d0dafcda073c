"""Judges documents with python3-jsonschema (Debian's /usr/bin/python3), for comparison with our own
validator.

Usage: judge.py CASES
CASES is a JSON file: {"schema": SCHEMA, "instances": [INSTANCE, ...]}. Prints one JSON array per
instance: the JSON Pointers of the values at which Draft202012Validator.iter_errors reports an
error, sorted and without repeats (an empty array: the instance is valid).
"""

import json
import sys

from jsonschema import Draft202012Validator


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    validator = Draft202012Validator(cases["schema"])
    for instance in cases["instances"]:
        locations = sorted({pointer(e.absolute_path) for e in validator.iter_errors(instance)})
        print(json.dumps(locations))
    return 0


if __name__ == "__main__":
    sys.exit(main())
