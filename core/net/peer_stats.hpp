#pragma once
// The media stack's statistics report and the selected ICE pair read from it. Pure code; the
// report itself comes from PeerConnection::stats().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::net {

// One entry of the stack's statistics report: its id, its type ("candidate-pair", "transport",
// "local-candidate", "remote-candidate", "inbound-rtp", ...) and its fields as text.
struct StatsEntry {
    std::string id;
    std::string type;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> field(std::string_view name) const;
};

struct CandidateInfo {
    std::string type;      // "Host", "Srflx", "Prflx", "Relay" or "Unspecified"
    std::string protocol;  // "Udp", "Tcp" or "Unspecified"
    std::string address;
    std::uint16_t port = 0;
};
struct SelectedPair {
    CandidateInfo local;
    CandidateInfo remote;
};

// The pair a transport's "selected-candidate-pair-id" names, with its two candidates; nothing when
// any of them is missing.
std::optional<SelectedPair> selected_pair_from_stats(const std::vector<StatsEntry>& stats);

}  // namespace core::net
