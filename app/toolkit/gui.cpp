/*
 * Passes ownership of GPU textures between Texture objects. A non-null gui_ marks the owner:
 * make_texture() sets it, moves hand it over and leave null behind, and reset() gives the handle
 * back through free_texture(), so each handle is freed once.
 */
#include "app/toolkit/gui.hpp"

#include <utility>

namespace app::toolkit {

Texture::Texture(Texture&& other) noexcept
    : gui_(std::exchange(other.gui_, nullptr)),
      handle_(std::exchange(other.handle_, 0)),
      id_(std::exchange(other.id_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)),
      name_(std::move(other.name_)) {}

Texture& Texture::operator=(Texture&& other) noexcept {
    // Without this test a self-move would free the texture and empty the object.
    if (this != &other) {
        // Frees the texture held so far, before its handle is overwritten.
        reset();
        gui_ = std::exchange(other.gui_, nullptr);
        handle_ = std::exchange(other.handle_, 0);
        id_ = std::exchange(other.id_, nullptr);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        name_ = std::move(other.name_);
    }
    return *this;
}

Texture::~Texture() { reset(); }

void Texture::reset() {
    if (gui_ != nullptr) gui_->free_texture(handle_);
    gui_ = nullptr;
    handle_ = 0;
    id_ = nullptr;
    width_ = height_ = 0;
    name_.clear();
}

Texture Gui::make_texture(std::uint64_t handle, ImTextureID id, int width, int height, std::string name) {
    Texture t;
    t.gui_ = this;
    t.handle_ = handle;
    t.id_ = id;
    t.width_ = width;
    t.height_ = height;
    t.name_ = std::move(name);
    return t;
}

}  // namespace app::toolkit
