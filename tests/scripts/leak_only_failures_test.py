#!/usr/bin/env python3
"""Which failed tests scripts/sanitize asan runs again with full stacks (scripts/leak_only_failures.py),
over ctest logs in the form ctest writes them."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "leak_only_failures.py")

GTEST_HEAD = """Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = {name}
[==========] Running 1 test from 1 test suite.
[----------] Global test environment set-up.
[----------] 1 test from Case
[ RUN      ] {name}
"""

GTEST_FAILED_END = """[  FAILED  ] {name} (306 ms)
[----------] 1 test from Case (306 ms total)

[----------] Global test environment tear-down
[==========] 1 test from 1 test suite ran. (306 ms total)
[  PASSED  ] 0 tests.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] {name}

 1 FAILED TEST
"""

GTEST_PASSED_END = """[       OK ] {name} (2 ms)
[----------] 1 test from Case (2 ms total)

[----------] Global test environment tear-down
[==========] 1 test from 1 test suite ran. (2 ms total)
[  PASSED  ] 1 test.
"""

# The block the sanitizer runtime allocates while a thread starts, as a program's leak check shows it.
RUNTIME_LEAK = """
=================================================================
==1277==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 32 byte(s) in 1 object(s) allocated from:
    #0 0x7f4aee8b89cf in __interceptor_realloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:85
    #1 0x7f798fca8559 in __pthread_getattr_np nptl/pthread_getattr_np.c:180

SUMMARY: AddressSanitizer: 32 byte(s) leaked in 1 allocation(s).
"""

EXIT_CODE_FAILURE = """/src/tests/e2e/session/decoder_crash_test.cpp:190: Failure
Expected equality of these values:
  s.viewer().wait_exit(10s)
    Which is: 1
  3
the viewer program ends by itself, not by a signal
"""

ASAN_ERROR = """=================================================================
==2247==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010
SUMMARY: AddressSanitizer: heap-use-after-free /src/a.cpp:3 in f
==2247==ABORTING
"""


def block(n, name, output, result="Test Failed."):
    return f"""{n}/9 Testing: {name}
{n}/9 Test: {name}
Command: "/b/t" "--gtest_filter={name}" "--gtest_also_run_disabled_tests"
Directory: /b
"{name}" start time: Dec 18 00:33 UTC
Output:
----------------------------------------------------------
{output}<end of output>
Test time =   0.34 sec
----------------------------------------------------------
{result}
"{name}" end time: Dec 18 00:33 UTC
"{name}" time elapsed: 00:00:00
----------------------------------------------------------

"""


def gtest(name, middle, failed=True):
    end = GTEST_FAILED_END if failed else GTEST_PASSED_END
    return GTEST_HEAD.format(name=name) + middle + end.format(name=name)


# name, the test's output, whether it runs again
CASES = [
    ("Case.TheTestProcessLeaks", gtest("Case.TheTestProcessLeaks", "", failed=False) + RUNTIME_LEAK, True),
    # A program the test started leaked, so it ended with the leak check's exit code, and the
    # test's check of that exit code failed: the rerun with full stacks settles both.
    ("Case.AProgramItStartedLeaks", gtest("Case.AProgramItStartedLeaks", RUNTIME_LEAK + EXIT_CODE_FAILURE), True),
    ("Case.AProgramLeaksAndTheTestProcessToo",
     gtest("Case.AProgramLeaksAndTheTestProcessToo", RUNTIME_LEAK + EXIT_CODE_FAILURE) + RUNTIME_LEAK, True),
    ("Case.AssertionOnly", gtest("Case.AssertionOnly", EXIT_CODE_FAILURE), False),
    ("Case.LeakAndAnAddressError", gtest("Case.LeakAndAnAddressError", RUNTIME_LEAK) + ASAN_ERROR, False),
    ("Case.LeakAndUndefinedBehaviour",
     gtest("Case.LeakAndUndefinedBehaviour", RUNTIME_LEAK + "/src/a.cpp:3:5: runtime error: signed integer overflow\n"),
     False),
    # Killed at its time-out (ctest writes no marker): the output just stops.
    ("Case.LeakThenTimeOut", GTEST_HEAD.format(name="Case.LeakThenTimeOut") + RUNTIME_LEAK + "waiting\n", False),
    ("Case.OutputCut",
     gtest("Case.OutputCut", RUNTIME_LEAK + "...\nThe rest of the test output was removed since it exceeds the "
           "threshold of 1024 bytes.\n"), False),
    ("Case.NoOutput", "", False),
]


class LeakOnlyFailures(unittest.TestCase):
    def run_script(self, log, failed):
        with tempfile.TemporaryDirectory() as d:
            last, failed_log = os.path.join(d, "LastTest.log"), os.path.join(d, "LastTestsFailed.log")
            with open(last, "w", encoding="utf-8") as f:
                f.write(log)
            with open(failed_log, "w", encoding="utf-8") as f:
                f.write("".join(f"{n}:{name}\n" for n, name in failed))
            out = subprocess.run([sys.executable, SCRIPT, last, failed_log], capture_output=True, text=True, check=True)
            return out.stdout.splitlines()

    def test_cases(self):
        log = "".join(block(i + 1, name, output) for i, (name, output, _) in enumerate(CASES))
        got = self.run_script(log, [(i + 1, name) for i, (name, _, _) in enumerate(CASES)])
        want = [f"{i + 1}:{name}" for i, (name, _, again) in enumerate(CASES) if again]
        self.assertEqual(got, want)

    def test_a_test_that_passed_is_not_listed_even_with_a_leak_report(self):
        name = "Case.AProgramLeaksUnchecked"
        log = block(1, name, gtest(name, RUNTIME_LEAK, failed=False), result="Test Passed.")
        self.assertEqual(self.run_script(log, [(1, name)]), [])


if __name__ == "__main__":
    unittest.main()
