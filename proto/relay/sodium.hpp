#pragma once
// libsodium must be initialised once before any primitive is used.

namespace proto::relay {

// Initialises libsodium once per process; safe from any thread. Aborts if the library cannot start
// (no usable random source), since nothing in pairing would be safe then.
void ensure_sodium();

}  // namespace proto::relay
