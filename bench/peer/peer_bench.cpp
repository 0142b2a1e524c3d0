// One access unit from the host's appsrc to the viewer's track reader over loopback: latency
// (median and 99th percentile) and the sustained rate at 2, 6 and 20 Mbit/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include "core/net/track_reader.hpp"
#include "tests/peer/peer_pair.hpp"

namespace {

using namespace peertest;
using Clock = std::chrono::steady_clock;

// Units carry their index in the first payload bytes after an IDR NAL header, so the reader
// passes every one of them on and the receiving side knows which it got.
std::vector<std::uint8_t> make_unit(std::uint32_t index, std::size_t size) {
    // At least 16 bytes, so the 5 header bytes and the 4 index bytes always fit.
    std::vector<std::uint8_t> u(std::max<std::size_t>(size, 16), 0x5A);
    u[0] = 0;
    u[1] = 0;
    u[2] = 0;
    u[3] = 1;
    u[4] = 0x65;  // IDR slice
    // Native byte order is enough, because the receiving callback runs in this same process and
    // copies the index back from the same offset.
    std::memcpy(u.data() + 5, &index, sizeof index);
    // No start code inside the payload.
    for (std::size_t i = 9; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(0x40 | (i & 0x3F));
    return u;
}

// Written by the reader's callback and read by the benchmark's thread; both hold m while touching
// the map or the byte count.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::unordered_map<std::uint32_t, Clock::time_point> at;
    std::uint64_t bytes = 0;
};

// A connected viewer and host for one benchmark run. The constructor reports failure through ok
// and error instead of throwing, so callers must check ok before using the track.
struct Pair {
    Runtime rt;
    Side viewer, host;
    std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
    bool ok = false;
    std::string error;

