/*
 * Turns JSON text into a Brand and decides which of its fields may stay. read_brand_json is the
 * one strict reader: the trailer functions feed it text cut from the end of an executable,
 * parse_brand and parse_brand_text feed it text handed in by the caller. Both paths then empty a
 * server that brand_server_allowed refuses, so a bad address costs that field and not the whole
 * brand. Only the second path also sets the team and limits the logo. Colour and logo stay text
 * until brand_accent and decode_brand_logo convert them.
 */
#include "base/utf8.hpp"
#include "app/brand/brand.hpp"

#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "core/json/strict_json.hpp"

namespace app::brand {
namespace {

namespace json = core::json;

// A top-level value counts as level 1, so 127 here refuses texts nested 128 deep.
constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kTrailerTail = 12;  // length and magic
// Counts base64 characters, not picture bytes: 1,000,000 characters hold at most 750,000 bytes of
// PNG.
constexpr std::size_t kMaxLogoText = 1'000'000;
constexpr std::size_t kMaxServerBytes = 256;
// The order must match fields_of: both readers pair the two lists by position, and the array form
// has nothing else to go by.
constexpr std::array<std::string_view, 7> kKeys = {"name", "color", "logo_png", "message", "team", "privacy", "server"};

// The pointers lead into `b` and are good only while it stays where it is.
std::array<std::string*, 7> fields_of(Brand& b) {
    return {&b.name, &b.color, &b.logo_png, &b.message, &b.team, &b.privacy, &b.server};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}


std::optional<Brand> brand_from_object(const json::Value& root) {
    auto fields = json::ObjectFields::pick(root, {kKeys.begin(), kKeys.end()});
    if (!fields) return std::nullopt;
    Brand brand;
    const auto targets = fields_of(brand);
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const json::Value* v = fields->get(kKeys[i]);
        // A missing key leaves its field empty, while a value that is not a string refuses the
        // whole object.
        if (!v) continue;
        if (!v->is_string()) return std::nullopt;
        *targets[i] = v->text;
    }
    return brand;
}

std::optional<Brand> brand_from_array(const json::Value& root) {
    // A shorter array is fine: ["A", "#112233"] sets name and color and leaves the other five
    // empty.
    if (root.items.size() > kKeys.size()) return std::nullopt;
    Brand brand;
    const auto targets = fields_of(brand);
    for (std::size_t i = 0; i < root.items.size(); ++i) {
        if (!root.items[i].is_string()) return std::nullopt;
        *targets[i] = root.items[i].text;
    }
    return brand;
}

// Reads exactly `size` bytes at `offset`; false on an error or a short read.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so the loop goes on from `done`. Zero means the
        // file ended early and counts as failure.
        const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// `tail` must point at 12 bytes: the length in the first four, the magic in the other eight. The
// zero that ends the kTrailerMagic literal is not compared.
bool ends_with_magic(const std::uint8_t* tail) {
    return std::memcmp(tail + 4, kTrailerMagic, 8) == 0;
}

// Built byte by byte, so the host's byte order does not matter: 10 02 00 00 (hex) gives 0x210,
// which is 528.
std::uint32_t little_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The trailer's JSON text from an open file, two reads from its end.
std::optional<std::string> trailer_text(int fd) {
    struct stat st {};
    // A file under 12 bytes must stop here, or the subtraction for the first read's offset would
    // wrap.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kTrailerTail)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::array<std::uint8_t, kTrailerTail> tail{};
    if (!read_exact(fd, tail.data(), tail.size(), static_cast<off_t>(size - kTrailerTail))) return std::nullopt;
    if (!ends_with_magic(tail.data())) return std::nullopt;
    const std::uint32_t length = little_u32(tail.data());
    // The cap bounds the allocation below, and the 64-bit sum cannot wrap. A length of 100 needs a
    // file of at least 112 bytes, and the second read then starts 112 bytes before its end.
    if (length > kMaxTrailerText || size < std::uint64_t{length} + kTrailerTail) return std::nullopt;
    std::vector<std::uint8_t> block(length + kTrailerTail);
    if (!read_exact(fd, block.data(), block.size(), static_cast<off_t>(size - block.size()))) return std::nullopt;
    // The file may have changed between the two reads.
    const std::uint8_t* end = block.data() + length;
    if (!ends_with_magic(end) || little_u32(end) != length) return std::nullopt;
    return std::string(block.begin(), block.begin() + length);
}

std::optional<Brand> read_trailer_at(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The descriptor is closed before the result is looked at, so success and failure both release
    // it.
    auto text = trailer_text(fd);
    ::close(fd);
    if (!text) return std::nullopt;
    auto brand = read_brand_json(*text);
    // Appended bytes are not authenticated: a server of another machine over plain ws:// would
    // carry the host's registration there.
    if (brand && !brand_server_allowed(brand->server)) brand->server.clear();
    return brand;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Brand> read_brand_json(std::string_view text) {
    auto root = json::parse(text, kMaxDepth);
    if (!root) return std::nullopt;
    if (root->kind == json::Kind::Object) return brand_from_object(*root);
    if (root->kind == json::Kind::Array) return brand_from_array(*root);
    return std::nullopt;
}

std::optional<Brand> read_brand_trailer() { return read_trailer_at("/proc/self/exe"); }

std::optional<Brand> read_brand_trailer(const std::filesystem::path& file) { return read_trailer_at(file.c_str()); }

bool brand_server_allowed(std::string_view server) {
    // The colon belongs to the loopback prefixes: it demands a port and keeps out longer host
    // names that merely begin with "localhost".
    if (!(server.starts_with("wss://") || server.starts_with("ws://127.0.0.1:") ||
          server.starts_with("ws://localhost:"))) {
        return false;
    }
    if (server.size() > kMaxServerBytes || server.find('@') != std::string_view::npos) return false;
    // next_utf8 moves `i` forward itself; text that is not valid UTF-8 is refused along with white
    // space.
    for (std::size_t i = 0; i < server.size();) {
        const auto cp = base::next_utf8(server, i);
        if (!cp || is_white_space(*cp)) return false;
    }
    return true;
}

std::optional<Brand> parse_brand_text(std::string_view json_text, std::string_view team_code) {
    auto brand = read_brand_json(json_text);
    if (!brand) return std::nullopt;
    // The caller's code replaces whatever team the text named.
    brand->team = std::string(team_code);
    if (brand->logo_png.size() > kMaxLogoText) brand->logo_png.clear();
    if (!brand_server_allowed(brand->server)) brand->server.clear();
    return brand;
}

std::optional<Brand> parse_brand(const nlohmann::json& value, std::string_view team_code) {
    // The replace handler turns invalid UTF-8 into replacement characters where dump would
    // otherwise throw; an exception raised for another reason ends as no brand.
    try {
        // One reader for both forms: the value goes back to text and through the strict reader.
        return parse_brand_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), team_code);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Rgb brand_accent(std::string_view color) {
    if (!color.starts_with('#')) return kDefaultAccent;
    auto digits = color.substr(1);
    if (digits.size() != 6) return kDefaultAccent;
    // The length was checked with the "+" still in place, so five digits remain: "#+12345" gives
    // 0x012345, the colour (1, 35, 69).
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    for (const char c : digits) {
        const int h = hex_value(c);
        if (h < 0) return kDefaultAccent;
        value = value << 4 | static_cast<std::uint32_t>(h);
    }
    // Each cast keeps the low byte: "#5b3df5" splits into 91, 61 and 245.
    return Rgb{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value)};
}

std::optional<DecodedImage> decode_brand_logo(const Brand& brand) {
    if (brand.logo_png.empty()) return std::nullopt;
    auto bytes = base::b64_decode_padded(brand.logo_png);
    if (!bytes.bytes) return std::nullopt;
    return decode_logo_png(*bytes.bytes);
}

}  // namespace app::brand
