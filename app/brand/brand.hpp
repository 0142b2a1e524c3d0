#pragma once
// A team's branding of a customer copy: the Brand record and its JSON form, the brand appended to
// a branded executable, the portal's brand (and its brand.json cache), the accent colour rule and
// the PNG decoder for the logo and other pictures of the screens.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace app::brand {

struct Brand {
    std::string name;
    std::string color;     // "#rrggbb"
    std::string logo_png;  // padded base64 of a PNG file
    std::string message;
    std::string team;
    std::string privacy;
    std::string server;

    friend bool operator==(const Brand&, const Brand&) = default;
};

// Appended brand: text, its length L (u32 little-endian), then these 8 bytes.
inline constexpr char kTrailerMagic[] = "TAVRBRND";
inline constexpr std::uint32_t kMaxTrailerText = 0x200000;

// The JSON form of Brand: an object of the seven keys (each optional, strings only, none twice) or
// an array of at most seven strings in field order; trailing text, null or another type give none.
std::optional<Brand> read_brand_json(std::string_view text);

// The brand appended to the running executable (read through /proc/self/exe), or to `file`.
// Two reads from the end of the file. The fields stay as written, except `server`, which must pass
// the same rule as a fetched brand's (appended bytes are not authenticated).
std::optional<Brand> read_brand_trailer();
std::optional<Brand> read_brand_trailer(const std::filesystem::path& file);

// A portal reply (the value fetch_brand returns) or brand.json's text, read in the JSON form;
// `team` becomes `team_code`, a logo over 1,000,000 bytes is dropped, `server` kept only when
// `brand_server_allowed`.
std::optional<Brand> parse_brand(const nlohmann::json& value, std::string_view team_code);
std::optional<Brand> parse_brand_text(std::string_view json_text, std::string_view team_code);

// wss://..., or ws://127.0.0.1:... / ws://localhost:..., at most 256 bytes, no "@", no Unicode
// white space.
bool brand_server_allowed(std::string_view server);

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
// The customer screens' accent (91, 61, 245) unless `color` is "#" and six characters: an optional
// "+" then hexadecimal digits only.
inline constexpr Rgb kDefaultAccent{91, 61, 245};
Rgb brand_accent(std::string_view color);

// An RGBA picture, 8 bits a channel, rows top to bottom.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Decodes a PNG (first frame) to RGBA: palette, grey below 8 bits, transparency and 16-bit
// channels expanded or cut to 8-bit RGBA, no gamma. None on any error or above 64 MiB of pixels.
std::optional<DecodedImage> decode_logo_png(std::span<const std::uint8_t> png);

// decode_logo_png of a picture whose header names at most max_width x max_height pixels; a larger
// one is refused before any pixel memory is taken.
std::optional<DecodedImage> decode_png_within(std::span<const std::uint8_t> png, std::uint32_t max_width,
                                              std::uint32_t max_height);

// The brand's logo: its base64 decoded, then decode_logo_png; none when empty or broken.
std::optional<DecodedImage> decode_brand_logo(const Brand& brand);

}  // namespace app::brand
