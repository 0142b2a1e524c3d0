#include "core/net/peer_config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/env.hpp"
#include "core/net/signal_client.hpp"

namespace core::net {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> unicode_env(const char* name) {
    auto v = base::env_var(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::uint16_t parse_ice_max_req(std::optional<std::string_view> value) {
    if (!value) return kDefaultIceMaxRequests;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return kDefaultIceMaxRequests;
    for (char c : v) {
        if (c < '0' || c > '9') return kDefaultIceMaxRequests;
    }
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size() || n > 65535) return kDefaultIceMaxRequests;
    return static_cast<std::uint16_t>(n);
}

std::vector<std::string> split_ice_urls(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        const auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

PeerSettings peer_settings_from_env() {
    PeerSettings s;
    s.bind_address = fmt::format("{}:0", unicode_env("BIND_IP").value_or(std::string(kDefaultBindIp)));
    const auto max_req = unicode_env("ICE_MAX_REQ");
    s.ice_max_requests = parse_ice_max_req(max_req ? std::optional<std::string_view>(*max_req) : std::nullopt);
    s.ice_check_interval = kIceCheckInterval;

    auto urls = split_ice_urls(unicode_env("ICE_URLS").value_or(""));
    if (!urls.empty()) {
        s.ice_servers.push_back(IceServer{std::move(urls), unicode_env("ICE_USER").value_or(""),
                                          unicode_env("ICE_CRED").value_or("")});
    } else if (auto creds = ice_creds_slot().get()) {
        s.ice_servers.push_back(IceServer{creds->urls, creds->username, creds->credential});
    }
    s.relay_only = unicode_env("FORCE_RELAY") == std::optional<std::string>("1");
    return s;
}

base::Result<BindAddress> parse_bind_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail("bind address \"{}\" has no port", std::string(text));
    BindAddress out;
    out.ip = std::string(text.substr(0, colon));
    if (out.ip.size() >= 2 && out.ip.front() == '[' && out.ip.back() == ']') out.ip = out.ip.substr(1, out.ip.size() - 2);
    if (out.ip.empty() || !parse_port(text.substr(colon + 1), out.port)) {
        return base::fail("invalid bind address \"{}\"", std::string(text));
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

base::Result<StackIceUrl> to_stack_ice_url(std::string_view w3c_url, std::string_view username,
                                           std::string_view credential) {
    const std::string shown(w3c_url);
    const auto colon = w3c_url.find(':');
    if (colon == std::string_view::npos) return base::fail("ICE server URL \"{}\": no scheme", shown);
    const auto scheme = w3c_url.substr(0, colon);
    std::string_view rest = w3c_url.substr(colon + 1);
    // Some servers hand out "stun://host"; the W3C form has no slashes, accept both.
    if (rest.starts_with("//")) rest.remove_prefix(2);

    StackIceUrl out;
    std::uint16_t default_port = 3478;
    if (scheme == "stun") {
    } else if (scheme == "stuns") {
        return base::fail("ICE server URL \"{}\": stuns is not supported", shown);
    } else if (scheme == "turn") {
        out.is_turn = true;
    } else if (scheme == "turns") {
        out.is_turn = true;
        default_port = 5349;
    } else {
        return base::fail("ICE server URL \"{}\": unknown scheme", shown);
    }

    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view transport;
    if (!query.empty()) {
        if (!out.is_turn || !query.starts_with("transport=")) {
            return base::fail("ICE server URL \"{}\": unexpected query", shown);
        }
        transport = query.substr(10);
        if (transport != "udp" && transport != "tcp") {
            return base::fail("ICE server URL \"{}\": unknown transport", shown);
        }
    }

    // host, host:port, [v6], [v6]:port
    std::string_view host = rest;
    std::uint16_t port = default_port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return base::fail("ICE server URL \"{}\": bad host", shown);
        host = rest.substr(0, close + 1);
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':') || !parse_port(after.substr(1), port)) {
                return base::fail("ICE server URL \"{}\": bad port", shown);
            }
        }
    } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
        host = rest.substr(0, c);
        if (!parse_port(rest.substr(c + 1), port)) return base::fail("ICE server URL \"{}\": bad port", shown);
    }
    if (host.empty() || host.find_first_of("@/ ") != std::string_view::npos) {
        return base::fail("ICE server URL \"{}\": bad host", shown);
    }

    if (!out.is_turn) {
        out.url = fmt::format("stun://{}:{}", host, port);
        return out;
    }
    if (username.empty() || credential.empty()) {
        return base::fail("ICE server URL \"{}\": TURN needs a user name and a credential", shown);
    }
    out.url = fmt::format("{}://{}:{}@{}:{}", scheme, percent_encode(username), percent_encode(credential), host, port);
    if (!transport.empty()) out.url += fmt::format("?transport={}", transport);
    return out;
}

base::Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers, bool relay_only) {
    StackIceServers out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto converted = to_stack_ice_url(url, server.username, server.credential);
            if (!converted) return std::unexpected(converted.error());
            if (converted->is_turn) {
                out.turn.push_back(std::move(converted->url));
            } else if (!out.stun) {
                out.stun = std::move(converted->url);
            }
        }
    }
    if (relay_only && out.turn.empty()) return base::fail(std::string(kRelayWithoutTurnError));
    return out;
}

unsigned stun_max_retransmissions(std::uint16_t max_requests) {
    return max_requests == 0 ? 0u : static_cast<unsigned>(max_requests) - 1u;
}

}  // namespace core::net
