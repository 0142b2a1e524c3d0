// The brand appended to an executable, read from random files: no crash, nothing read past 2 MiB
// of brand text, and a brand found is exactly what the trailer's text holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/brand/brand.hpp"
#include "base/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

const fs::path& program() {
    static const fs::path path = [] {
        std::error_code ec;
        const auto base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "fuzz-trailer-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fault("no temporary folder");
        return fs::path(pattern) / "tavrune-remote";
    }();
    return path;
}

std::uint32_t little_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// What a trailer of this file holds by the layout: the brand text, or none.
std::optional<std::string_view> trailer_text(std::string_view file) {
    if (file.size() < 12 || file.substr(file.size() - 8) != "TAVRBRND") return std::nullopt;
    const std::uint32_t length = little_u32(file.data() + file.size() - 12);
    if (length > 0x200000 || file.size() < std::uint64_t{length} + 12) return std::nullopt;
    return file.substr(file.size() - 12 - length, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    // Half of the inputs get a well-formed tail, so the JSON inside is reached often.
    if (size > 0 && data[0] % 2 == 0) {
        const auto length = static_cast<std::uint32_t>(size);
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(length >> (8 * i)));
        file += "TAVRBRND";
    }
    if (!base::write_file_atomic(program(), file)) fault("cannot write the program file");
    const auto brand = app::brand::read_brand_trailer(program());
    const auto text = trailer_text(file);
    if (brand && !text) fault("a brand without a trailer");
    if (text) {
        auto expected = app::brand::read_brand_json(*text);
        if (expected && !app::brand::brand_server_allowed(expected->server)) expected->server.clear();
        if (brand.has_value() != expected.has_value()) fault("the trailer's text and the brand differ");
        if (brand && (brand->name != expected->name || brand->color != expected->color ||
                      brand->logo_png != expected->logo_png || brand->message != expected->message ||
                      brand->team != expected->team || brand->privacy != expected->privacy ||
                      brand->server != expected->server)) {
            fault("a field differs from the trailer's text");
        }
    }
    return 0;
}
