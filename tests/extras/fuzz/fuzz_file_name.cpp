// Announced file names under random input: the stored name must always be a single, non-empty,
// valid UTF-8 file name without separators, forbidden or control characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/extras/file_name.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string name = core::extras::sanitize_file_name(input);
    check(!name.empty());
    check(core::extras::utf8_lossy(name) == name);
    check(name != "." && name != "..");
    std::size_t chars = 0;
    for (unsigned char c : name) {
        if ((c & 0xC0) != 0x80) ++chars;
        check(c >= 0x20 && c != 0x7F);
        check(std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) == std::string_view::npos);
    }
    check(chars <= 121);  // 120 plus the "_" before a device name
    check(name.front() != ' ' && name.front() != '.');  // the end may be cut anywhere at 120
    const std::string numbered = core::extras::numbered_file_name(name, 999);
    check(numbered.find('/') == std::string::npos);
    return 0;
}
