#pragma once
// The pictures of one viewer session not yet taken by the GUI, shared by the session's video path
// (which adds what each picture changed) and the GUI (which takes it all out when it draws,
// leaving the slot empty).
#include <memory>
#include <mutex>
#include <optional>

#include "core/record/picture_update.hpp"

namespace core {

class PictureSlot {
public:
    struct Put {
        bool wake = false;        // the slot held no change before and now holds one: the GUI is due
        bool overflowed = false;  // the changes grew past a whole picture and were dropped: send one
    };
    // Adds an update to what the slot holds: a whole picture or another size replaces it, a partial
    // one goes on top of it; the pictures it stands for add up.
    Put put(record::PictureUpdate update);
    // Takes the content out, leaving the slot empty.
    std::optional<record::PictureUpdate> take();
    bool empty() const;

private:
    mutable std::mutex m_;
    std::optional<record::PictureUpdate> value_;
};

inline PictureSlot::Put PictureSlot::put(record::PictureUpdate update) {
    std::lock_guard lock(m_);
    if (!value_) {
        const bool changes = !update.patches.empty();
        value_.emplace(std::move(update));
        return {changes, false};
    }
    record::PictureUpdate& have = *value_;
    const bool had_changes = !have.patches.empty();
    const std::uint64_t pictures = have.pictures + update.pictures;
    bool overflowed = false;
    if (update.whole() || update.width != have.width || update.height != have.height) {
        have = std::move(update);
    } else {
        for (auto& p : update.patches) have.patches.push_back(std::move(p));
        // Past a whole picture's worth, one whole picture costs less than the pile.
        if (have.patch_bytes() > std::uint64_t{have.width} * have.height * 4) {
            have.patches.clear();
            overflowed = true;
        }
    }
    have.pictures = pictures;
    return {!had_changes && !have.patches.empty(), overflowed};
}

inline std::optional<record::PictureUpdate> PictureSlot::take() {
    std::lock_guard lock(m_);
    std::optional<record::PictureUpdate> out = std::move(value_);
    value_.reset();
    return out;
}

inline bool PictureSlot::empty() const {
    std::lock_guard lock(m_);
    return !value_.has_value();
}

using FrameSlot = std::shared_ptr<PictureSlot>;

// An empty slot.
inline FrameSlot make_frame_slot() { return std::make_shared<PictureSlot>(); }

}  // namespace core
