/*
 * Works out which pixels of an ImGui frame differ from the frame before, so that only those need
 * painting. DrawRecord copies one frame's draw data, and frame_damage compares the next frame with
 * it: if geometry, commands and clear colour are identical, changed textures are all that can
 * alter the picture, and their texel rectangles are mapped to window pixels. DamageHistory then
 * adds the damage of earlier frames that an older back buffer has missed. Separate helpers find
 * the pixels that opaque pictures cover and cut them out of a box. Boxes count from the top left,
 * except scissor boxes, which follow OpenGL and count from the bottom left.
 */
#include "app/toolkit/partial_draw.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace app::toolkit {
namespace {

// Compares bits, not values: 0.0 and -0.0 count as different, which costs a repaint at worst. The
// empty test keeps memcmp away from a null data pointer.
template <class T>
bool same_bytes(const std::vector<T>& a, const ImVector<T>& b) {
    return a.size() == static_cast<std::size_t>(b.Size) &&
           (a.empty() || std::memcmp(a.data(), b.Data, a.size() * sizeof(T)) == 0);
}

bool whole_number(float v) { return std::fabs(v - std::round(v)) < 1e-4f; }

// Where a command's triangles sample a texture: one axis-aligned rectangle whose texture
// coordinates run linearly across it (every image and picture quad), in window points.
struct Mapping {
    // In a mirrored image the coordinate at pos_min is the larger one, so differences of the two
    // are signed.
    ImVec2 pos_min, pos_max;
    ImVec2 uv_at_min, uv_at_max;  // the coordinates at pos_min and pos_max
};

// Takes the extreme positions with their texture coordinates as a candidate map, then checks each
// vertex against it. Returns nullopt for an empty command, indices out of range, a flat shape, a
// constant texture coordinate, or several glyphs that share no single map.
std::optional<Mapping> mapping_of(const ImDrawList& list, const ImDrawCmd& cmd) {
    if (cmd.ElemCount == 0) return std::nullopt;
    const unsigned end = cmd.IdxOffset + cmd.ElemCount;
    if (end > static_cast<unsigned>(list.IdxBuffer.Size)) return std::nullopt;
    Mapping m{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX), {}, {}};
    auto vertex = [&](unsigned i) -> const ImDrawVert* {
        // An index counts from the command's own VtxOffset, so the offset must be added before the
        // range check.
        const unsigned v = cmd.VtxOffset + list.IdxBuffer[static_cast<int>(i)];
        return v < static_cast<unsigned>(list.VtxBuffer.Size) ? &list.VtxBuffer[static_cast<int>(v)] : nullptr;
    };
    for (unsigned i = cmd.IdxOffset; i < end; ++i) {
        const ImDrawVert* v = vertex(i);
        if (!v) return std::nullopt;
        if (v->pos.x < m.pos_min.x) m.pos_min.x = v->pos.x, m.uv_at_min.x = v->uv.x;
        if (v->pos.y < m.pos_min.y) m.pos_min.y = v->pos.y, m.uv_at_min.y = v->uv.y;
        if (v->pos.x > m.pos_max.x) m.pos_max.x = v->pos.x, m.uv_at_max.x = v->uv.x;
        if (v->pos.y > m.pos_max.y) m.pos_max.y = v->pos.y, m.uv_at_max.y = v->uv.y;
    }
    const float w = m.pos_max.x - m.pos_min.x, h = m.pos_max.y - m.pos_min.y;
    const float du = m.uv_at_max.x - m.uv_at_min.x, dv = m.uv_at_max.y - m.uv_at_min.y;
    // Rules out the zero divisors used below and in reach(). The negated comparisons also reject
    // NaN sizes.
    if (!(w > 0) || !(h > 0) || du == 0 || dv == 0) return std::nullopt;
    // Every corner must lie on that one linear map; anything else (rotated, sheared) is not ours.
    for (unsigned i = cmd.IdxOffset; i < end; ++i) {
        // Needs no null check, because the first pass has already resolved these same indices.
        const ImDrawVert* v = vertex(i);
        const float u = m.uv_at_min.x + (v->pos.x - m.pos_min.x) / w * du;
        const float t = m.uv_at_min.y + (v->pos.y - m.pos_min.y) / h * dv;
        // The tolerance is 1e-4 in texture coordinates and grows with the span once that exceeds
        // 1, as in a repeated texture.
        if (std::fabs(u - v->uv.x) > 1e-4f * std::max(1.0f, std::fabs(du)) ||
            std::fabs(t - v->uv.y) > 1e-4f * std::max(1.0f, std::fabs(dv)))
            return std::nullopt;
    }
    return m;
}

