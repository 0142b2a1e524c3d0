# Runtime options for the AddressSanitizer + UndefinedBehaviorSanitizer build (-DTAVRUNE_SANITIZE=ON).
# Source it before running the tests: . tests/asan-options.sh
# Options already in the environment are kept after ours, so they win.
# Suppression files are found from this file's own place (bash); other shells must source it
# from the repository root.
if [ -n "${BASH_VERSION:-}" ]; then
    eval '_tavrune_tests_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)'
else
    _tavrune_tests_dir=$(pwd)/tests
fi

# Leaks at exit; string functions check their whole argument; globals read before their
# initialiser ran in another file are reported.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# The build stops at the first undefined behaviour (-fno-sanitize-recover); print where it was.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$_tavrune_tests_dir/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Full stacks at each allocation: the system libraries keep no frame pointers, and the leak
# suppressions match frames deep inside them. This costs: allocation-heavy code (OpenSSL reading
# the root store) runs several times slower than with fast unwinding, so scripts/sanitize asan
# runs the suite with fast unwinding first and only the tests that failed with leak reports alone
# again with these options.
export LSAN_OPTIONS="suppressions=$_tavrune_tests_dir/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

unset _tavrune_tests_dir
