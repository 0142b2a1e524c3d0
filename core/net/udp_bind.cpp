// The bind address check before the ICE agent is given an address of its own: an address this
// machine cannot bind fails the build of the connection with the reason, before the agent sees it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/net/peer_config.hpp"

namespace core::net {

base::Status check_udp_bind(const std::string& ip) {
    namespace asio = boost::asio;
    // An address with a zone ("fe80::1%eth0") is not one the ICE agent takes.
    if (ip.find('%') != std::string::npos) return base::fail("invalid bind address \"{}\"", ip);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(ip, ec);
    if (ec) return base::fail("invalid bind address \"{}\"", ip);
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (ec) return base::fail("cannot open a UDP socket: {}", ec.message());
    socket.bind(asio::ip::udp::endpoint(address, 0), ec);
    if (ec) return base::fail("cannot bind UDP to {}: {}", ip, ec.message());
    return base::ok();
}

}  // namespace core::net
