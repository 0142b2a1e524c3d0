// Prints the brand appended to this executable, one field a line; "none" without one. With
// "--delete-self" it removes its own file first, as an update that replaces the file would.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/brand/brand.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--delete-self") == 0) {
        const auto self = platform::executable_path();
        if (!self) return 3;
        std::error_code ec;
        std::filesystem::remove(*self, ec);
        if (ec) return 4;
    }
    const auto exe = platform::executable_path();
    std::printf("exe=%s\n", exe ? exe->c_str() : "");
    const auto brand = app::brand::read_brand_trailer();
    if (!brand) {
        std::printf("none\n");
        return 0;
    }
    std::printf("name=%s\ncolor=%s\nlogo_png=%s\nmessage=%s\nteam=%s\nprivacy=%s\nserver=%s\n", brand->name.c_str(),
                brand->color.c_str(), brand->logo_png.c_str(), brand->message.c_str(), brand->team.c_str(),
                brand->privacy.c_str(), brand->server.c_str());
    return 0;
}
