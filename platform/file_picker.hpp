#pragma once
// Stand-in for the system's open-file dialog: an interface, zenity behind it, and a fake for tests.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Shows the open-file dialog for several files (no title, every file shown) and blocks until it
    // closes; the chosen paths in the dialog's order, nothing when cancelled or on any failure.
    // Call it from a thread of its own, never the GUI thread.
    virtual std::vector<std::filesystem::path> pick_files() = 0;
};

// "zenity --file-selection --multiple" with a line-feed separator, zenity found on PATH at each
// call. Exit code 1 (cancel) or any failure gives no paths.
class ZenityFilePicker final : public FilePicker {
public:
    std::vector<std::filesystem::path> pick_files() override;
};

// The picker the program uses.
std::shared_ptr<FilePicker> system_file_picker();

// Answers each call with the next queued answer (nothing once they are used up) and counts calls.
// Safe to share between the test and a picker thread.
class FakeFilePicker final : public FilePicker {
public:
    void queue(std::vector<std::filesystem::path> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::filesystem::path> pick_files() override {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (next_ >= answers_.size()) return {};
        return answers_[next_++];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::filesystem::path>> answers_;
    std::size_t next_ = 0;
    std::size_t calls_ = 0;
};

}  // namespace platform
