/*
 * Draws ImGui frames with OpenGL and puts them on an X11 window, redrawing only damaged boxes when
 * the back buffer's old content can be relied on. FramePainter::draw() chooses between whole,
 * boxes and nothing and leaves its choice in drawn_, boxes_ and drawn_size_; present() acts on
 * those, so it must follow the draw() it shows. lost_ carries the need for a whole frame from one
 * call to the next until a present() clears it. window_pixels() stands apart and reads the window
 * back through Xlib.
 */
#include "app/toolkit/frame_painter.hpp"

#include <cstring>
#include <string_view>

#include <imgui_impl_opengl3.h>

#include "app/toolkit/textures.hpp"

// The X11 and GLX headers last: their macros (Status, None, Bool ...) would spoil ours.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glx.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

#ifndef GLX_BACK_BUFFER_AGE_EXT
#define GLX_BACK_BUFFER_AGE_EXT 0x20F4
#endif

namespace app::toolkit {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

// Matches whole space-separated words only. Looking for "GLX_EXT_buffer_age" in
// "GLX_EXT_buffer_age2 GLX_EXT_buffer_age", the hit at 0 ends at 18, where a '2' stands, and is
// passed over; the hit at 20 ends at 38, the list's end, and counts.
bool has_extension(std::string_view list, std::string_view name) {
    for (std::size_t at = 0; (at = list.find(name, at)) != std::string_view::npos; at += name.size()) {
        const bool starts = at == 0 || list[at - 1] == ' ';
        const std::size_t end = at + name.size();
        if (starts && (end == list.size() || list[end] == ' ')) return true;
    }
    return false;
}

class GlxPresenter final : public Presenter {
public:
    GlxPresenter(GLFWwindow* window, bool detect) : window_(window) {
        dpy_ = glfwGetX11Display();
        drawable_ = glfwGetGLXWindow(window);
        // Leaving here keeps keeps_ at Nothing, which makes draw() and present() treat every frame
        // as whole.
        if (!detect || dpy_ == nullptr || drawable_ == 0) return;
        const char* list = glXQueryExtensionsString(dpy_, DefaultScreen(dpy_));
        const std::string_view ext = list == nullptr ? std::string_view() : std::string_view(list);
        if (has_extension(ext, "GLX_EXT_buffer_age")) {
            keeps_ = Keeps::ByAge;
        } else if (has_extension(ext, "GLX_MESA_copy_sub_buffer")) {
            // glXGetProcAddress may return a non-null pointer even for a function the driver does
            // not support, so the extension list is asked first and the pointer checked as well.
            copy_ = reinterpret_cast<CopySubBuffer>(
                glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
            if (copy_ != nullptr) keeps_ = Keeps::Copies;
        }
    }

    Keeps keeps() const override { return keeps_; }
    int back_buffer_age() override {
        // Starts at 0, the value for an unknown age, in case the query writes nothing.
        unsigned int age = 0;
        glXQueryDrawable(dpy_, drawable_, GLX_BACK_BUFFER_AGE_EXT, &age);
        return static_cast<int>(age);
    }
    void swap() override { glfwSwapBuffers(window_); }
    PixelBox framebuffer() override {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        return {0, 0, w, h};
    }
    // Valid only when keeps() is Copies, since copy_ is null otherwise. With fb_height 100, a box
    // at y 10 and 20 high has its bottom at 30 and is copied from GLX row 70.
    void copy(std::span<const PixelBox> boxes, int fb_height) override {
        // GLX counts rows from the bottom.
        for (const PixelBox& b : boxes) copy_(dpy_, drawable_, b.x, fb_height - b.bottom(), b.width, b.height);
    }

private:
    GLFWwindow* window_;
    Display* dpy_ = nullptr;
    GLXDrawable drawable_ = 0;
    Keeps keeps_ = Keeps::Nothing;
    CopySubBuffer copy_ = nullptr;
};

}  // namespace

std::unique_ptr<Presenter> window_presenter(GLFWwindow* window) { return std::make_unique<GlxPresenter>(window, true); }

std::unique_ptr<Presenter> swapping_presenter(GLFWwindow* window) {
    return std::make_unique<GlxPresenter>(window, false);
}

DrawnFrame FramePainter::draw(ImDrawData* data, int fb_width, int fb_height, const std::array<float, 4>& clear,
                              std::span<const TextureDamage> textures) {
    const Presenter::Keeps keeps = presenter_->keeps();
    drawn_size_ = PixelBox{0, 0, fb_width, fb_height};
    if (keeps == Presenter::Keeps::Copies && !presented_size_.empty() && presented_size_ != drawn_size_) {
        // A back buffer not swapped since keeps its old size: one swap (of what the window shows
        // already) lets the GL stack take the new one before this frame is drawn whole.
        presenter_->swap();
        // The swap leaves the back buffer's content undefined, so comparing with the last frame
        // would be of no use.
        lost_ = true;
    }
    FrameDamage damage;
    // Damage is worked out only where the framebuffer is as wide as ImGui's display, one unit to a
    // pixel; on a scaled display the frame does not get boxes.
    if (!lost_ && keeps != Presenter::Keeps::Nothing && fb_width == static_cast<int>(data->DisplaySize.x) &&
        fb_height == framebuffer_height(*data))
        damage = frame_damage(last_, *data, clear, textures);
    // The back buffer may be more than one swap old: at age 2 it also lacks what the previous
    // frame changed, so the history supplies the boxes to draw. When it has no answer for that
    // age, the frame is drawn whole.
    if (damage.kind == FrameDamage::Kind::Boxes && keeps == Presenter::Keeps::ByAge) {
        auto boxes = history_.for_age(presenter_->back_buffer_age(), damage.boxes);
        if (boxes) damage.boxes = std::move(*boxes);
        else damage.kind = FrameDamage::Kind::Whole;
    }
    // Kept before the boxes' clipping changes the commands.
    last_.keep(*data, clear);
    boxes_.clear();
    switch (damage.kind) {
    case FrameDamage::Kind::Whole:
        draw_whole(data, fb_width, fb_height, clear);
        boxes_.push_back(PixelBox{0, 0, fb_width, fb_height});
        drawn_ = DrawnFrame::Whole;
        break;
    case FrameDamage::Kind::Boxes:
        draw_boxes(data, fb_width, fb_height, clear, damage.boxes);
        // Moved only after drawing; present() copies these boxes or records them in the history.
        boxes_ = std::move(damage.boxes);
        drawn_ = DrawnFrame::Boxes;
        break;
    case FrameDamage::Kind::Nothing:
        drawn_ = DrawnFrame::Nothing;
        break;
    }
    return drawn_;
}

void FramePainter::present() {
    // Without a swap the buffer ages do not advance, so the history must not gain an entry either.
    if (drawn_ == DrawnFrame::Nothing) return;
    if (presenter_->keeps() == Presenter::Keeps::Copies) {
        // The GL stack learns the window's size again only at a swap: a whole frame is swapped,
        // as every frame was, so that the boxes copied later lie within the buffer it has.
        if (drawn_ == DrawnFrame::Whole) {
            presenter_->swap();
        } else if (presenter_->framebuffer() == drawn_size_) {
            presenter_->copy(boxes_, drawn_size_.height);
        } else {
            // Resized meanwhile: the copy could reach past the back buffer. A swap shows the
            // frame, and the next one is drawn whole at the new size.
            presenter_->swap();
            // Set again here, and the early return keeps it from being cleared below.
            lost_ = true;
            presented_size_ = drawn_size_;
            return;
        }
    } else {
        presenter_->swap();
        // The history takes one entry per swap, to stay in step with the buffer ages. For a
        // partial frame it gets the boxes actually drawn, after for_age() replaced them, not just
        // the frame's own damage.
        if (drawn_ == DrawnFrame::Whole) history_.swapped(std::nullopt);
        else history_.swapped(boxes_);
    }
    lost_ = false;
    presented_size_ = drawn_size_;
}

void FramePainter::draw_whole(ImDrawData* data, int fb_width, int fb_height, const std::array<float, 4>& clear) {
    gl::clear(fb_width, fb_height, clear);
    ImGui_ImplOpenGL3_RenderDrawData(data);
}

// Renders the frame once per box, narrowing each command's clip rectangle to the box in place and
// restoring them all at the end. A command that reaches two boxes is drawn twice, each time
// clipped to one of them.
void FramePainter::draw_boxes(ImDrawData* data, int fb_width, int fb_height, const std::array<float, 4>& clear,
                              const std::vector<PixelBox>& boxes) {
    // The original clips, indexed by list and command. Each box is intersected with these;
    // starting from the clips left by the previous box would lose whatever lies outside it.
    std::vector<std::vector<ImVec4>> clips(static_cast<std::size_t>(data->CmdListsCount));
    for (int n = 0; n < data->CmdListsCount; ++n)
        for (const ImDrawCmd& c : data->CmdLists[n]->CmdBuffer) clips[static_cast<std::size_t>(n)].push_back(c.ClipRect);
    std::vector<ImDrawList*> lists;
    // A scissored clear costs the software rasteriser as much as a drawn quad: none under an
    // opaque picture, which hides what was there.
    const std::vector<PixelBox> opaque = opaque_boxes(*data, opaque_marker_);
    for (const PixelBox& box : boxes) {
        // Scissor rectangles count from the bottom, so the box is flipped before it meets the
        // backend's scissor.
        const PixelBox gl_box{box.x, fb_height - box.bottom(), box.width, box.height};
        lists.clear();
        for (int n = 0; n < data->CmdListsCount; ++n) {
            ImDrawList& list = *data->CmdLists[n];
            bool drawn = false;
            for (int i = 0; i < list.CmdBuffer.Size; ++i) {
                ImDrawCmd& cmd = list.CmdBuffer[i];
                // Callbacks draw no triangles of their own to clip. They still run when their list
                // is rendered, but a list holding nothing else for this box is left out.
                if (cmd.UserCallback != nullptr) continue;
                const auto scissor = backend_scissor(clips[static_cast<std::size_t>(n)][static_cast<std::size_t>(i)], *data);
                const PixelBox inside = scissor ? intersect(*scissor, gl_box) : PixelBox{};
                // An empty clip rectangle makes the backend skip the command.
                cmd.ClipRect = inside.empty() ? ImVec4(0, 0, 0, 0) : clip_for_scissor(inside, *data);
                drawn = drawn || !inside.empty();
            }
            // The backend uploads a list's vertices before looking at its clips, so leaving out
            // untouched lists saves that work.
            if (drawn) lists.push_back(&list);
        }
        glEnable(GL_SCISSOR_TEST);
        // These pieces are in top-left coordinates like box, hence the second flip.
        for (const PixelBox& bare : uncovered(box, opaque)) {
            glScissor(bare.x, fb_height - bare.bottom(), bare.width, bare.height);
            gl::clear(fb_width, fb_height, clear);
        }
        glScissor(gl_box.x, gl_box.y, gl_box.width, gl_box.height);
        // A shallow copy: it points at the same lists, so the narrowed clips take effect, while
        // the caller's list array and count stay as they were.
        ImDrawData part = *data;
        part.CmdLists = lists.data();
        part.CmdListsCount = static_cast<int>(lists.size());
        ImGui_ImplOpenGL3_RenderDrawData(&part);
    }
    // Left on, the scissor would confine the next whole frame's clear to a box.
    glDisable(GL_SCISSOR_TEST);
    for (int n = 0; n < data->CmdListsCount; ++n) {
        ImDrawList& list = *data->CmdLists[n];
        for (int i = 0; i < list.CmdBuffer.Size; ++i)
            list.CmdBuffer[i].ClipRect = clips[static_cast<std::size_t>(n)][static_cast<std::size_t>(i)];
    }
}

// Reads the window of the current GL context; with no context, X window or image, the result is
// returned without pixels.
Screenshot window_pixels() {
    Screenshot s;
    GLFWwindow* window = glfwGetCurrentContext();
    if (window == nullptr) return s;
    Display* dpy = glfwGetX11Display();
    const Window w = glfwGetX11Window(window);
    if (dpy == nullptr || w == 0) return s;
    // Waits until the server has handled the requests already sent on this connection, so the
    // image is read after them.
    XSync(dpy, False);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, w, &attrs) == 0 || attrs.width <= 0 || attrs.height <= 0) return s;
    XImage* img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return s;
    s.width = attrs.width;
    s.height = attrs.height;
    s.rgba.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 4);
    // Counts the zero bits below a channel's mask: 0xFF0000 gives 16. The test for 0 keeps an
    // empty mask from looping forever.
    auto shift = [](unsigned long mask) {
        int n = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++n;
        }
        return n;
    };
    const int rs = shift(img->red_mask), gs = shift(img->green_mask), bs = shift(img->blue_mask);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const unsigned long px = XGetPixel(img, x, y);
            std::uint8_t* out = &s.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) + x) * 4];
            // The cast keeps the low 8 bits: pixel 0x336699 shifted by 16 gives 0x33. This relies
            // on channels 8 bits wide.
            out[0] = static_cast<std::uint8_t>(px >> rs);
            out[1] = static_cast<std::uint8_t>(px >> gs);
            out[2] = static_cast<std::uint8_t>(px >> bs);
            out[3] = 255;
        }
    // XGetImage hands the image to the caller, who must free it.
    XDestroyImage(img);
    return s;
}

}  // namespace app::toolkit
