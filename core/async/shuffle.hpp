#pragma once
// "When several sources are ready, take one at random": a fresh random visiting order per wait.
#include <algorithm>
#include <array>
#include <numeric>
#include <random>

namespace core::async {

template <std::size_t N>
std::array<int, N> shuffled_order() {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::array<int, N> order{};
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

}  // namespace core::async
