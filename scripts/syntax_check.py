#!/usr/bin/python3
"""Compiles sources with -fsyntax-only and their own flags from compile_commands.json, in
parallel, and fails if any compiler says anything: the warnings are those of the build.

Usage: syntax_check.py --jobs N (--database DIR --only REGEX)... -- [FILE...]
Each database contributes the files whose path matches its REGEX (below the source folder);
FILE arguments narrow the run to those files.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys


def commands(database, only, wanted):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(database, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = set()
    for entry in entries:
        path = entry["file"]
        relative = os.path.relpath(path, root)
        if relative.startswith("..") or relative.startswith("build") or path in seen:
            continue
        if not re.search(only, "/" + relative) or (wanted and relative not in wanted):
            continue
        seen.add(path)
        argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        out = argv.index("-o")
        argv = argv[:out] + argv[out + 2:]
        argv = [a for a in argv if a != "-c"] + ["-fsyntax-only"]
        yield relative, argv, entry["directory"]


def check(job):
    relative, argv, directory = job
    result = subprocess.run(argv, cwd=directory, capture_output=True, text=True)
    return relative, result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--database", action="append", default=[])
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    wanted = {os.path.normpath(f) for f in args.files}
    jobs = []
    for database, only in zip(args.database, args.only):
        jobs.extend(commands(database, only, wanted))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for relative, code, said in pool.map(check, jobs):
            if code != 0 or said.strip():
                failed += 1
                sys.stdout.write(said)
    if failed:
        print(f"strict warnings: {failed} of {len(jobs)} files have findings")
        return 1
    print(f"strict warnings: {len(jobs)} files, none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
