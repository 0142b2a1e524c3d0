// Random texts through every strict reader: each must either refuse the text or yield a message
// that survives its own writer unchanged. The JSON core is checked against a second parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/extras/session_msg.hpp"
#include "core/json/strict_json.hpp"
#include "core/net/sdp_json.hpp"
#include "core/net/signal_msg.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz fault: %s\ninput (%zu bytes): ", what, text.size());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Whether the other parser refuses the text only for a number no double can hold.
bool refused_for_range_only(std::string_view text) {
    try {
        const auto parsed = nlohmann::json::parse(text);
        (void)parsed;
    } catch (const nlohmann::json::out_of_range& e) {
        return e.id == 406;  // number overflow
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

void check_json_core(std::string_view text) {
    const auto mine = core::json::parse(text, 127);
    // The other parser stops at a NUL byte as if the text ended there; we refuse what follows.
    const bool other = nlohmann::json::accept(text) && text.find('\0') == std::string_view::npos;
    // Our deliberate extra acceptance: such a number inside an object member is kept unread, so a
    // key a record skips only has to be well-formed.
    if (mine && !other && !refused_for_range_only(text)) fault("accepted a text another parser refuses", text);
    if (!mine && other) {
        const auto& msg = mine.error().message();
        // Our deliberate extra refusals: deep nesting and numbers no double can hold.
        if (msg.find("recursion limit exceeded") != 0 && msg.find("number out of range") != 0)
            fault(("refused a valid text: " + msg).c_str(), text);
    }
    if (!mine && mine.error().message().find(" at line ") == std::string::npos) fault("syntax error without position", text);
}

template <class T, class Decode, class Encode>
void round_trip(std::string_view text, Decode decode, Encode encode) {
    const auto first = decode(text);
    if (!first) return;
    const std::string again = encode(*first);
    const auto second = decode(again);
    if (!second || !(*second == *first)) fault("decoded message does not survive its writer", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_json_core(text);
    (void)core::net::decode_server_msg(text);
    round_trip<core::net::SessionDescription>(
        text, core::net::decode_session_description, core::net::encode_session_description);
    round_trip<core::extras::Control>(text, core::extras::decode_control, core::extras::encode_control);
    round_trip<core::extras::InputEvent>(text, core::extras::decode_input_event, core::extras::encode_input_event);
    round_trip<core::extras::Extra>(text, core::extras::decode_extra, core::extras::encode_extra);
    (void)core::extras::classify_on_host(text);
    (void)core::extras::classify_on_viewer(text);
    return 0;
}
