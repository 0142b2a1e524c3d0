/*
 * Reads rectangles of the root window, either through a memory segment shared with the server or
 * through XGetImage. ShmGrabber fixes size and pixel layout when it opens and refills one buffer
 * on each grab, while PlainGrabber gets a new image per call and checks its layout each time. Both
 * return a view that borrows their buffer, so a view must not outlive its grabber. ShmGrabber's
 * destructor still talks to the server, so the display has to be closed after it.
 */
#include "platform/x11/screen_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {
namespace {

base::Result<void> check_layout(const XImage* img) {
    // With these masks and the low byte first, pixel 0x00112233 lies in memory as the bytes 33 22
    // 11 00.
    if (img->bits_per_pixel != 32 || img->red_mask != 0xFF0000 || img->green_mask != 0xFF00 ||
        img->blue_mask != 0xFF || img->byte_order != LSBFirst)
        return base::fail("unsupported screen pixel format ({} bits per pixel)", img->bits_per_pixel);
    return base::ok();
}

PixelView view_of(const XImage* img) {
    return {reinterpret_cast<const std::uint8_t*>(img->data), static_cast<std::size_t>(img->bytes_per_line),
            img->width, img->height};
}

}  // namespace

struct ShmGrabber::Impl {
    _XDisplay* d = nullptr;
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    bool attached = false;

    ~Impl() {
        if (attached) {
            XShmDetach(d, &shm);
            XSync(d, False);
        }
        if (image) {
            image->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(image);
        }
        // Null means open stopped before shmat, and -1 is shmat's failure value; in neither case
        // is there a mapping to undo.
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    }
};

ShmGrabber::ShmGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShmGrabber::~ShmGrabber() = default;

base::Result<std::unique_ptr<ShmGrabber>> ShmGrabber::open(_XDisplay* d, int w, int h) {
    if (w <= 0 || h <= 0) return base::fail("empty capture area");
    if (!XShmQueryExtension(d)) return base::fail("the X server has no MIT-SHM extension");
    auto impl = std::make_unique<Impl>();
    impl->d = d;
    const int screen = DefaultScreen(d);
    impl->image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                  ZPixmap, nullptr, &impl->shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!impl->image) return base::fail("XShmCreateImage failed");
    if (auto st = check_layout(impl->image); !st) return std::unexpected(st.error());
    const std::size_t bytes = static_cast<std::size_t>(impl->image->bytes_per_line) * static_cast<std::size_t>(h);
    impl->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (impl->shm.shmid < 0) return base::fail("shmget failed: {}", std::strerror(errno));
    impl->shm.shmaddr = static_cast<char*>(shmat(impl->shm.shmid, nullptr, 0));
    if (impl->shm.shmaddr == reinterpret_cast<char*>(-1)) {
        // Saved because shmctl may overwrite errno before the message is built.
        const int e = errno;
        shmctl(impl->shm.shmid, IPC_RMID, nullptr);
        return base::fail("shmat failed: {}", std::strerror(e));
    }
    impl->image->data = impl->shm.shmaddr;
    impl->shm.readOnly = False;
    // Drops the count left by earlier requests, so that the check below sees only newer errors.
    // XShmAttach merely queues its request; a refusal comes back as a protocol error, which the
    // XSync waits for.
    take_error_count(d);
    const bool sent = XShmAttach(d, &impl->shm);
    XSync(d, False);
    // Marked for removal now, so the segment goes away with the last detach even after a crash.
    shmctl(impl->shm.shmid, IPC_RMID, nullptr);
    if (!sent || take_error_count(d) > 0) return base::fail("XShmAttach failed (is the X server remote?)");
    impl->attached = true;
    return std::unique_ptr<ShmGrabber>(new ShmGrabber(std::move(impl)));
}

base::Result<PixelView> ShmGrabber::grab(int x, int y) {
    if (connection_lost(impl_->d)) return base::fail("X connection lost");
    if (!XShmGetImage(impl_->d, DefaultRootWindow(impl_->d), impl_->image, x, y, AllPlanes))
        return base::fail("XShmGetImage failed");
    return view_of(impl_->image);
}

PlainGrabber::~PlainGrabber() {
    if (last_) XDestroyImage(last_);
}

base::Result<PixelView> PlainGrabber::grab(int x, int y, int w, int h) {
    // The old image goes first, so the previous view is dead even when this grab then fails.
    // Clearing the pointer keeps a later grab or the destructor from freeing it twice.
    if (last_) {
        XDestroyImage(last_);
        last_ = nullptr;
    }
    if (connection_lost(d_)) return base::fail("X connection lost");
    if (w <= 0 || h <= 0) return base::fail("empty capture area");
    last_ = XGetImage(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                      ZPixmap);
    if (!last_) return base::fail("XGetImage failed");
    // A refused image stays in last_ and is freed by the next grab or the destructor.
    if (auto st = check_layout(last_); !st) return std::unexpected(st.error());
    return view_of(last_);
}

}  // namespace platform::x11
