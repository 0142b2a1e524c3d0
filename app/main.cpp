// tavrune-remote: the desktop program.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/startup.hpp"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Every new thread would get an allocator arena of its own, and an arena keeps up to twice the
    // largest picture freed in it resident: each session's threads left 13-15 MiB behind for good
    // (viewer-sessions-memory). Two arenas hold the freed memory where the next session's threads
    // take it again. Set before the first thread starts, or it holds for none.
    ::mallopt(M_ARENA_MAX, 2);
#endif
    return app::run_main(argc, argv);
}