// The window pixels a texel rectangle reaches through the mapping: one texel more on each side
// (linear filtering reads the neighbours), rounded out, and one pixel more against rounding.
PixelBox reach(const Mapping& m, const TexelRect& r, int tex_w, int tex_h, const ImDrawData& data) {
    // Inverts the mapping: texel to texture coordinate to window position. With a 100-texel
    // texture drawn from x = 0 to 200, texel 9 lands at 18.
    auto to_x = [&](float texel) {
        const float u = texel / static_cast<float>(tex_w);
        return m.pos_min.x + (u - m.uv_at_min.x) / (m.uv_at_max.x - m.uv_at_min.x) * (m.pos_max.x - m.pos_min.x);
    };
    auto to_y = [&](float texel) {
        const float v = texel / static_cast<float>(tex_h);
        return m.pos_min.y + (v - m.uv_at_min.y) / (m.uv_at_max.y - m.uv_at_min.y) * (m.pos_max.y - m.pos_min.y);
    };
    const float x0 = to_x(static_cast<float>(r.x - 1)), x1 = to_x(static_cast<float>(r.x + r.width + 1));
    const float y0 = to_y(static_cast<float>(r.y - 1)), y1 = to_y(static_cast<float>(r.y + r.height + 1));
    // The min and max put the edges in order for mirrored images, and the clamp keeps the result
    // to the quad. No framebuffer scale is applied, so this holds only at scale 1, which
    // frame_damage checks first.
    const float left = std::max(std::min(x0, x1), m.pos_min.x) - data.DisplayPos.x;
    const float right = std::min(std::max(x0, x1), m.pos_max.x) - data.DisplayPos.x;
    const float top = std::max(std::min(y0, y1), m.pos_min.y) - data.DisplayPos.y;
    const float bottom = std::min(std::max(y0, y1), m.pos_max.y) - data.DisplayPos.y;
    // Continuing the example, a change at texel 10, 5 wide, spans texels 9 to 16, so points 18 to
    // 32, and gives pixels 17 to 33. The extra pixel may pass the quad's edge; the caller
    // intersects with the clip.
    const int l = static_cast<int>(std::floor(left)) - 1, t = static_cast<int>(std::floor(top)) - 1;
    const int rr = static_cast<int>(std::ceil(right)) + 1, b = static_cast<int>(std::ceil(bottom)) + 1;
    return {l, t, rr - l, b - t};
}

// A scissor box (bottom-left origin) as a box of the framebuffer (top-left origin), and back.
PixelBox flip(const PixelBox& b, int fb_height) { return {b.x, fb_height - b.y - b.height, b.width, b.height}; }

// Keeps the list free of boxes that lie wholly inside another one. Boxes that overlap only in part
// both stay.
void add_box(std::vector<PixelBox>& boxes, const PixelBox& b) {
    if (b.empty()) return;
    for (const auto& have : boxes)
        if (intersect(have, b) == b) return;
    std::erase_if(boxes, [&](const PixelBox& have) { return intersect(have, b) == have; });
    boxes.push_back(b);
}

// Widened to 64 bits before multiplying, so a large box cannot overflow int.
std::int64_t area(const PixelBox& b) { return b.empty() ? 0 : std::int64_t{b.width} * b.height; }

