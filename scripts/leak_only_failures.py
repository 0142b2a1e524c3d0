#!/usr/bin/env python3
"""Prints the lines of ctest's LastTestsFailed.log ("N:name") whose test failed with LeakSanitizer
reports and nothing a run with full stacks could not settle, read from ctest's LastTest.log.
scripts/sanitize asan runs those again with full stacks, where the suppressions hold.

A test qualifies when its output holds a LeakSanitizer report, no other sanitizer report, no crash
and no cut output, and the test process ended by itself (its last line is its own leak summary or
GoogleTest's closing line). Failed assertions do not rule it out: a program the test started
ends with the leak check's exit code when it leaks, and a test that checks that exit code fails
too. The rerun decides; a leak of ours, or an assertion that fails for its own reason, fails there
again.

usage: leak_only_failures.py LastTest.log LastTestsFailed.log
"""
import re
import sys

OTHER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|runtime error:|Segmentation fault|"
    r"output was removed since it exceeds|Exception:"
)

LEAK_REPORT = "ERROR: LeakSanitizer: detected memory leaks"
LEAK_SUMMARY = re.compile(r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.$")
# GoogleTest's last line when a test failed, possibly followed by its count of disabled tests.
GTEST_END = re.compile(r"^\d+ FAILED TESTS?$|^YOU HAVE \d+ DISABLED TESTS?$")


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
    if not any(LEAK_REPORT in l for l in lines):
        return False
    if any(OTHER_REPORT.search(l) for l in lines):
        return False
    # The leak check runs as a process ends normally, and GoogleTest closes with its summary: a test
    # that was killed (time-out) or crashed ends otherwise.
    return bool(LEAK_SUMMARY.match(lines[-1]) or GTEST_END.match(lines[-1]))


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
