// Memory over many WebRTC sessions in one process: a connection pair on 127.0.0.1 is built,
// negotiated, connected, carries video and a data-channel text, and is closed, again and again.
// The counters, after 1, 20 and 60 sessions: the process's resident memory and the heap it still
// holds (MiB), and how many of the sessions' connections the stack has let go of. Once the stack's
// one-time set-up is paid, memory should stay flat and every connection should be gone.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "tests/peer/peer_pair.hpp"

namespace {

using namespace peertest;

// Bytes malloc has handed out and not had back, over every arena: what the process still holds,
// as against memory its allocator keeps for reuse.
double heap_in_use_mib() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

double resident_mib() {
    std::ifstream in("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Connections whose stack element has been finalised.
std::atomic<int> g_released{0};

void watch_release(const std::shared_ptr<core::net::PeerConnection>& pc) {
    g_object_weak_ref(static_cast<GObject*>(pc->native_element()), [](gpointer, GObject*) { ++g_released; }, nullptr);
}

std::vector<std::uint8_t> idr_unit() {
    std::vector<std::uint8_t> u(4000, 0x5A);
    u[0] = 0;
    u[1] = 0;
    u[2] = 0;
    u[3] = 1;
    u[4] = 0x65;
    return u;
}

// One whole session; false when a step failed.
bool one_session(Runtime& rt) {
    Side viewer, host;
    if (!build_side(viewer, false, nullptr)) return false;
    if (!build_side(host, true, nullptr)) return false;
    watch_release(viewer.pc);
    watch_release(host.pc);
    if (!negotiate(rt, viewer, host)) return false;
    if (!wait_state(host.states, PeerState::Connected, 10s) || !wait_state(viewer.states, PeerState::Connected, 10s)) {
        return false;
    }
    auto dc = recv_for(host.channels, 10s);
    if (!dc) return false;
    const auto unit = idr_unit();
    for (int i = 0; i < 10; ++i) {
        (void)host.track->write_sample(unit, std::chrono::milliseconds(33));
        std::this_thread::sleep_for(5ms);
    }
    (void)viewer.dc->send_text(R"({"t":"ping","ts":1})");
    (void)recv_for(dc->events(), 2s);
    rt.run(viewer.pc->close());
    rt.run(host.pc->close());
    return true;
}

void BM_PeerSessionsMemory(benchmark::State& state) {
    for (auto _ : state) {
        Runtime rt;
        int done = 0;
        int failed = 0;
        for (const int upto : {1, 20, 60}) {
            while (done < upto) {
                if (!one_session(rt)) ++failed;
                ++done;
            }
            // The stack lets go of a closed connection on threads of its own.
            std::this_thread::sleep_for(500ms);
            const std::string after = "_after_" + std::to_string(upto);
            state.counters["rss_mib" + after] = resident_mib();
            state.counters["heap_mib" + after] = heap_in_use_mib();
            state.counters["released" + after] = g_released.load();
            std::fprintf(stderr, "after %d sessions: %.1f MiB resident, %.1f MiB heap in use, %d of %d connections released\n",
                         upto, resident_mib(), heap_in_use_mib(), g_released.load(), 2 * upto);
        }
        state.counters["failed"] = failed;
    }
}
BENCHMARK(BM_PeerSessionsMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
