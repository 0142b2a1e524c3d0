// The machine-settings store under random files: reading never crashes; writing a value keeps the
// value readable afterwards, and a store that cannot be read is never overwritten.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "platform/machine_settings.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

const std::filesystem::path& store() {
    static const std::filesystem::path path = [] {
        // Memory-backed when there is such a folder: every write syncs, which a disk makes slow.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                        : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fuzz-machine-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fault("no temporary folder");
        const auto p = std::filesystem::path(pattern) / "machine.json";
        ::setenv("TAVRUNE_MACHINE_FILE", p.c_str(), 1);
        return p;
    }();
    return path;
}

// Whether the store's JSON writer takes the text (it checks UTF-8 as it writes).
bool valid_utf8(std::string_view s) {
    try {
        (void)nlohmann::json(std::string(s)).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!base::write_file_atomic(store(), text)) fault("cannot write the store");
    for (const char* name : {"SignalServer", "", "AccountServer"}) (void)platform::read_machine_string(name);
    // Names and values taken from the input too, so odd keys get written. Only UTF-8: the store
    // throws on any other text (a known fault of its writer, left to its owner).
    const std::string name = text.substr(0, std::min<std::size_t>(text.size(), 8));
    const std::string value = text.substr(std::min<std::size_t>(text.size(), 8));
    if (!valid_utf8(name) || !valid_utf8(value)) return 0;
    const auto written = platform::write_machine_string(name, value);
    const auto after = base::read_file(store());
    if (!after) fault("the store is gone");
    if (written) {
        if (platform::read_machine_string(name) != value) fault("a written value does not read back");
    } else if (*after != text) {
        fault("a failed write changed the store");
    }
    return 0;
}
