#pragma once
// Draws and presents each frame of the native window: whole, or, when only textures changed what
// it shows, only the boxes they reach (the widgets over them drawn clipped to the boxes), and then
// presents only those boxes where the GL stack keeps the back buffer between frames. Elsewhere,
// and whenever anything else changed, every frame is drawn and swapped whole, as before.
//
// GUI thread only, with the window's context current.
#include <array>
#include <memory>
#include <span>
#include <vector>

#include <imgui.h>

#include "app/toolkit/native.hpp"
#include "app/toolkit/partial_draw.hpp"

struct GLFWwindow;

namespace app::toolkit {

// How the window's back buffer is presented, and whether it keeps its content.
class Presenter {
public:
    enum class Keeps : std::uint8_t {
        Nothing,  // undefined after a swap: every frame whole
        ByAge,    // the buffer's age says how many swaps old it is (GLX_EXT_buffer_age)
        Copies,   // whole frames swapped, boxes copied to the window (GLX_MESA_copy_sub_buffer)
    };
    virtual ~Presenter() = default;
    virtual Keeps keeps() const = 0;
    // For ByAge: swaps since the back buffer was presented (1: the last frame); 0 unknown.
    virtual int back_buffer_age() = 0;
    virtual void swap() = 0;
    // For Copies: the boxes of the back buffer to the window (framebuffer pixels, top-left origin).
    virtual void copy(std::span<const PixelBox> boxes, int fb_height) = 0;
    // The window's framebuffer size as the window system has it now.
    virtual PixelBox framebuffer() = 0;
};

// The window's own: buffer age where the GL stack has it, else copying sub-buffers, else swaps.
std::unique_ptr<Presenter> window_presenter(GLFWwindow* window);
// One that keeps nothing (a driver without either extension).
std::unique_ptr<Presenter> swapping_presenter(GLFWwindow* window);

class FramePainter {
public:
    // `opaque_marker`: the callback command before each picture drawn without blending; a box
    // is not cleared where such a picture covers it.
    FramePainter(std::unique_ptr<Presenter> presenter, ImDrawCallback opaque_marker)
        : presenter_(std::move(presenter)), opaque_marker_(opaque_marker) {}

    // Draws the frame into the back buffer: whole, its damaged boxes, or nothing when it shows
    // what the window already shows.
    DrawnFrame draw(ImDrawData* data, int fb_width, int fb_height, const std::array<float, 4>& clear,
                    std::span<const TextureDamage> textures);
    // Shows what draw() drew.
    void present();
    // The window's content was lost (exposed, resized): the next frame is drawn and shown whole.
    void exposed() { lost_ = true; }

private:
    void draw_whole(ImDrawData* data, int fb_width, int fb_height, const std::array<float, 4>& clear);
    void draw_boxes(ImDrawData* data, int fb_width, int fb_height, const std::array<float, 4>& clear,
                    const std::vector<PixelBox>& boxes);

    std::unique_ptr<Presenter> presenter_;
    ImDrawCallback opaque_marker_;
    DrawRecord last_;
    DamageHistory history_;
    bool lost_ = true;
    DrawnFrame drawn_ = DrawnFrame::Whole;
    std::vector<PixelBox> boxes_;
    PixelBox drawn_size_;      // the framebuffer the frame was drawn for
    PixelBox presented_size_;  // the one last presented; empty before the first
};

}  // namespace app::toolkit
