#!/usr/bin/env python3
"""Prints the lines of ctest's LastTestsFailed.log ("N:name") whose test failed with nothing but
LeakSanitizer reports in its output (no other sanitizer report, no failed assertion, no time-out,
no crash), read from ctest's LastTest.log. scripts/sanitize asan runs those again with full stacks.

usage: leak_only_failures.py LastTest.log LastTestsFailed.log
"""
import re
import sys

OTHER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|runtime error:|\[  FAILED  \]|Failure$|Segmentation fault|"
    r"output was removed since it exceeds|Exception:"
)


LEAK_SUMMARY = re.compile(r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.$")


def outputs(log_text):
    """Test name -> (output, what ctest wrote after it)."""
    found = {}
    blocks = re.split(r"^\d+/\d+ Testing: ", log_text, flags=re.M)[1:]
    for block in blocks:
        name = block.split("\n", 1)[0].strip()
        out = block.split("Output:\n", 1)[1] if "Output:\n" in block else ""
        body, _, tail = out.partition("<end of output>")
        found[name] = (body, tail)
    return found


def leak_only(body, tail):
    # Stripped: a test that runs a program through CMake (the screenshot gallery) indents its output.
    lines = [l.strip() for l in body.splitlines() if l.strip()]
    if "Test Failed." not in tail.splitlines() or not lines:
        return False
    # The leak check runs as the process ends normally: its summary is the last line. A test that
    # was killed (time-out) or crashed ends otherwise.
    if not LEAK_SUMMARY.match(lines[-1]):
        return False
    if not any("ERROR: LeakSanitizer: detected memory leaks" in l for l in lines):
        return False
    return not any(OTHER_REPORT.search(l) for l in lines)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        found = outputs(f.read())
    with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
        failed = [l.strip() for l in f if l.strip()]
    for line in failed:
        name = line.split(":", 1)[1] if ":" in line else line
        body, tail = found.get(name, ("", ""))
        if leak_only(body, tail):
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