    Pair() {
        auto shared = std::make_shared<core::record::VideoShared>();
        // The callbacks hold their own reference to the arrivals and none to this Pair, so a late
        // packet never reaches a destroyed member.
        auto arrivals_ref = arrivals;
        auto track = [shared, arrivals_ref]() {
            auto reader = std::make_shared<core::net::TrackReader>(
                shared, [arrivals_ref](std::span<const std::uint8_t> unit) {
                    // Taken before the lock, so waiting for the mutex does not count as latency.
                    const auto now = Clock::now();
                    // 5 header bytes plus 4 index bytes; a shorter unit would make the copy below
                    // read past its end.
                    if (unit.size() < 9) return;
                    std::uint32_t index = 0;
                    std::memcpy(&index, unit.data() + 5, sizeof index);
                    {
                        std::lock_guard lock(arrivals_ref->m);
                        // emplace keeps the first arrival time if an index turns up twice, while
                        // the byte count grows both times.
                        arrivals_ref->at.emplace(index, now);
                        arrivals_ref->bytes += unit.size();
                    }
                    arrivals_ref->cv.notify_all();
                });
            auto c = std::make_shared<core::net::PeerEvents::RtpConsumer>();
            c->packet = [reader](std::span<const std::uint8_t> b) { reader->push_bytes(b); };
            c->end = [reader] { reader->end(); };
            return c;
        };
        auto settings = loopback_settings();
        if (auto st = build_raw_side(viewer, false, settings, track); !st) {
            error = st.error().to_string();
            return;
        }
        if (auto st = build_raw_side(host, true, settings, nullptr); !st) {
            error = st.error().to_string();
            return;
        }
        if (auto st = negotiate(rt, viewer, host); !st) {
            error = st.error().to_string();
            return;
        }
        // The waits run one after the other, so a failing set-up can take up to 20 s; the second
        // is skipped when the first fails.
        ok = wait_state(viewer.states, PeerState::Connected, 10s) && wait_state(host.states, PeerState::Connected, 10s);
        if (!ok) error = "not connected";
    }
    // Also runs after an early return from the constructor, when a side may have no connection
    // yet, hence the null checks.
    ~Pair() {
        if (viewer.pc) viewer.pc->close_blocking();
        if (host.pc) host.pc->close_blocking();
    }
};

// Takes a copy, so sorting leaves the caller's samples in order. Picks the nearest rank without
// interpolating: for 400 values, p = 0.99 gives 395.51, so index 395, and p = 0.5 gives index 200.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One unit at a time, each waited for before the next leaves: back to back (0), at 30 and at
// 60 units a second (the sample clock stays at 33 ms per unit).
void BM_UnitLatency(benchmark::State& state) {
    Pair pair;
    if (!pair.ok) {
        state.SkipWithError(pair.error.c_str());
        return;
    }
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<double> ms;
    std::uint32_t index = 0;
    const auto pace = std::chrono::milliseconds(state.range(1));
    auto next = Clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_until(next);
        // Steps from the previous deadline, not from now, so one slow unit does not shift the
        // later ones. With a pace of 0 the deadline stays in the past and the sleep returns at
        // once.
        next += pace;
        auto unit = make_unit(index, size);
        // Read after the unit is built, so filling the buffer is not part of the latency.
        const auto sent = Clock::now();
        if (!pair.host.track->write_sample(unit, 33ms)) {
            state.SkipWithError("write failed");
            return;
        }
        std::unique_lock lock(pair.arrivals->m);
        // The predicate is checked before sleeping, so a unit that arrived before the lock was
        // taken is not missed. After 500 ms the unit gets no sample and counts as lost, even if it
        // arrives later.
        if (pair.arrivals->cv.wait_for(lock, 500ms, [&] { return pair.arrivals->at.count(index) > 0; })) {
            ms.push_back(std::chrono::duration<double, std::milli>(pair.arrivals->at[index] - sent).count());
        }
        ++index;
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    // index equals the units sent: 400 sent with 398 samples gives 2.
    state.counters["lost"] = static_cast<double>(index - ms.size());
}
// Real time, because the loop mostly sleeps and waits, which CPU time would leave out.
BENCHMARK(BM_UnitLatency)->Args({8 * 1024, 0})->Args({8 * 1024, 33})->Args({8 * 1024, 16})->Args({64 * 1024, 33})->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

// 30 units a second for 3 seconds at the given bit rate; what arrives, and how late.
void BM_SustainedRate(benchmark::State& state) {
    Pair pair;
    if (!pair.ok) {
        state.SkipWithError(pair.error.c_str());
        return;
    }
    const double mbit = static_cast<double>(state.range(0));
    // Bits to bytes, spread over 30 units: 6 Mbit/s gives 25,000 bytes a unit.
    const std::size_t unit_size = static_cast<std::size_t>(mbit * 1e6 / 8 / 30);
    const int units = 90;
    std::vector<Clock::time_point> sent(units);
    // A few units first, so the receive path is set up before anything is counted.
    for (std::uint32_t i = 0; i < 5; ++i) {
        (void)pair.host.track->write_sample(make_unit(100000 + i, unit_size), 33ms);
        std::this_thread::sleep_for(33ms);
    }
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(pair.arrivals->m);
        // Only the byte count needs resetting. The warm-up entries stay in the map, but their
        // indexes from 100000 up cannot meet the measured 0 to 89.
        pair.arrivals->bytes = 0;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < units; ++i) {
            // Each deadline is counted from the start, so delays do not add up; unit 89 is due
            // after about 2.97 s.
            std::this_thread::sleep_until(start + i * 33333us);
            auto unit = make_unit(static_cast<std::uint32_t>(i), unit_size);
            sent[static_cast<std::size_t>(i)] = Clock::now();
            (void)pair.host.track->write_sample(unit, 33ms);
        }
        // Gives the last units time to arrive before the results are read.
        std::this_thread::sleep_for(500ms);
    }
    std::vector<double> ms;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(pair.arrivals->m);
        for (int i = 0; i < units; ++i) {
            auto it = pair.arrivals->at.find(static_cast<std::uint32_t>(i));
            // Units that never arrived are left out of the latencies and show only in the
            // delivered share: 88 of 90 gives 0.978.
            if (it != pair.arrivals->at.end()) ms.push_back(std::chrono::duration<double, std::milli>(it->second - sent[static_cast<std::size_t>(i)]).count());
        }
        bytes = pair.arrivals->bytes;
    }
    state.counters["delivered"] = static_cast<double>(ms.size()) / units;
    // Divides by the nominal 3 s of sending, without the closing pause: 90 units of 25,000 bytes
    // come to 6.0.
    state.counters["Mbit_s"] = static_cast<double>(bytes) * 8 / 1e6 / 3.0;
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}
// One iteration only: a second would reuse indexes 0 to 89, and the map would keep the first
// pass's arrival times.
BENCHMARK(BM_SustainedRate)->Arg(2)->Arg(6)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
