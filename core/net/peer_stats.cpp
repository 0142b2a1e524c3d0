/*
 * Finds the ICE pair in use by following ids through a flat statistics report: a transport entry
 * names a pair entry, which names a local and a remote candidate entry. Each hop is a linear
 * search, and the candidates' type and protocol words are mapped to fixed display names on the
 * way. A gap anywhere in the chain moves the search on to the next transport.
 */
#include "core/net/peer_stats.hpp"

#include <string>

namespace core::net {

std::optional<std::string> StatsEntry::field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
        if (k == name) return v;
    }
    return std::nullopt;
}

namespace {

std::string candidate_type_name(std::string_view t) {
    if (t == "host") return "Host";
    if (t == "srflx" || t == "server-reflexive") return "Srflx";
    if (t == "prflx" || t == "peer-reflexive") return "Prflx";
    if (t == "relay" || t == "relayed") return "Relay";
    return "Unspecified";
}

std::string protocol_name(std::string_view p) {
    if (p == "udp" || p == "UDP") return "Udp";
    if (p == "tcp" || p == "TCP") return "Tcp";
    return "Unspecified";
}

// The result points into `stats` and is valid only while that vector is unchanged.
const StatsEntry* find_stats(const std::vector<StatsEntry>& stats, std::string_view id) {
    for (const auto& e : stats) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Accepts null so that a failed find_stats can be passed straight in. A missing type or protocol
// becomes "Unspecified", but a missing address or port rejects the candidate.
std::optional<CandidateInfo> candidate_from(const StatsEntry* e) {
    if (!e) return std::nullopt;
    auto address = e->field("address");
    auto port = e->field("port");
    if (!address || !port) return std::nullopt;
    CandidateInfo c;
    c.type = candidate_type_name(e->field("candidate-type").value_or(""));
    c.protocol = protocol_name(e->field("protocol").value_or(""));
    c.address = *address;
    unsigned p = 0;
    try {
        // stoul throws on text that does not start with a number, which the catch turns into "no
        // candidate".
        p = static_cast<unsigned>(std::stoul(*port));
    } catch (...) {
        return std::nullopt;
    }
    if (p > 65535) return std::nullopt;
    c.port = static_cast<std::uint16_t>(p);
    return c;
}

}  // namespace

std::optional<SelectedPair> selected_pair_from_stats(const std::vector<StatsEntry>& stats) {
    for (const auto& t : stats) {
        if (t.type != "transport") continue;
        auto pair_id = t.field("selected-candidate-pair-id");
        if (!pair_id || pair_id->empty()) continue;
        const StatsEntry* pair = find_stats(stats, *pair_id);
        if (!pair) continue;
        auto local_id = pair->field("local-candidate-id");
        auto remote_id = pair->field("remote-candidate-id");
        if (!local_id || !remote_id) continue;
        auto local = candidate_from(find_stats(stats, *local_id));
        auto remote = candidate_from(find_stats(stats, *remote_id));
        if (!local || !remote) continue;
        return SelectedPair{*local, *remote};
    }
    return std::nullopt;
}

}  // namespace core::net
