#pragma once
// GL side of the named textures (GUI thread only, with the window's context current).
#include <cstdint>
#include <span>

#include "app/toolkit/gui.hpp"
#include "app/toolkit/native.hpp"

namespace app::toolkit::gl {

// A new RGBA8 texture with the pixels; 0 and the error when the driver refuses it.
base::Result<std::uint32_t> create_texture(int width, int height, std::span<const std::uint8_t> rgba,
                                           TextureFilter filter);
// Same size: sub-image update in place; another size: reallocates under the same name.
base::Status update_texture(std::uint32_t name, int old_width, int old_height, int width, int height,
                            std::span<const std::uint8_t> rgba);
// Same size: only `parts`, taken from `rgba` (the whole content), in place; another size:
// reallocated with all of it.
base::Status update_texture_parts(std::uint32_t name, int old_width, int old_height, int width, int height,
                                  std::span<const std::uint8_t> rgba, std::span<const TexelRect> parts);
void delete_texture(std::uint32_t name);
// The current framebuffer, rows top to bottom.
Screenshot read_pixels(int width, int height);
void clear(int width, int height, const std::array<float, 4>& straight_rgba);

}  // namespace app::toolkit::gl
