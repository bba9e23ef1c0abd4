#!/usr/bin/python3
"""The built schemas are valid draft 2020-12 schemas, and a second validator
(python3-jsonschema) agrees with the tests' own on every example output line
of the manual pages: those that must pass do, and broken copies fail."""
import json
import pathlib
import re
import sys

import jsonschema

schema_dir = pathlib.Path(sys.argv[1])
man_dir = pathlib.Path(sys.argv[2])
failures = []


def validator(relative):
    path = schema_dir / relative
    schema = json.loads(path.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver(path.resolve().as_uri(), schema)
    return jsonschema.Draft202012Validator(schema, resolver=resolver)


for path in sorted(schema_dir.rglob("*.json")):
    validator(path.relative_to(schema_dir))

calendar_commands = {"status", "request-access", "calendars", "events", "create", "update", "delete"}


def examples(page):
    """(schema, output line) of every tool's JSON line in the page's examples."""
    text = (man_dir / page).read_text()
    for block in re.findall(r"^```\n(.*?)^```\n", text, re.M | re.S):
        lines = [re.sub(r"\\(.)", r"\1", line) for line in block.splitlines()]
        if not lines or not lines[0].startswith("$ "):
            continue
        schema = None
        for line in lines:
            if line.startswith("$ "):
                words = line[2:].split(";")[0].split()
                if words[0] == "halvo-calendar":
                    word = words[1] if len(words) > 1 else ""
                    schema = f"calendar/{word}.schema.json" if word in calendar_commands \
                        else "calendar/error.schema.json"
                elif "halvo-keychain" in words:
                    schema = "keychain/reply.schema.json"
                else:
                    schema = None
            elif schema and line.startswith("{"):
                yield schema, line
                schema = None


seen = 0
for page in ("halvo-calendar.1.scd", "halvo-keychain.1.scd"):
    for schema, line in examples(page):
        seen += 1
        value = json.loads(line)
        check = validator(schema)
        for error in check.iter_errors(value):
            failures.append(f"{page}: {schema}: {error.message}\n{line}")
        broken = dict(value, ok="yes")
        if check.is_valid(broken):
            failures.append(f"{page}: {schema} allows ok \"yes\"\n{line}")

if seen < 20:
    failures.append(f"only {seen} example lines found")
for failure in failures:
    print(failure)
print(f"{seen - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
