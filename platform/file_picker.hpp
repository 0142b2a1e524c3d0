#pragma once
// Stand-in for the system's open-file dialog: an interface, zenity behind it, and a fake for tests.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A filter the open-file dialog offers: its name and its pattern as the Windows dialog takes it
// ("*.*" is every file, with or without a dot in its name).
struct FileFilter {
    std::string name;
    std::string pattern;
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// The one filter of the session bar's "Dosya gönder".
inline const std::vector<FileFilter> kAllFilesFilter = {{"All Files", "*.*"}};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Shows the open-file dialog for several files (no title; every file shown, or the filters
    // offered, the first one chosen) and blocks until it closes; the chosen paths in the dialog's
    // order, nothing when cancelled or on any failure. Call it from a thread of its own, never the
    // GUI thread.
    virtual std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) = 0;
};

// "zenity --file-selection --multiple" with a line-feed separator and one "--file-filter" a
// filter, zenity found on PATH at each call, run as the desktop's user (desktop_user.hpp). Exit
// code 1 (cancel), any failure or nobody at the desktop gives no paths.
class ZenityFilePicker final : public FilePicker {
public:
    std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) override;
};

// zenity's argument for a filter: "--file-filter=NAME | GLOB", the Windows pattern "*.*" as "*"
// (a glob "*.*" would hide the names without a dot).
std::string zenity_filter_argument(const FileFilter& filter);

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
    // The filters of the last call.
    std::vector<FileFilter> last_filters() const {
        std::lock_guard lock(mutex_);
        return filters_;
    }
    std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        filters_ = filters;
        if (next_ >= answers_.size()) return {};
        return answers_[next_++];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::filesystem::path>> answers_;
    std::size_t next_ = 0;
    std::size_t calls_ = 0;
    std::vector<FileFilter> filters_;
};

}  // namespace platform
