#include "tests/support/busy_load.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>

namespace testsupport {

BusyLoad::BusyLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([stop = stop_, i] {
            // A few MiB each: the caches are shared with the test's programs, as on a busy desktop.
            std::vector<std::uint64_t> memory(std::size_t{1} << 19, i + 1);
            std::uint64_t x = i + 1;
            while (!stop->load(std::memory_order_relaxed)) {
                for (std::size_t k = 0; k < memory.size(); k += 8) {
                    x = x * 6364136223846793005ull + 1442695040888963407ull;
                    memory[(k + x) % memory.size()] ^= x;
                }
            }
            // Kept, so that the work is not optimised away.
            static std::atomic<std::uint64_t> sink{0};
            sink.fetch_add(x + memory[0], std::memory_order_relaxed);
        });
    }
}

BusyLoad::~BusyLoad() {
    stop_->store(true);
    for (auto& t : threads_) t.join();
}

unsigned cores_of_test(unsigned declared) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned usable = sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    return std::max(1u, std::min(declared, usable));
}

}  // namespace testsupport
