#pragma once
// A private X server for the host's screen when there is no usable desktop display, and the
// check whether a display can be opened at all.
#include <string>

#include "base/error.hpp"

namespace tools::demo {

// True when an X connection to `display` (":N") can be opened.
bool display_usable(const std::string& display);

class Xvfb {
public:
    // Starts Xvfb with one screen of this size (24-bit) and waits until it accepts connections.
    static base::Result<Xvfb> start(int width, int height);

    Xvfb(Xvfb&& other) noexcept;
    Xvfb& operator=(Xvfb&& other) noexcept;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();  // stops the server

    const std::string& display() const { return display_; }

private:
    Xvfb(int pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    void stop();
    int pid_ = -1;
    std::string display_;
};

}  // namespace tools::demo
