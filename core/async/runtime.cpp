/*
 * Workers share one io_context, kept waiting while idle by the work guard; stop() ends them
 * without draining queued handlers, then joins them.
 */
#include "core/async/runtime.hpp"

namespace core::async {

Runtime::Runtime(int workers) : ctx_(workers), work_(ctx_.get_executor()) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace core::async
