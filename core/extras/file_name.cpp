#include "core/extras/file_name.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace core::extras {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxNameChars = 120;
// What a name may take on disk (NAME_MAX; NTFS counts 255 UTF-16 units, which this stays within).
constexpr std::size_t kMaxNameBytes = 255;
// A dot this far from the end or farther starts no extension worth keeping over the stem.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// Decodes UTF-8, turning each invalid sequence into U+FFFD.
std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j < len && i + j < s.size(); ++j) {
            const auto b = static_cast<unsigned char>(s[i + j]);
            const unsigned char min = j == 1 ? lo : 0x80;
            const unsigned char max = j == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (j == len) {
            out.push_back(cp);
        } else {
            out.push_back(kReplacement);  // the valid prefix of a broken sequence is one fault
        }
        i += j;
    }
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) base::append_utf8(out, c);
    return out;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading Windows prefix: "C:" or "\\server\share" (also "\\?\..." and "\\.\...").
std::size_t windows_prefix_length(std::string_view s) {
    if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':') return 2;
    if (s.size() >= 3 && is_separator(s[0]) && is_separator(s[1]) && !is_separator(s[2])) {
        std::size_t i = 2;
        for (int part = 0; part < 2; ++part) {
            while (i < s.size() && !is_separator(s[i])) ++i;
            if (part == 0 && i < s.size()) ++i;
        }
        return i;
    }
    return 0;
}

// Last component of `name` read as a Windows path; "" for none or "..".
std::string_view last_windows_component(std::string_view name) {
    std::string_view rest = name.substr(windows_prefix_length(name));
    std::string_view last;
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !is_separator(rest[j])) ++j;
        const std::string_view part = rest.substr(i, j - i);
        if (!part.empty() && part != ".") last = part;
        i = j + 1;
    }
    return last == ".." ? std::string_view{} : last;
}

bool is_forbidden(char32_t c) {
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            return c < 0x20 || (c >= 0x7F && c <= 0x9F);
    }
}

// Invisible format characters that reorder or hide what a name shows: the bidirectional marks,
// embeddings, overrides and isolates ("fatura\u202Efdp.exe" shows as "faturaexe.pdf"), zero-width
// characters, invisible operators and the byte-order mark.
bool is_hidden_format(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

template <class Pred>
std::u32string_view trim(std::u32string_view s, Pred pred) {
    while (!s.empty() && pred(s.front())) s.remove_prefix(1);
    while (!s.empty() && pred(s.back())) s.remove_suffix(1);
    return s;
}

bool is_reserved_device(std::u32string_view name) {
    const auto dot = name.find(U'.');
    const std::u32string_view base = name.substr(0, dot);
    std::string upper;
    for (char32_t c : base) {
        if (c >= 0x80) return false;  // every reserved name is ASCII
        const char a = static_cast<char>(c);
        upper.push_back(a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a);
    }
    static constexpr std::array<std::string_view, 6> kNames = {"CON",  "PRN",    "AUX",
                                                               "NUL",  "CONIN$", "CONOUT$"};
    for (auto n : kNames) {
        if (upper == n) return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

// The longest prefix of `s` of at most `bytes` bytes that ends at a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Stem and extension (with its dot) at the last "."; a name without one, or whose extension is
// too long to be one, is all stem.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtensionBytes) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// "{stem}{middle}{ext}" within kMaxNameBytes: the stem gives way, cut at a character boundary.
std::string fit_name(std::string_view stem, std::string_view middle, std::string_view ext) {
    const std::size_t fixed = middle.size() + ext.size();
    std::string out(cut_at_boundary(stem, kMaxNameBytes > fixed ? kMaxNameBytes - fixed : 0));
    out.append(middle);
    out.append(ext);
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return encode(decode_lossy(bytes)); }

std::string sanitize_file_name(std::string_view name) {
    std::u32string chars = decode_lossy(last_windows_component(name));
    std::erase_if(chars, is_hidden_format);
    for (char32_t& c : chars) {
        if (is_forbidden(c)) c = U'_';
    }
    // Blanks and dots go from both ends until none is left there: Windows drops them anyway, and a
    // name of dots and blanks alone must not survive as " ".
    std::u32string_view kept = chars;
    for (std::size_t before = kept.size() + 1; kept.size() != before;) {
        before = kept.size();
        kept = trim(kept, is_white_space);
        kept = trim(kept, [](char32_t c) { return c == U'.'; });
    }
    if (kept.empty()) return "file";
    kept = kept.substr(0, kMaxNameChars);
    std::string out = encode(kept);
    if (is_reserved_device(kept)) out.insert(out.begin(), '_');
    if (out.size() <= kMaxNameBytes) return out;
    // 120 characters of CJK or emoji are more bytes than a file name may have.
    const auto [stem, ext] = split_extension(out);
    std::string fitted = fit_name(stem, {}, ext);
    // A cut stem may end in blanks or dots, which would show (or vanish on Windows) before the
    // extension; without an extension they are the name's end.
    while (!fitted.empty() && (fitted.back() == ' ' || fitted.back() == '.') && ext.empty()) fitted.pop_back();
    return fitted.empty() ? "file" : fitted;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
    const std::string number = fmt::format(" ({})", n);
    if (name.size() + number.size() <= kMaxNameBytes) return fmt::format("{}{}{}", stem, number, ext);
    const auto [long_stem, kept_ext] = split_extension(name);
    return fit_name(long_stem, number, kept_ext);
}

std::optional<std::string> last_path_component(const std::filesystem::path& path) {
    std::optional<std::string> last;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        if (part == path.root_path() || part == path.root_directory()) {
            last.reset();
            continue;
        }
        last = s;
    }
    if (!last || *last == "..") return std::nullopt;
    return utf8_lossy(*last);
}

}  // namespace core::extras
