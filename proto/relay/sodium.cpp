/*
 * Starts libsodium through std::call_once, so concurrent first callers wait; a negative
 * sodium_init result ends the process.
 */
#include "proto/relay/sodium.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sodium.h>

namespace proto::relay {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
    });
}

}  // namespace proto::relay
