#pragma once
// Runs a coroutine on a test's runtime and waits for it, for every test folder that drives one.
#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"

namespace testsupport {

// Runs `aw` on the runtime and gives its result. A coroutine still running after `limit` fails the
// test and aborts the binary: its frame refers to the test's locals, so nothing could go on safely.
template <class T>
T run(core::async::Runtime& rt, boost::asio::awaitable<T> aw,
      std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = boost::asio::co_spawn(rt.executor(), std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "coroutine did not finish in time";
        std::abort();
    }
    return fut.get();
}

}  // namespace testsupport
