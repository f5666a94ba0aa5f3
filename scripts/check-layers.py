#!/usr/bin/env python3
"""Checks the walls between the units of src/ as the sources state them.

The build gives every target an include root that shows only the units it
may use (cmake/units.cmake), so a wrong include in a source file does not
compile. This check covers what the build cannot see, and names the file
and the arrow of each fault:
  - a header includes a unit that only its unit's sources may use
    (PRIVATE_DEPS), or one outside its unit's reach, whether or not a source
    of the unit includes that header; a test file (*_test.cc, testing.h,
    *_testing.h) reaches what the unit's sources reach, testkit and the DEPS
    of the unit's tolvex_unit_tests;
  - an include reaches another unit by a relative path ("../");
  - the units' arrows (DEPS and PRIVATE_DEPS of each src/UNIT/sources.cmake)
    form a circle;
  - the arrows that HACKING.md lists differ from the build's.

Usage: scripts/check-layers.py [REPO]    (exit status 1 on any fault)
"""
import pathlib
import re
import sys

KEYWORDS = ("SOURCES", "DEPS", "PRIVATE_DEPS", "LIBS", "LABELS")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def keyword_lists(words):
    lists = {k: [] for k in KEYWORDS}
    current = None
    for word in words.split():
        if word in KEYWORDS:
            current = word
        elif current:
            lists[current].append(word)
    return lists


def read_units(src):
    """name -> {"DEPS": [...], "PRIVATE_DEPS": [...], "TEST_DEPS": [...]}
    from sources.cmake: tolvex_unit and, for the tests, the DEPS of
    tolvex_unit_tests."""
    units = {}
    for cmake in sorted(src.glob("*/sources.cmake")):
        text = re.sub(r"#.*", "", cmake.read_text())
        match = re.search(r"tolvex_unit\(\s*(\w+)([^)]*)\)", text)
        if not match:
            continue
        lists = keyword_lists(match.group(2))
        tests = re.search(r"tolvex_unit_tests\(\s*(\w+)([^)]*)\)", text)
        lists["TEST_DEPS"] = keyword_lists(tests.group(2))["DEPS"] if tests else []
        units[match.group(1)] = lists
    return units


def exposed(units, unit, seen=None):
    """The unit and what its headers may include, through DEPS."""
    seen = set() if seen is None else seen
    if unit in seen:
        return seen
    seen.add(unit)
    for dep in units.get(unit, {}).get("DEPS", []):
        exposed(units, dep, seen)
    return seen


def visible(units, unit):
    """What the unit's sources may include."""
    seen = {unit}
    for dep in units[unit]["DEPS"] + units[unit]["PRIVATE_DEPS"]:
        exposed(units, dep, seen)
    return seen


def uses(units, unit):
    return sorted(units[unit]["DEPS"] + units[unit]["PRIVATE_DEPS"])


def find_circle(units):
    state = {}

    def walk(unit, path):
        state[unit] = "open"
        for dep in uses(units, unit):
            if state.get(dep) == "open":
                return path + [unit, dep]
            if dep not in state:
                found = walk(dep, path + [unit])
                if found:
                    return found
        state[unit] = "done"
        return None

    for unit in sorted(units):
        if unit not in state:
            found = walk(unit, [])
            if found:
                return found[found.index(found[-1]):]
    return None


def hacking_arrows(hacking):
    """unit -> [units] from the lines "    UNIT → A, B" of HACKING.md."""
    arrows = {}
    for line in hacking.read_text().splitlines():
        match = re.match(r"^ {4}(\w+)\s+→\s+(.*?)\s*(\(.*\))?$", line)
        if match:
            arrows[match.group(1)] = sorted(
                u.strip() for u in match.group(2).split(",") if u.strip())
    return arrows


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    src = repo / "src"
    units = read_units(src)
    faults = []

    for unit in sorted(units):
        for dep in uses(units, unit):
            if dep not in units:
                faults.append(f"src/{unit}/sources.cmake: {unit} → {dep}: "
                              f"no unit {dep}")
    circle = find_circle(units)
    if circle:
        faults.append("the arrows form a circle: " + " → ".join(circle))

    for unit in sorted(units):
        reach = {
            "header": exposed(units, unit),
            "source": visible(units, unit),
            "test": set().union(visible(units, unit),
                                *(exposed(units, dep) for dep in
                                  ["testkit"] + units[unit]["TEST_DEPS"])),
        }
        for path in sorted((src / unit).iterdir()):
            if path.suffix not in (".h", ".cc"):
                continue
            test = (path.name.endswith("_test.cc") or
                    path.name == "testing.h" or
                    path.name.endswith("_testing.h"))
            kind = "test" if test else ("header" if path.suffix == ".h"
                                        else "source")
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                where = f"src/{unit}/{path.name}:{number}"
                if name.startswith("../") or "/../" in name:
                    faults.append(f"{where}: includes \"{name}\" by a "
                                  "relative path; name it by its unit")
                    continue
                other = name.split("/", 1)[0]
                if "/" not in name or other not in units:
                    continue
                if other in reach[kind]:
                    continue
                if kind == "header" and other in reach["source"]:
                    why = (f"{other} is a private arrow of {unit}: its "
                           "sources may use it, its headers may not")
                else:
                    why = (f"{unit} → {other} is no arrow of the house "
                           f"({unit} uses {', '.join(uses(units, unit)) or 'nothing'})")
                faults.append(f"{where}: includes \"{name}\": {why}")

    stated = hacking_arrows(repo / "HACKING.md")
    for unit in sorted(set(units) | set(stated)):
        built = uses(units, unit) if unit in units else None
        if unit != "base" and stated.get(unit) != built:
            faults.append(
                f"HACKING.md: {unit} → {', '.join(stated.get(unit, [])) or '?'}"
                f", but its sources.cmake says {unit} → "
                f"{', '.join(built) if built is not None else '(no unit)'}")

    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the layering")
        return 1
    print(f"layers: {len(units)} units, no circle, every include along an "
          "arrow, HACKING.md's arrows are the build's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
