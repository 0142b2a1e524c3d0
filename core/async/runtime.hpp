#pragma once
// The multi-threaded asynchronous runtime: one io_context run by exactly two worker threads.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace core::async {

class Runtime {
public:
    explicit Runtime(int workers = 2);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // stops the context and joins the workers

    boost::asio::io_context& context() { return ctx_; }
    // A new strand on each call: a task spawned on it never runs on both workers at once. Asio's
    // awaitable operators and parallel groups need that; a branch finishing on one worker while
    // the group cancels it from the other raced on the branch's cancellation slot.
    boost::asio::strand<boost::asio::io_context::executor_type> executor() { return boost::asio::make_strand(ctx_); }
    void stop();

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace core::async
