// config.json under random text: reading never crashes, and whatever reads as settings is written
// back in a form that reads as the same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = app::parse_settings(text);
    if (!settings) return 0;
    const auto again = app::parse_settings(app::settings_text(*settings));
    if (!again || !(*again == *settings)) {
        std::fprintf(stderr, "fuzz fault: saved settings read back differently\n");
        std::abort();
    }
    app::Settings copy = *settings;
    (void)app::unwrap_secret(copy, "/nonexistent/tavrune-secret.key");
    return 0;
}
