#pragma once
// Keeping the end-to-end sessions off the LAN: a network namespace of the binary's own, and a look
// at which addresses a process's sockets are bound to.
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

// Whether this binary (and every child it starts) runs in a network namespace that holds only the
// loopback interface. Entered before main where the tests run as root; elsewhere false.
bool in_loopback_namespace();

// The TCP and UDP sockets of process `pid` whose local address is not a loopback one (0.0.0.0
// and :: included), as "udp 192.168.1.5:40123".
std::vector<std::string> non_loopback_sockets(pid_t pid);

}  // namespace e2e
