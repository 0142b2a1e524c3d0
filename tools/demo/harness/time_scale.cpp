/*
 * Multiplies the harness timeouts by a factor from the environment, read once on first use, so
 * later changes to the variable have no effect.
 */
#include "tools/demo/harness/time_scale.hpp"

#include <charconv>
#include <string>

#include "base/env.hpp"

namespace tools::demo {

double test_time_scale() {
    static const double scale = [] {
        const auto v = base::env_nonempty("TAVRUNE_TEST_TIME_SCALE");
        if (!v) return 1.0;
        double f = 1.0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), f);
        // Anything unreadable or below 1 leaves the waits as written.
        if (ec != std::errc{} || end != v->data() + v->size() || !(f >= 1.0) || f > 100.0) return 1.0;
        return f;
    }();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(d.count()) * test_time_scale()));
}

}  // namespace tools::demo
