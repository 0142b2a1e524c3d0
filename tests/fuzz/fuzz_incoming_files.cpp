// The incoming-file state machine under random session texts: one text per line, each decoded as
// an extra and handed to the machine. It must never crash, never place a file outside its folder,
// and keep at most its limit of files open; every file still open is gone once the state is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/extras/files.hpp"
#include "core/extras/session_msg.hpp"

namespace {

namespace ex = core::extras;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz fault: %s\n", what);
    std::abort();
}

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                        : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fuzz-incoming-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fault("no temporary folder");
        return std::filesystem::path(pattern) / "in";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [tx, rx] = core::async::make_channel<std::string>();
    {
        ex::IncomingFiles state = ex::new_incoming_files(folder());
        while (!text.empty()) {
            const auto nl = text.find('\n');
            const auto line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
            auto extra = ex::decode_extra(line);
            if (!extra) continue;
            auto outcome = ex::open_incoming_file(state, *extra, tx);
            if (outcome) {
                if (auto* got = std::get_if<ex::incoming::Received>(&*outcome)) {
                    if (got->path.parent_path() != folder()) fault("a file was placed outside the folder");
                    std::filesystem::remove(got->path);
                }
            }
            if (state.files.size() > ex::kMaxOpenIncomingFiles) fault("too many open files");
            for (const auto& [id, f] : state.files) {
                if (f.path.parent_path() != folder()) fault("an open file is outside the folder");
                if (f.received > f.expected) fault("more received than announced");
            }
        }
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
        (void)e;
        fault("a file of a dropped state was left behind");
    }
    while (rx.try_recv()) {
    }
    return 0;
}
