#include "core/extras/session_msg.hpp"

namespace core::extras {
std::string encode_control(const Control&) { return "{}"; }
std::string encode_input_event(const InputEvent&) { return "{}"; }
std::string encode_extra(const Extra&) { return "{}"; }
std::string encode_ping(std::uint64_t) { return "{}"; }
std::string encode_pong(std::uint64_t) { return "{}"; }
std::string encode_idr() { return "{}"; }
std::string encode_control_bye() { return "{}"; }
base::Result<Control> decode_control(std::string_view) { return base::fail("not yet"); }
base::Result<InputEvent> decode_input_event(std::string_view) { return base::fail("not yet"); }
base::Result<Extra> decode_extra(std::string_view) { return base::fail("not yet"); }
std::uint64_t pong_round_trip_us(std::uint64_t now_us, std::uint64_t ts) { return now_us > ts ? now_us - ts : 0; }
std::optional<HostReceived> classify_on_host(std::string_view) { return {}; }
std::optional<ViewerReceived> classify_on_viewer(std::string_view) { return {}; }
}  // namespace core::extras
