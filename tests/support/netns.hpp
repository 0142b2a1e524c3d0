#pragma once
// Sessions without a UDP path between the two sides. A binary that uses this enters a network
// namespace of its own before main (where the tests run as root): only its loopback interface, so
// nothing reaches the LAN. In it, UdpBlock drops every UDP packet (an nftables rule) for as long
// as it lives: ICE then finds no pair and the sessions must take the relay.
#include <string>

namespace testsupport {

// Whether this process (and every child it starts) runs in a namespace of its own holding only
// the loopback interface.
bool in_private_netns();

class UdpBlock {
public:
    UdpBlock();   // drops UDP from now on, or explains in why() why it could not
    ~UdpBlock();  // lets it through again
    UdpBlock(const UdpBlock&) = delete;
    UdpBlock& operator=(const UdpBlock&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    bool ok_ = false;
    std::string why_;
};

}  // namespace testsupport