// Greedily joins the pair whose bounding box adds the fewest extra pixels until at most `most`
// boxes remain; a limit of 0 acts as 1. Coverage only grows, so no damaged pixel is lost.
void merge_down_to(std::vector<PixelBox>& boxes, std::size_t most) {
    while (boxes.size() > std::max<std::size_t>(most, 1)) {
        std::size_t a = 0, b = 1;
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < boxes.size(); ++i)
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                // Two 10x10 boxes side by side waste 200 - 100 - 100 = 0; with 80 pixels between
                // them they waste 1000 - 200 = 800. Overlapping boxes can give a negative value
                // and so go first.
                const std::int64_t waste = area(bounding(boxes[i], boxes[j])) - area(boxes[i]) - area(boxes[j]);
                if (waste < least) {
                    least = waste;
                    a = i;
                    b = j;
                }
            }
        const PixelBox merged = bounding(boxes[a], boxes[b]);
        // b is greater than a, so erasing b first leaves index a valid.
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(a));
        // The merged box may swallow others too, so each round shortens the list by at least one
        // and the loop ends.
        add_box(boxes, merged);
    }
}

}  // namespace

// Boxes that merely touch share no pixel and give the default box.
PixelBox intersect(const PixelBox& a, const PixelBox& b) {
    const int x = std::max(a.x, b.x), y = std::max(a.y, b.y);
    const int r = std::min(a.right(), b.right()), btm = std::min(a.bottom(), b.bottom());
    if (r <= x || btm <= y) return {};
    return {x, y, r - x, btm - y};
}

PixelBox bounding(const PixelBox& a, const PixelBox& b) {
    // An empty box must not count, or its position would stretch the result.
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.right(), b.right()) - x, std::max(a.bottom(), b.bottom()) - y};
}

// Truncates as ImGui's OpenGL backend does; rounding differently would shift each flipped box by a
// row.
int framebuffer_height(const ImDrawData& data) {
    return static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
}

// Repeats the arithmetic of ImGui's OpenGL backend, including truncation of the size rather than
// of the far edge. In a framebuffer 600 high at scale 1, clip (10, 20, 110, 70) becomes x 10, y
// 530, 100 by 50. Nullopt means that nothing is drawn; the box is not limited to the framebuffer.
std::optional<PixelBox> backend_scissor(const ImVec4& clip, const ImDrawData& data) {
    const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
    const ImVec2 lo((clip.x - off.x) * scale.x, (clip.y - off.y) * scale.y);
    const ImVec2 hi((clip.z - off.x) * scale.x, (clip.w - off.y) * scale.y);
    if (hi.x <= lo.x || hi.y <= lo.y) return std::nullopt;
    const int fb_h = framebuffer_height(data);
    return PixelBox{static_cast<int>(lo.x), static_cast<int>(static_cast<float>(fb_h) - hi.y),
                    static_cast<int>(hi.x - lo.x), static_cast<int>(hi.y - lo.y)};
}

ImVec4 clip_for_scissor(const PixelBox& gl_box, const ImDrawData& data) {
    // Only for a scale of 1 and a whole-pixel display position (frame_damage checks both).
    const float fb_h = static_cast<float>(framebuffer_height(data));
    // Undoes backend_scissor: the box 10, 530, 100 by 50 at height 600 has its top at 600 - 580 =
    // 20 and gives back (10, 20, 110, 70).
    const ImVec2 off = data.DisplayPos;
    const float top = fb_h - static_cast<float>(gl_box.y + gl_box.height);
    return ImVec4(static_cast<float>(gl_box.x) + off.x, top + off.y, static_cast<float>(gl_box.right()) + off.x,
                  top + static_cast<float>(gl_box.height) + off.y);
}

// Finds each quad whose command directly follows a marker callback, the order in which
// add_opaque_image records them. A quad that cannot be mapped is left out, which only means less
// area is reported as covered.
std::vector<PixelBox> opaque_boxes(const ImDrawData& data, ImDrawCallback marker) {
    std::vector<PixelBox> out;
    const int fb_h = framebuffer_height(data);
    const ImVec2 off = data.DisplayPos, scale = data.FramebufferScale;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        for (int i = 0; i + 1 < list.CmdBuffer.Size; ++i) {
            if (list.CmdBuffer[i].UserCallback != marker) continue;
            const ImDrawCmd& cmd = list.CmdBuffer[i + 1];
            if (cmd.UserCallback != nullptr) continue;
            const auto m = mapping_of(list, cmd);
            const auto scissor = backend_scissor(cmd.ClipRect, data);
            if (!m || !scissor) continue;
            // Only pixels the quad covers whole: their centres are inside for sure.
            const int l = static_cast<int>(std::ceil((m->pos_min.x - off.x) * scale.x));
            const int t = static_cast<int>(std::ceil((m->pos_min.y - off.y) * scale.y));
            const int r = static_cast<int>(std::floor((m->pos_max.x - off.x) * scale.x));
            const int b = static_cast<int>(std::floor((m->pos_max.y - off.y) * scale.y));
            // Edges were rounded inward: a quad from 10.4 to 20.6 yields pixels 11 to 20. The
            // scissor is flipped first so that both boxes count from the top.
            const PixelBox inside = intersect(PixelBox{l, t, r - l, b - t}, flip(*scissor, fb_h));
            if (!inside.empty()) out.push_back(inside);
        }
    }
    return out;
}

