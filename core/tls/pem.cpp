// PEM scanning for the extra root file and the platform root loader.
#include <string>

#include "base/base64.hpp"
#include "core/tls/client_tls.hpp"

namespace core::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Lines end at LF or CR, so CRLF files give empty lines in between, which are ignored.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The label of a well-formed "-----BEGIN X-----" / "-----END X-----" line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix) || !line.ends_with(kDashes)) return std::nullopt;
    if (line.size() < prefix.size() + kDashes.size()) return std::nullopt;
    auto label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
    if (label.empty() || label.find('-') == 0) return std::nullopt;
    return label;
}

}  // namespace

std::vector<Der> scan_pem_certificates(std::string_view pem) {
    std::vector<Der> out;
    const auto lines = split_lines(pem);
    std::size_t i = 0;
    while (i < lines.size()) {
        const auto line = trim(lines[i]);
        const auto label = boundary_label(line, kBegin);
        ++i;
        if (!label) continue;  // text outside sections, malformed begin lines
        std::string body;
        bool closed = false;
        std::size_t j = i;
        for (; j < lines.size(); ++j) {
            const auto l = trim(lines[j]);
            if (l.starts_with(kBegin)) break;  // a new section starts: this one never ended
            if (l.starts_with(kEnd)) {
                closed = boundary_label(l, kEnd) == label;
                break;
            }
            body += l;
        }
        if (!closed) continue;  // rescan from the line after the begin line
        i = j + 1;
        if (*label != "CERTIFICATE") continue;
        auto der = base::b64_decode_padded(body);
        if (der.bytes && !der.bytes->empty()) out.push_back(std::move(*der.bytes));
    }
    return out;
}

}  // namespace core::tls
