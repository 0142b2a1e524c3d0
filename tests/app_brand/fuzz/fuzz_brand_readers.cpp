// The brand readers and the PNG decoder under random input: nothing crashes, a brand read from
// the portal or brand.json never keeps a server or a logo the rules refuse, and a decoded picture
// is exactly width x height x 4 bytes within 64 MiB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "app/brand/brand.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)app::brand::read_brand_json(text);
    if (const auto b = app::brand::parse_brand_text(text, "K7M2QX9P")) {
        if (b->team != "K7M2QX9P") fault("team code not replaced");
        if (b->logo_png.size() > 1'000'000) fault("oversized logo kept");
        if (!b->server.empty() && !app::brand::brand_server_allowed(b->server)) fault("refused server kept");
        (void)app::brand::decode_brand_logo(*b);
    }
    (void)app::brand::brand_accent(text.substr(0, 8));
    if (const auto image = app::brand::decode_logo_png(std::span(data, size))) {
        const std::uint64_t bytes = std::uint64_t{image->width} * image->height * 4;
        if (image->rgba.size() != bytes || bytes > 0x4000000 || bytes == 0) fault("picture size");
    }
    return 0;
}
