// Outside bytes reach pairing as SPAKE2 messages, MAC texts and relay frames; none may crash.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "proto/relay/mac.hpp"
#include "proto/relay/pake.hpp"
#include "proto/relay/relay_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace proto::relay;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SessionKey key{};

    auto viewer = start_pake(PeerRole::Viewer, "password", "123456789", "987654321");
    (void)finish_pake(std::move(viewer), std::span(data, size));

    (void)verify_confirm_mac(key, PeerRole::Viewer, {"s", "123456789", "987654321", "a", "b"}, text);
    (void)verify_sdp_mac(key, PeerRole::Host, "s", SdpKind::Answer, text, text);
    (void)has_sha256_fingerprint(text);

    // First 8 bytes pick the sequence number, the rest is the data text.
    std::uint64_t seq = 0;
    if (size >= 8) std::memcpy(&seq, data, 8);
    auto cipher = new_relay_cipher(key, PeerRole::Host, "s");
    cipher.next_seq = seq & 0xFF;
    const auto before = cipher.next_seq;
    const auto frame = open_relay_frame(cipher, seq, size >= 8 ? text.substr(8) : text);
    if (!frame && cipher.next_seq != before) __builtin_trap();
    return 0;
}
