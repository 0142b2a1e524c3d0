#pragma once
// A busy machine beside a test: threads that keep cores busy at the test's own nice level, with
// memory traffic as compilers and other programs make it, until the load is dropped.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace testsupport {

class BusyLoad {
public:
    explicit BusyLoad(unsigned threads);
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    ~BusyLoad();

private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads_;
};

// The cores a test that declares `declared` of them gets here: no more than the process may use.
unsigned cores_of_test(unsigned declared);

}  // namespace testsupport
