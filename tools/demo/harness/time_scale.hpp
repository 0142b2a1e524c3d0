#pragma once
// How much longer the harness waits than written: TAVRUNE_TEST_TIME_SCALE (a number, at least 1;
// default 1) stretches every timeout of the test harnesses, for builds that run several times
// slower (sanitizers). The real durations in the code stay as they are.
#include <chrono>

namespace tools::demo {

double test_time_scale();

std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace tools::demo