// Subtracts the holes one at a time from the pieces still left. The pieces never overlap, and
// overlapping holes do no harm, since a later hole cuts only what remains.
std::vector<PixelBox> uncovered(const PixelBox& box, std::span<const PixelBox> holes) {
    std::vector<PixelBox> left;
    if (!box.empty()) left.push_back(box);
    for (const PixelBox& hole : holes) {
        std::vector<PixelBox> next;
        for (const PixelBox& b : left) {
            const PixelBox h = intersect(b, hole);
            if (h.empty()) {
                next.push_back(b);
                continue;
            }
            // Above, below, then left and right of the hole within b.
            const PixelBox parts[] = {{b.x, b.y, b.width, h.y - b.y},
                                      {b.x, h.bottom(), b.width, b.bottom() - h.bottom()},
                                      {b.x, h.y, h.x - b.x, h.height},
                                      {h.right(), h.y, b.right() - h.right(), h.height}};
            // Cutting a 4x5 hole at (2, 3) from a 10x10 box leaves areas 30, 20, 10 and 20, which
            // is 100 - 20. A hole at an edge makes some parts empty, and these are dropped.
            for (const PixelBox& p : parts)
                if (!p.empty()) next.push_back(p);
        }
        left = std::move(next);
    }
    return left;
}

// Copies the contents because ImGui reuses its draw buffers for the next frame. Textures are kept
// by id only, so changes to their texels must be reported separately.
void DrawRecord::keep(const ImDrawData& data, const std::array<float, 4>& clear) {
    kept_ = true;
    pos = data.DisplayPos;
    size = data.DisplaySize;
    scale = data.FramebufferScale;
    clear_ = clear;
    lists_.resize(static_cast<std::size_t>(data.CmdListsCount));
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& src = *data.CmdLists[n];
        List& l = lists_[static_cast<std::size_t>(n)];
        l.vertices.assign(src.VtxBuffer.Data, src.VtxBuffer.Data + src.VtxBuffer.Size);
        l.indices.assign(src.IdxBuffer.Data, src.IdxBuffer.Data + src.IdxBuffer.Size);
        l.commands.clear();
        for (const ImDrawCmd& c : src.CmdBuffer)
            l.commands.push_back({c.ClipRect, c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount, c.UserCallback,
                                  c.UserCallbackData});
    }
}

// False until keep() has run once. Any difference at all counts, even in something hidden, so true
// means the same drawing instructions in the same order.
bool DrawRecord::same(const ImDrawData& data, const std::array<float, 4>& clear) const {
    auto eq = [](ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; };
    if (!kept_ || !eq(pos, data.DisplayPos) || !eq(size, data.DisplaySize) || !eq(scale, data.FramebufferScale) ||
        clear_ != clear || lists_.size() != static_cast<std::size_t>(data.CmdListsCount))
        return false;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& now = *data.CmdLists[n];
        const List& l = lists_[static_cast<std::size_t>(n)];
        if (!same_bytes(l.vertices, now.VtxBuffer) || !same_bytes(l.indices, now.IdxBuffer) ||
            l.commands.size() != static_cast<std::size_t>(now.CmdBuffer.Size))
            return false;
        // Callback data is part of the comparison: opaque_picture receives its sampler there, and
        // another sampler can change pixels while the geometry stays equal.
        for (std::size_t i = 0; i < l.commands.size(); ++i) {
            const Command& a = l.commands[i];
            const ImDrawCmd& b = now.CmdBuffer[static_cast<int>(i)];
            if (a.clip.x != b.ClipRect.x || a.clip.y != b.ClipRect.y || a.clip.z != b.ClipRect.z ||
                a.clip.w != b.ClipRect.w || a.texture != b.TextureId || a.vtx_offset != b.VtxOffset ||
                a.idx_offset != b.IdxOffset || a.elems != b.ElemCount || a.callback != b.UserCallback ||
                a.callback_data != b.UserCallbackData)
                return false;
        }
    }
    return true;
}

