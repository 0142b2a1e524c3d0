// Memory of a host over many whole sessions: the program's host task (capture of a moving picture
// on a private Xvfb, encoder, WebRTC, session loop) and a viewer in the same process pair up,
// stream until the viewer has shown some frames, and the viewer disconnects; again and again.
// Counters after 1, 20 and 60 sessions: resident memory, the heap still in use and the freed memory
// the allocator keeps (MiB), the shared-memory segments and threads the process holds.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.hpp"
#include "tools/demo/harness/host_side.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/demo/harness/viewer_side.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// In use: small blocks handed out plus large ones mapped on their own.
double heap_mib() {
    const auto m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / kMiB;
}
// Freed blocks the allocator keeps in its arenas.
double kept_free_mib() { return static_cast<double>(::mallinfo2().fordblks) / kMiB; }

int threads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// Shared-memory segments mapped into the process (the capture's MIT-SHM images).
int shared_segments() {
    std::ifstream in("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("SYSV") != std::string::npos ? 1 : 0;
    return n;
}

double rss_mib() {
    std::ifstream in("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One session from the viewer's request to the host's SessionEnded; false when a step failed.
bool one_session(core::async::Runtime& rt, tools::demo::HostSide& host, const std::string& server,
                 const std::string& host_id, const std::filesystem::path& viewer_key) {
    const std::size_t from = host.events().size();
    tools::demo::ViewerSideOptions o;
    o.config.server = server;
    o.config.target_id = host_id;
    o.config.password = "kalici-sifre-1";
    o.config.key_path = viewer_key;
    o.options.context.clipboard = false;
    bool ok = false;
    {
        tools::demo::ViewerSide viewer(rt, o);
        ok = viewer.wait_frames(5, 20s);
        ok = viewer.stop() && ok;
    }
    return host.events().wait_for<core::host::event::SessionEnded>(10s, from).has_value() && ok;
}

void BM_HostSessionsMemory(benchmark::State& state) {
    for (auto _ : state) {
        testsupport::TempDir dir;
        testsupport::ScopedEnv env;
        testsupport::XvfbServer x(640, 360);
        if (!x.ok()) {
            state.SkipWithError("Xvfb did not start");
            return;
        }
        env.set("DISPLAY", x.display())
            .set("TAVRUNE_CONFIG_DIR", (dir / "config").string())
            .set("TAVRUNE_USER_PROFILE", (dir / "profile").string())
            .set("BIND_IP", "127.0.0.1");
        std::filesystem::create_directories(dir / "config");
        std::filesystem::create_directories(dir / "profile");
        auto picture = tools::demo::TestPicture::start(x.display(), true);
        tools::signal_server::SignalServer server;
        if (!picture || !server.start()) {
            state.SkipWithError("no picture or no signalling server");
            return;
        }
        core::async::Runtime rt;
        tools::demo::HostSideOptions h;
        h.server = server.url();
        h.key_path = dir / "config" / "host.key";
        h.permanent_password = "kalici-sifre-1";
        tools::demo::HostSide host(rt, h);
        const auto reg = host.wait_registered(15s);
        if (!reg) {
            state.SkipWithError("the host did not register");
            return;
        }
        int done = 0;
        int failed = 0;
        for (const int upto : {1, 20, 60}) {
            while (done < upto) {
                if (!one_session(rt, host, server.url(), reg->device_id, dir / "config" / "viewer.key")) ++failed;
                ++done;
            }
            std::this_thread::sleep_for(500ms);
            const std::string after = "_after_" + std::to_string(upto);
            state.counters["rss_mib" + after] = rss_mib();
            state.counters["heap_mib" + after] = heap_mib();
            state.counters["kept_free_mib" + after] = kept_free_mib();
            state.counters["shm_segments" + after] = shared_segments();
            state.counters["threads" + after] = threads();
            std::fprintf(stderr,
                         "after %d sessions: %.1f MiB resident, %.1f MiB heap in use, %.1f MiB freed but kept by the "
                         "allocator, %d shared segments, %d threads (%d failed)\n",
                         upto, rss_mib(), heap_mib(), kept_free_mib(), shared_segments(), threads(), failed);
        }
        state.counters["failed"] = failed;
        host.stop();
        server.stop();
    }
}
BENCHMARK(BM_HostSessionsMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
