#pragma once
// Which part of a frame must be drawn again. A frame whose draw data is the same as the frame
// before, and which differs from it only by what some textures were given, changes only the
// pixels those textures' changed texels reach: that is its damage, in whole framebuffer pixels.
// Anything else (a widget that moved, a new size, the first frame) is drawn whole.
//
// No GL here: the frame painter (frame_painter.hpp) draws and presents what this works out.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

#include "app/toolkit/gui.hpp"

namespace app::toolkit {

// A rectangle of the framebuffer in pixels, origin top left.
struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const PixelBox&, const PixelBox&) = default;
};
PixelBox intersect(const PixelBox& a, const PixelBox& b);
PixelBox bounding(const PixelBox& a, const PixelBox& b);

// What one texture was given since the last frame: texel rectangles, or all of it.
struct TextureDamage {
    ImTextureID id = nullptr;
    int width = 0, height = 0;  // the texture's size now
    bool whole = false;
    std::vector<TexelRect> rects;
};

// The frame's damage: everything, some boxes, or nothing at all (the same frame again).
struct FrameDamage {
    enum class Kind : std::uint8_t { Whole, Boxes, Nothing };
    Kind kind = Kind::Whole;
    std::vector<PixelBox> boxes;
};

// The draw data of the frame drawn last, as far as it decides the pixels.
class DrawRecord {
public:
    void keep(const ImDrawData& data, const std::array<float, 4>& clear);
    bool same(const ImDrawData& data, const std::array<float, 4>& clear) const;
    void forget() { kept_ = false; }

private:
    struct Command {
        ImVec4 clip;
        ImTextureID texture;
        unsigned vtx_offset, idx_offset, elems;
        ImDrawCallback callback;
        void* callback_data;
    };
    struct List {
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
        std::vector<Command> commands;
    };
    bool kept_ = false;
    ImVec2 pos, size, scale;
    std::array<float, 4> clear_{};
    std::vector<List> lists_;
};

// The damage of `data` drawn after the frame `last` holds, with the textures' changes since.
// At most `most` boxes (neighbours merge into their bounding box past that).
FrameDamage frame_damage(const DrawRecord& last, const ImDrawData& data, const std::array<float, 4>& clear,
                         std::span<const TextureDamage> textures, std::size_t most = 8);

// The scissor box the OpenGL backend gives a command (x, y from the bottom, width, height), or
// none when it skips the command; `fb_height` as the backend works it out.
std::optional<PixelBox> backend_scissor(const ImVec4& clip, const ImDrawData& data);

// A clip rectangle for which the backend's scissor is exactly `gl_box` (bottom-left origin).
ImVec4 clip_for_scissor(const PixelBox& gl_box, const ImDrawData& data);

// The framebuffer's height in pixels as the backend works it out.
int framebuffer_height(const ImDrawData& data);

// The framebuffer pixels (top-left origin) that opaque pictures cover whole: each command that
// follows a callback command `marker` (drawn without blending), its quad's whole pixels within
// its clip. What was there before such a picture does not show through it.
std::vector<PixelBox> opaque_boxes(const ImDrawData& data, ImDrawCallback marker);

// `box` less every one of `holes`: the pixels of it none of them covers, as boxes.
std::vector<PixelBox> uncovered(const PixelBox& box, std::span<const PixelBox> holes);

// The damage of the last frames presented by swapping, newest first, for a back buffer that is
// `age` swaps old: what must be drawn so that it shows the new frame (none: draw it whole).
class DamageHistory {
public:
    // After a frame was swapped to the screen with this damage (none: drawn whole).
    void swapped(std::optional<std::vector<PixelBox>> damage);
    // This frame's boxes plus what the back buffer missed; none when it must be drawn whole.
    std::optional<std::vector<PixelBox>> for_age(int age, const std::vector<PixelBox>& now) const;
    void forget() { recent_.clear(); }

private:
    static constexpr std::size_t kKept = 3;
    std::deque<std::optional<std::vector<PixelBox>>> recent_;
};

}  // namespace app::toolkit
