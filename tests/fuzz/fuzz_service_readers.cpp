// The service's readers under random files: its JSON parser, service.json and the sessions file.
// Each must refuse or read, never crash; a config it reads keeps a command.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "winsvc/config.hpp"
#include "winsvc/json.hpp"
#include "winsvc/sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)winsvc::parse_json(text);
    if (auto config = winsvc::parse_config(text); config && config->cmdline.empty() && text.find("\"cmdline\"") == std::string_view::npos) {
        std::fprintf(stderr, "fuzz fault: a config without \"cmdline\" was read\n");
        std::abort();
    }
    std::uint32_t console = 0;
    (void)winsvc::parse_sessions(text, &console);
    return 0;
}
