/*
 * Moves RGBA pixels between memory and OpenGL: textures are created, refilled whole or in parts,
 * and deleted, and the back buffer is cleared or read back. The uploads share one path: the byte
 * count is tested first, stale GL errors are drained, the texture is bound, the pixels go up, and
 * the error queue is read for the result. They leave the texture bound to GL_TEXTURE_2D, and the
 * pixel-store settings they change are context-wide state.
 */
#include "app/toolkit/textures.hpp"

#include <GL/gl.h>

#include <algorithm>

namespace app::toolkit::gl {

namespace {

// Reads until the queue is empty, since GL can hold several error flags, and reports the first one
// read. A leftover flag would be blamed on the next upload.
base::Status check(const char* what) {
    GLenum first = GL_NO_ERROR;
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError())
        if (first == GL_NO_ERROR) first = e;
    if (first != GL_NO_ERROR) return base::fail("{}: GL error 0x{:x}", what, static_cast<unsigned>(first));
    return base::ok();
}

// Exactly four bytes per pixel, so 2x3 needs 24. The sign test comes first, so a negative size
// never reaches the cast, and the product is formed in size_t rather than int.
bool sized(int width, int height, std::span<const std::uint8_t> rgba) {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

}  // namespace

base::Result<std::uint32_t> create_texture(int width, int height, std::span<const std::uint8_t> rgba,
                                           TextureFilter filter) {
    if (!sized(width, height, rgba)) return base::fail("{} bytes for a {}x{} texture", rgba.size(), width, height);
    (void)check("before");  // errors of earlier GL calls are not ours
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    const GLint f = filter == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR;
    // Only level 0 is uploaded, and GL's default minifying filter expects mipmaps, so without this
    // the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    if (auto st = check("creating a texture"); !st) {
        // The name exists even when the upload failed; the caller gets only the error, so it is
        // released here.
        glDeleteTextures(1, &name);
        return std::unexpected(st.error());
    }
    return static_cast<std::uint32_t>(name);
}

base::Status update_texture(std::uint32_t name, int old_width, int old_height, int width, int height,
                            std::span<const std::uint8_t> rgba) {
    if (!sized(width, height, rgba)) return base::fail("{} bytes for a {}x{} texture", rgba.size(), width, height);
    (void)check("before");
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (width == old_width && height == old_height)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return check("updating a texture");
}

base::Status update_texture_parts(std::uint32_t name, int old_width, int old_height, int width, int height,
                                  std::span<const std::uint8_t> rgba, std::span<const TexelRect> parts) {
    if (width != old_width || height != old_height) return update_texture(name, old_width, old_height, width, height, rgba);
    if (!sized(width, height, rgba)) return base::fail("{} bytes for a {}x{} texture", rgba.size(), width, height);
    (void)check("before");
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Each part straight out of the whole picture's rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
    // Each part is clipped to the texture: x = -2 with width 5 in a texture 4 wide gives x = 0, w
    // = 3. One wholly outside ends up with w or h of 0 and is skipped.
    for (const TexelRect& r : parts) {
        const int x = std::clamp(r.x, 0, width), y = std::clamp(r.y, 0, height);
        const int w = std::clamp(r.x + r.width, x, width) - x, h = std::clamp(r.y + r.height, y, height) - y;
        if (w == 0 || h == 0) continue;
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
        glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    // Back to GL's defaults, because the whole-picture uploads set only the alignment and would
    // otherwise read from shifted rows.
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return check("updating parts of a texture");
}

void delete_texture(std::uint32_t name) {
    const GLuint n = name;
    glDeleteTextures(1, &n);
}

Screenshot read_pixels(int width, int height) {
    Screenshot s;
    s.width = width;
    s.height = height;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> flipped(row * static_cast<std::size_t>(height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
    s.rgba.resize(flipped.size());
    // GL's rows run bottom to top.
    for (int y = 0; y < height; ++y)
        std::copy_n(flipped.data() + row * static_cast<std::size_t>(height - 1 - y), row,
                    s.rgba.data() + row * static_cast<std::size_t>(y));
    return s;
}

void clear(int width, int height, const std::array<float, 4>& c) {
    glViewport(0, 0, width, height);
    // Given unmultiplied; the framebuffer holds premultiplied colour.
    glClearColor(c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace app::toolkit::gl
