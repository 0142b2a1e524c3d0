/*
 * Starts an Xvfb as a child process and learns its display number through a pipe. The constructor
 * waits for the number and leaves the display empty on failure, so callers check ok() before they
 * use display(). The destructor ends the child and waits for it, which lets a test destroy the
 * object to take the server away at a known moment.
 */
#pragma once
// An Xvfb started with extra options (for example without an extension), for the few tests
// that need a server the shared helper does not make.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace captest {

class BareXvfb {
public:
    explicit BareXvfb(std::vector<std::string> extra) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "320x240x24",
                                      "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::setpgid(0, 0);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return;
        }
        pid_ = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Ten seconds are allowed for each byte, not in all. If the server dies the pipe closes,
        // read returns 0 and the loop ends.
        while (::poll(&p, 1, 10000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~BareXvfb() {
        // Without the check a failed start would call kill with -1, which signals every process
        // the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    BareXvfb(const BareXvfb&) = delete;
    BareXvfb& operator=(const BareXvfb&) = delete;
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace captest
