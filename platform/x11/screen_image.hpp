#pragma once
// Reading pixels of the root window: through a shared-memory image (XShm) or a plain XGetImage.
// Both deliver the server's 32-bit true-colour layout, which on a little-endian server is
// blue, green, red, padding per pixel; other layouts are refused when the grabber opens or grabs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.hpp"

struct _XDisplay;
struct _XImage;

namespace platform::x11 {

struct PixelView {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;  // bytes per row
    int w = 0;
    int h = 0;
};

// A w x h shared-memory image attached to the server; each grab refills it from the root window.
class ShmGrabber {
public:
    static base::Result<std::unique_ptr<ShmGrabber>> open(_XDisplay* d, int w, int h);
    ShmGrabber(const ShmGrabber&) = delete;
    ShmGrabber& operator=(const ShmGrabber&) = delete;
    ~ShmGrabber();

    // The rectangle at (x, y) of the root window, of the grabber's size. The view stays valid
    // until the next grab.
    base::Result<PixelView> grab(int x, int y);

private:
    struct Impl;
    explicit ShmGrabber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Plain XGetImage: one round trip that copies the pixels through the socket.
class PlainGrabber {
public:
    explicit PlainGrabber(_XDisplay* d) : d_(d) {}
    PlainGrabber(const PlainGrabber&) = delete;
    PlainGrabber& operator=(const PlainGrabber&) = delete;
    ~PlainGrabber();

    // The view stays valid until the next grab.
    base::Result<PixelView> grab(int x, int y, int w, int h);

private:
    _XDisplay* d_;
    _XImage* last_ = nullptr;
};

}  // namespace platform::x11
