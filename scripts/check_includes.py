#!/usr/bin/env python3
"""Fails, listing each one, when a source under src/ includes a project header that lies above it.

The layers, from the bottom:
  support/                       includes only support/
  platform/                      includes only platform/ and support/
  crypto/, formats/, transport/  the helpers: include helpers and platform/, never a unit
  the units (src/*.h, src/*.cpp) include helpers, platform/ and the rows below them in UNITS

Every header of src/ is a row of its own, together with the source of the same name: a unit's
fragment with a header (sys_manager_layout.h, sys_manager_lock.h, ...) stands in UNITS apart from
its unit, so that two fragments, or a fragment and its unit, that include each other show as an
arrow up. A source without a header of its own belongs to the longest row its name begins with
(korvane_check.cpp belongs to korvane), unless UNITS lists it. A header that UNITS does not list
fails the check, so a new fragment is given its place. A library header (<...>) is judged only
where a header must stay free of it, with everything it includes (HEADER_FREE_OF below).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

HELPERS = {"crypto", "formats", "transport"}
FOLDER_MAY_INCLUDE = {
    "support": {"support"},
    "platform": {"platform", "support"},
    "crypto": HELPERS | {"support", "platform"},
    "formats": HELPERS | {"support", "platform"},
    "transport": HELPERS | {"support", "platform"},
}

# The rows from the bottom: each may include the ones listed before it.
UNITS = [
    "about",
    # The process-wide values about.h keeps, with their setters.
    "about_state",
    "update_flow",
    "log_arguments",
    "logger",
    "configs",
    # Where the working files go: the updater directory, or the per-user state folder.
    "sys_manager_state",
    # The updater's own file names, derived from the directories.
    "sys_manager_layout",
    # The installation journal, written through configs beside the layout's files.
    "sys_manager_journal",
    # trust_state.json of update_flow: read and written through configs, kept where the working
    # files go (sys_manager_state), read by the release record's checks above.
    "update_flow_trust_state",
    # The options of --mkey, shared by the manifest's writer and the release record's signing.
    "sys_manager_options",
    # The publication that --mkey --out writes.
    "sys_manager_publish",
    # What --mkey adds for release records.
    "sys_manager_release",
    # One updater at a time; clear_temp of sys_manager hands the lock on.
    "sys_manager_lock",
    "sys_manager",
    # kept_manifest.json of update_flow: the last verified manifest, kept beside the trust state;
    # it asks the engine for the resources directory.
    "update_flow_kept_manifest",
    "connectors",
    "update_gui",
    "update_scenarios",
    # --verify-published: reads a publication with the Updater's settings and transports.
    "publication_check",
    # The publisher's keys: --keygen and the key sources of --mkey, served by the entry point.
    "korvane_keys",
    "korvane",
    # The update check of update_flow: two free functions that drive the Updater, so they sit
    # above it, while the events and results of update_flow.h sit below everything that reports.
    "update_flow_check",
    # The release record's checks of update_flow, which drive the Updater as the update check does.
    "update_flow_record",
    # The program's entry, main.cpp.
    "main",
]

# Arrows up that the design of the units asks for, each with its reason.
ALLOWED_UP = {
    ("update_scenarios", "korvane"): (
        "the run modes drive the Updater that the entry point creates, and the entry point "
        "dispatches to the run modes"
    ),
    ("publication_check", "korvane"): (
        "the publisher's check reads with the Updater's settings and transports, and the entry "
        "point serves it as a setup command"
    ),
}

# Arrows up that today's code still has and that are to go; each is printed on every run, so it
# is not forgotten, and only these exact pairs pass.
PENDING_UP = {}

# Headers that must not pull a library's headers into every file that includes them.
HEADER_FREE_OF = {
    "crypto/file_sha256.h": "openssl/",
    "sys_manager.h": "openssl/",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def unit_of(name):
    """The row a file of src/ belongs to: its stem when that is a row, else the longest row that
    its stem begins with."""
    stem = name.split(".")[0]
    if stem in UNITS:
        return stem
    best = None
    for unit in UNITS:
        if stem.startswith(unit + "_"):
            if best is None or len(unit) > len(best):
                best = unit
    return best


def layer_of(relative):
    """('folder', name) for a helper or platform file, ('unit', unit) for a unit's file."""
    parts = relative.split("/")
    if len(parts) > 1:
        return ("folder", parts[0])
    return ("unit", unit_of(parts[0]))


def problem(source, included):
    kind, name = layer_of(source)
    if not (SRC / included).exists():
        return None  # generated or not a project header
    target_kind, target = layer_of(included)
    if kind == "folder":
        if target_kind == "unit":
            return f"{name}/ includes the unit '{target}'"
        if target not in FOLDER_MAY_INCLUDE.get(name, set()):
            return f"{name}/ includes {target}/"
        return None
    if target_kind == "folder":
        return None
    if name is None or target is None:
        return f"'{source}' or '{included}' belongs to no unit listed in scripts/check_includes.py"
    if UNITS.index(target) <= UNITS.index(name) or (name, target) in ALLOWED_UP:
        return None
    if (name, target) in PENDING_UP:
        return None
    return f"the unit '{name}' includes '{target}', which lies above it"


def library_headers(header, seen=None):
    """Every <...> header that including `header` brings along, through the project's headers."""
    seen = set() if seen is None else seen
    if header in seen or not (SRC / header).exists():
        return set()
    seen.add(header)
    found = set()
    for bracket, included in INCLUDE.findall((SRC / header).read_text(encoding="utf-8")):
        if bracket == "<":
            found.add(included)
        else:
            found |= library_headers(included, seen)
    return found


def headers_without_row():
    """The headers directly in src/ whose stem is no row of UNITS."""
    return [path.name for path in sorted(SRC.glob("*.h")) if path.stem not in UNITS]


def main():
    failures = [f"src/{header}: a header with no row in UNITS of scripts/check_includes.py"
                for header in headers_without_row()]
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(SRC).as_posix()
        text = path.read_text(encoding="utf-8")
        for bracket, included in INCLUDE.findall(text):
            why = problem(relative, included) if bracket == '"' else None
            if why:
                failures.append(f"src/{relative}: #include \"{included}\": {why}")
    for header, banned in HEADER_FREE_OF.items():
        for library in library_headers(header):
            if library.startswith(banned):
                failures.append(f"src/{header}: brings <{library}> to every file that includes it")
    if failures:
        print("Includes that point up (scripts/check_includes.py says which folder may include "
              "which):")
        for failure in failures:
            print("  " + failure)
        return 1
    print("Includes: every arrow points down (allowed up: "
          + ", ".join(f"{a} -> {b}" for a, b in ALLOWED_UP) + ")")
    for (source, target), why in PENDING_UP.items():
        print(f"  still pointing up, to go: {source} -> {target} ({why})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
