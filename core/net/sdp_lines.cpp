/*
 * Splits an SDP text in one pass and picks out its candidate lines; the split gives views into the
 * caller's text, the candidates are copies that outlive it.
 */
#include "core/net/sdp_lines.hpp"

namespace core::net {

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        std::size_t end = sdp.find('\n', at);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without a final line feed, `end` is the size, so this passes it and the loop stops.
        at = end + 1;
    }
    return out;
}

std::vector<std::string> candidate_lines(std::string_view sdp) {
    std::vector<std::string> out;
    for (const auto line : sdp_lines(sdp)) {
        if (line.starts_with("a=candidate")) out.emplace_back(line);
    }
    return out;
}

}  // namespace core::net
