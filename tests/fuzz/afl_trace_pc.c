/* Coverage for AFL++ from GCC's own instrumentation (-fsanitize-coverage=trace-pc): every basic
 * block calls this, and the edge from the previous block is counted in AFL++'s shared map
 * (afl-compiler-rt provides the map, the fork server and the persistent loop). Built by
 * scripts/fuzz without instrumentation. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

static __thread uintptr_t previous;

void __sanitizer_cov_trace_pc(void) {
    uintptr_t here = (uintptr_t)__builtin_return_address(0);
    here = ((here >> 4) ^ (here << 8)) & 0xFFFF;
    __afl_area_ptr[here ^ previous]++;
    previous = here >> 1;
}