// Falls back to Whole whenever the changed area cannot be bounded exactly. Otherwise it returns
// Nothing, or at most `most` boxes (at least one) counted from the top left.
FrameDamage frame_damage(const DrawRecord& last, const ImDrawData& data, const std::array<float, 4>& clear,
                         std::span<const TextureDamage> textures, std::size_t most) {
    const FrameDamage whole{FrameDamage::Kind::Whole, {}};
    if (!last.same(data, clear)) return whole;
    // Boxes are exact only in whole framebuffer pixels of the window's own points.
    if (data.FramebufferScale.x != 1 || data.FramebufferScale.y != 1 || !whole_number(data.DisplayPos.x) ||
        !whole_number(data.DisplayPos.y))
        return whole;
    const int fb_w = static_cast<int>(data.DisplaySize.x), fb_h = framebuffer_height(data);
    const PixelBox screen{0, 0, fb_w, fb_h};
    std::vector<PixelBox> boxes;
    for (const TextureDamage& t : textures) {
        // reach() divides by the texture's size.
        if (t.width <= 0 || t.height <= 0) return whole;
        for (int n = 0; n < data.CmdListsCount; ++n) {
            const ImDrawList& list = *data.CmdLists[n];
            for (const ImDrawCmd& cmd : list.CmdBuffer) {
                if (cmd.UserCallback != nullptr || cmd.TextureId != t.id) continue;
                // Tested before the mapping, so a command clipped away entirely cannot force a
                // whole repaint.
                const auto scissor = backend_scissor(cmd.ClipRect, data);
                if (!scissor) continue;  // drawn nowhere
                const auto m = mapping_of(list, cmd);
                // A changed texture drawn in some other shape, such as a font atlas under a line
                // of text, has no single rectangle to follow.
                if (!m) return whole;
                const PixelBox clip = intersect(flip(*scissor, fb_h), screen);
                if (t.whole) {
                    add_box(boxes, intersect(reach(*m, TexelRect{0, 0, t.width, t.height}, t.width, t.height, data), clip));
                    continue;
                }
                for (const TexelRect& r : t.rects) add_box(boxes, intersect(reach(*m, r, t.width, t.height, data), clip));
            }
        }
    }
    // Either no visible command uses a changed texture, or the changed texels fall outside what is
    // shown.
    if (boxes.empty()) return {FrameDamage::Kind::Nothing, {}};
    merge_down_to(boxes, most);
    return {FrameDamage::Kind::Boxes, std::move(boxes)};
}

// The newest entry sits at the front. Nullopt records a frame whose damage has no box list, and
// for_age then gives up on any buffer that missed it.
void DamageHistory::swapped(std::optional<std::vector<PixelBox>> damage) {
    recent_.push_front(std::move(damage));
    if (recent_.size() > kKept) recent_.pop_back();
}

// Call this before swapped() records the current frame; otherwise the current damage would take
// the place of an older frame's.
std::optional<std::vector<PixelBox>> DamageHistory::for_age(int age, const std::vector<PixelBox>& now) const {
    // Age 1: the back buffer holds the frame just presented; age n misses the n - 1 frames since.
    if (age < 1 || static_cast<std::size_t>(age - 1) > recent_.size()) return std::nullopt;
    std::vector<PixelBox> out = now;
    // Age 3 adds recent_[0] and recent_[1] to the current damage; age 1 adds nothing. The boxes
    // are not merged again, so the result can exceed the limit given to frame_damage.
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(age); ++i) {
        if (!recent_[i]) return std::nullopt;
        for (const auto& b : *recent_[i]) add_box(out, b);
    }
    return out;
}

}  // namespace app::toolkit
