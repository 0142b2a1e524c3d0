// The device key file under random content: no crash; a file that loads is left as it is and
// gives the same key again; one that does not is replaced by a new key that then loads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "proto/relay/device_key.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

const fs::path& key_file() {
    static const fs::path path = [] {
        std::error_code ec;
        const auto base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "fuzz-key-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fault("no temporary folder");
        return fs::path(pattern) / "host.key";
    }();
    return path;
}

std::string read_back() {
    auto text = base::read_file(key_file());
    if (!text) fault("the key file is gone");
    return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    if (!base::write_file_atomic(key_file(), content)) fault("cannot write the key file");
    const auto loaded = proto::relay::load_or_create_key(key_file());
    if (!loaded.stored) fault("a key could not be stored");
    const std::string after = read_back();
    if (!loaded.replaced) {
        if (after != content) fault("a key file that loads was changed");
        if (content.size() > proto::relay::kKeyFileLimit) fault("a key file past the cap loaded");
    } else if (after != proto::relay::encode_key_b64(loaded.key.secret())) {
        fault("the new key is not what the file holds");
    }
    const auto again = proto::relay::load_or_create_key(key_file());
    if (again.replaced || again.key.secret() != loaded.key.secret()) fault("the key does not load again");
    return 0;
}
