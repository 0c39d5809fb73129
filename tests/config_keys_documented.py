#!/usr/bin/env python3
"""Fails when the updater reads or writes an updater.json key that docs/configuration.md does not
list in one of its tables.

The keys come from two places, so that neither can drift from the reference:
  - the default configuration: the real updater, started in an empty updater directory, writes
    it (and ends with exit code 1); every member of it, section or value, is a key;
  - the sources under src/: every key path that a settings reader names (find_member,
    text_setting, integer_setting, json_setting, section, each with a {"a", "b"} path), a path
    spelt as config["a"]["b"], a member taken from a section object (section(...)["k"]), and a
    member looked up by name in a section held under the section's own name (logs.find("k")).
A key that stands in a table of the reference (`a.b.c` in the first column) is documented; a
section is documented when a key below it is.

usage: config_keys_documented.py UPDATER SOURCE_DIR
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile

READERS = r"(?:find_member|text_setting|integer_setting|json_setting|section)"
PATH_CALL = re.compile(READERS + r'\(\s*[\w.>-]+\s*,\s*\{([^{}]*)\}\s*(?:,[^)]*)?\)((?:\["\w+"\])*)')
INDEXED = re.compile(r'\bconfig\s*((?:\["\w+"\])+)')
FIND = re.compile(r'\b(\w+)\s*(?:\.|->)\s*find\("(\w+)"\)')
LITERAL = re.compile(r'"(\w+)"')
TABLE_KEY = re.compile(r"^\|\s*`([a-z_][a-z0-9_]*(?:\.[a-z_][a-z0-9_]*)*)`\s*\|", re.M)


def default_keys(updater):
    """Every key path of the configuration that `updater` writes where there is none."""
    with tempfile.TemporaryDirectory() as scratch:
        updater_dir = pathlib.Path(scratch) / "app" / "updater"
        updater_dir.mkdir(parents=True)
        run = subprocess.run([updater, "--check"], cwd=updater_dir, capture_output=True,
                             timeout=60)
        written = updater_dir / "updater.json"
        if not written.exists():
            sys.exit(f"{updater} wrote no updater.json (exit code {run.returncode})")
        config = json.loads(written.read_text(encoding="utf-8"))
    keys = set()

    def walk(value, path):
        for name, member in value.items():
            keys.add(path + (name,))
            if isinstance(member, dict):
                walk(member, path + (name,))

    walk(config, ())
    return keys


def source_keys(source_dir, sections):
    """Every key path that the sources under src/ name, with the file that names it."""
    found = {}
    for path in sorted((source_dir / "src").rglob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        where = path.relative_to(source_dir).as_posix()
        for inner, indexed in PATH_CALL.findall(text):
            keys = tuple(LITERAL.findall(inner)) + tuple(LITERAL.findall(indexed))
            if keys:
                found.setdefault(keys, where)
        for indexed in INDEXED.findall(text):
            found.setdefault(tuple(LITERAL.findall(indexed)), where)
        for holder, name in FIND.findall(text):
            if holder == "config":
                found.setdefault((name,), where)
            elif holder in sections:
                for section in sections[holder]:
                    found.setdefault(section + (name,), where)
    return found


def documented_keys(reference):
    keys = set()
    for dotted in TABLE_KEY.findall(reference.read_text(encoding="utf-8")):
        parts = tuple(dotted.split("."))
        for end in range(1, len(parts) + 1):
            keys.add(parts[:end])
    return keys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    updater = str(pathlib.Path(sys.argv[1]).resolve())
    source_dir = pathlib.Path(sys.argv[2]).resolve()
    reference = source_dir / "docs" / "configuration.md"
    defaults = default_keys(updater)
    # A section is known by its own name: logs.find("level") reads logs.level.
    sections = {}
    for key in defaults:
        sections.setdefault(key[-1], []).append(key)
    in_sources = source_keys(source_dir, sections)
    # The scan must still see the readers it was written for; a pattern that matched nothing
    # would pass every file.
    for expected in [("update", "exe_name"), ("update", "attempt_count"), ("logs", "level"),
                     ("update", "http_update", "proxy", "url")]:
        if expected not in in_sources:
            sys.exit(f"the scan of src/ no longer finds {'.'.join(expected)}: "
                     "tests/config_keys_documented.py must learn how the sources read it")
    documented = documented_keys(reference)
    missing = {key: "the default configuration" for key in defaults if key not in documented}
    for key, where in in_sources.items():
        if key not in documented:
            missing.setdefault(key, where)
    if missing:
        print(f"Keys of updater.json that {reference.relative_to(source_dir)} does not list:")
        for key, where in sorted(missing.items()):
            print(f"  {'.'.join(key)} (from {where})")
        return 1
    print(f"Configuration reference: {len(defaults | set(in_sources))} keys, every one documented")
    return 0


if __name__ == "__main__":
    sys.exit(main())
