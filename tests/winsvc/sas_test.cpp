/*
 * Tests a listener that waits on a named semaphore and answers signals by sending Ctrl+Alt+Del,
 * writing a short log as it goes. The listener gets its sender from a factory, so the fake sender
 * keeps its call count and its gate in a state object shared with the test. Tests post to the
 * semaphore by name and then poll the count or the log. Where the listener runs on a thread, the
 * rig's destructor stops, wakes and joins it.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/winsvc/util.hpp"
#include "winsvc/sas.hpp"

namespace winsvctest {
namespace {

using testsupport::read_text;
using testsupport::TempDir;

// Records each Ctrl+Alt+Del; can be held inside the call to play a slow system.
class RecordingSender final : public winsvc::SasSender {
public:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int calls = 0;
        // While true, send_sas does not return. Change it under mu and notify cv afterwards, or
        // the waiting call may not notice.
        bool hold = false;
    };
    explicit RecordingSender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void send_sas() override {
        std::unique_lock lock(s_->mu);
        // Counted before the wait, so a test can see that a call has begun while it is still held.
        // The wait gives up the lock, which lets the test read the count and open the gate.
        ++s_->calls;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return !s_->hold; });
    }

private:
    std::shared_ptr<State> s_;
};

// The pid keeps test processes that run side by side off each other's semaphore.
std::string test_event_name() { return "/TavruneSAS-test-" + std::to_string(::getpid()); }

void post(const std::string& name) {
    // Opened without O_CREAT, so posting before the listener has made the semaphore fails the test
    // instead of signalling one nobody waits on.
    sem_t* s = ::sem_open(name.c_str(), 0);
    ASSERT_NE(s, SEM_FAILED);
    ::sem_post(s);
    ::sem_close(s);
}

struct ListenerRig {
    TempDir tmp;
    std::shared_ptr<RecordingSender::State> state = std::make_shared<RecordingSender::State>();
    winsvc::SasListenerOptions options;
    std::thread thread;

    explicit ListenerRig(bool with_sender = true) {
        options.event_name = test_event_name();
        options.log_path = tmp / "sas.log";
        // The thread gets a copy of the options. The shared pointer makes both copies refer to the
        // same flag.
        options.stop = std::make_shared<std::atomic<bool>>(false);
        if (with_sender) {
            auto st = state;
            options.load_sender = [st] { return std::make_unique<RecordingSender>(st); };
        }
    }
    void start() {
        thread = std::thread(winsvc::sas_thread_main, options);
        // The line is logged only once the semaphore exists, so after start a test may post at
        // once.
        ASSERT_TRUE(wait_for([&] { return read_or_empty(options.log_path).starts_with("listener up\n"); }));
    }
    int calls() {
        const std::lock_guard lock(state->mu);
        return state->calls;
    }
    ~ListenerRig() {
        if (thread.joinable()) {
            // The order matters: the flag is set before the post, so the woken listener finds it.
            // The gate is opened too, because a call still held would never return and the join
            // would hang.
            options.stop->store(true);
            {
                const std::lock_guard lock(state->mu);
                state->hold = false;
            }
            state->cv.notify_all();
            post(options.event_name);
            thread.join();
        }
        ::sem_unlink(options.event_name.c_str());
    }
};

TEST(SasListener, LogsListenerUpAndAnswersEachSignal) {
    ListenerRig rig;
    rig.start();
    post(rig.options.event_name);
    // Wait for the first call before posting again, as two posts in a row could be merged into
    // one.
    ASSERT_TRUE(wait_for([&] { return rig.calls() == 1; }));
    post(rig.options.event_name);
    ASSERT_TRUE(wait_for([&] { return rig.calls() == 2; }));
    EXPECT_EQ(read_text(rig.options.log_path), "listener up\nSAS signalled\nSAS signalled\n");
}

TEST(SasListener, SignalsWhileBusyCountOnce) {
    ListenerRig rig;
    rig.start();
    {
        const std::lock_guard lock(rig.state->mu);
        rig.state->hold = true;
    }
    post(rig.options.event_name);
    ASSERT_TRUE(wait_for([&] { return rig.calls() == 1; }));
    // Three signals during the held call must lead to one more call: 1 + 1 = 2, not 1 + 3 = 4.
    for (int i = 0; i < 3; ++i) post(rig.options.event_name);
    {
        const std::lock_guard lock(rig.state->mu);
        rig.state->hold = false;
    }
    rig.state->cv.notify_all();
    ASSERT_TRUE(wait_for([&] { return rig.calls() == 2; }));
    // Give a wrongly counting listener the chance to call again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.calls(), 2);
    EXPECT_EQ(read_text(rig.options.log_path), "listener up\nSAS signalled\nSAS signalled\n");
}

TEST(SasListener, ReplacesAStaleEventAndMakesItOwnerOnly) {
    const std::string name = test_event_name();
    // Leaves a semaphore with a count of 5 and wide permissions. A listener that merely opened it
    // would make five calls straight away and keep the old mode.
    sem_t* stale = ::sem_open(name.c_str(), O_CREAT, 0666, 5);
    ASSERT_NE(stale, SEM_FAILED);
    ::sem_close(stale);
    ListenerRig rig;
    rig.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.calls(), 0);  // the old count is gone
    struct stat st {};
    // On Linux, glibc keeps the semaphore "/x" as the file /dev/shm/sem.x, hence the dropped
    // leading slash.
    ASSERT_EQ(::stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SasListener, WithoutLogFolderStillAnswers) {
    ListenerRig rig;
    rig.options.log_path = rig.tmp / "missing" / "sas.log";
    // Not started through the rig, which would wait for a log line that cannot be written here.
    // The test polls for the semaphore instead.
    rig.thread = std::thread(winsvc::sas_thread_main, rig.options);
    ASSERT_TRUE(wait_for([&] {
        sem_t* s = ::sem_open(rig.options.event_name.c_str(), 0);
        if (s == SEM_FAILED) return false;
        ::sem_close(s);
        return true;
    }));
    post(rig.options.event_name);
    ASSERT_TRUE(wait_for([&] { return rig.calls() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(rig.tmp / "missing"));
}

TEST(SasListener, EventThatCannotBeMadeIsLoggedAndEndsTheListener) {
    ListenerRig rig;
    // A second slash is not allowed in a semaphore name, so creation fails with EINVAL, which is
    // 22. The listener then returns by itself and can run on the test's thread.
    rig.options.event_name = "/bad/name";
    winsvc::sas_listener(rig.options);
    EXPECT_EQ(read_text(rig.options.log_path), "CreateEvent: Invalid argument (os error 22)\n");
    EXPECT_EQ(rig.calls(), 0);
}

TEST(SasListener, NoSenderEndsSilentlyAfterListenerUp) {
    // With no sender factory set, the listener has to return on its own, otherwise this call would
    // block the test.
    ListenerRig rig(false);
    winsvc::sas_listener(rig.options);
    EXPECT_EQ(read_text(rig.options.log_path), "listener up\n");
}

TEST(AppendSasLog, AppendsLinesAndIgnoresFailures) {
    TempDir tmp;
    winsvc::append_sas_log(tmp / "l", "a");
    winsvc::append_sas_log(tmp / "l", "b");
    EXPECT_EQ(read_text(tmp / "l"), "a\nb\n");
    winsvc::append_sas_log(tmp / "no" / "l", "a");
    EXPECT_FALSE(std::filesystem::exists(tmp / "no"));
}

}  // namespace
}  // namespace winsvctest
