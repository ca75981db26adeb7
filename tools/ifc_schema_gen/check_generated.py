#!/usr/bin/env python3
"""Regenerates the IFC type tables into a scratch directory and compares them with the committed ones.

usage: check_generated.py REPO_ROOT

The schema files are build-time data that this repository does not hold. They are looked for in
$KORVO_IFC_SCHEMAS, then in ../shared/schemas next to the repository (or next to the main checkout
when REPO_ROOT is a git worktree). Exit status: 0 when the committed output is up to date, 1 when it
differs or the generator fails, 77 (skipped) when no schema directory is found.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ifc_schema_gen  # noqa: E402

SKIP = 77


def schema_dir(repo: str) -> str | None:
    candidates = []
    if os.environ.get("KORVO_IFC_SCHEMAS"):
        candidates.append(os.environ["KORVO_IFC_SCHEMAS"])
    candidates.append(os.path.join(repo, "..", "shared", "schemas"))
    try:
        common = subprocess.run(["git", "-C", repo, "rev-parse", "--path-format=absolute", "--git-common-dir"],
                                capture_output=True, text=True, check=True).stdout.strip()
        candidates.append(os.path.join(os.path.dirname(os.path.dirname(common)), "shared", "schemas"))
    except (OSError, subprocess.CalledProcessError):
        pass
    for c in candidates:
        if all(os.path.isfile(os.path.join(c, f)) for f in ifc_schema_gen.SCHEMA_FILES.values()):
            return os.path.abspath(c)
    return None


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo = os.path.abspath(argv[1])
    schemas = schema_dir(repo)
    if schemas is None:
        print("check_generated: no IFC schema directory found; skipped")
        return SKIP
    with tempfile.TemporaryDirectory() as out:
        status = ifc_schema_gen.main(["ifc_schema_gen", schemas, out])
        if status != 0:
            return 1
        stale = []
        for root, _, files in os.walk(out):
            for f in files:
                fresh = os.path.join(root, f)
                rel = os.path.relpath(fresh, out)
                committed = os.path.join(repo, rel)
                with open(fresh, "rb") as a:
                    want = a.read()
                try:
                    with open(committed, "rb") as b:
                        got = b.read()
                except OSError:
                    got = None
                if got != want:
                    stale.append(rel)
    if stale:
        print("check_generated: the committed tables differ from the generator's output; run\n"
              f"  python3 tools/ifc_schema_gen/ifc_schema_gen.py {schemas} .\n"
              "and commit the result. Differing files:\n  " + "\n  ".join(sorted(stale)), file=sys.stderr)
        return 1
    print(f"check_generated: tables up to date with {schemas}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
