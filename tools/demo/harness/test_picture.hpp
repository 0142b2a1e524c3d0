#pragma once
// A known picture on an X display: eight vertical colour bars over the whole screen, and, when
// moving, a white square that travels across them. Drawn in a full-screen override-redirect window
// by a thread of its own until the object is destroyed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace tools::demo {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// Left to right. Saturated, well apart after 4:2:0 subsampling and the codec's error.
inline constexpr std::array<Rgb, 8> kBarColours = {{{255, 255, 255},
                                                    {255, 255, 0},
                                                    {0, 255, 255},
                                                    {0, 255, 0},
                                                    {255, 0, 255},
                                                    {255, 0, 0},
                                                    {0, 0, 255},
                                                    {0, 0, 0}}};

// The colour of the bar under column x of a picture `width` wide.
Rgb bar_colour(int x, int width);

class TestPicture {
public:
    static base::Result<std::unique_ptr<TestPicture>> start(const std::string& display, bool moving);
    TestPicture(const TestPicture&) = delete;
    TestPicture& operator=(const TestPicture&) = delete;
    ~TestPicture();

    int width() const { return width_; }
    int height() const { return height_; }

    // Puts the picture above every window mapped since it started (a program's own window) and
    // draws it whole again; done by the drawing thread within one step of its loop.
    void raise() { raise_ = true; }

private:
    TestPicture() = default;
    void run();
    void* display_ = nullptr;  // Display*, owned by the drawing thread once it runs
    unsigned long window_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool moving_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> raise_{false};
    std::thread thread_;
};

}  // namespace tools::demo
