#pragma once
// What the benches through the desktop program's real windows share: copies of tavrune-remote on
// their own X servers and folders, clicks on their widgets by label, a host started with a
// permanent password, a connection typed in as a person does it, and the screen-content stamp
// found and read back from a display.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/record/video_sink.hpp"
#include "tools/demo/harness/child.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/latency-probe/stats.hpp"

namespace tools::desktop_driver::bench {

inline const std::string kTitle = "Tavrune Remote";

// Command-line pieces: a list split at `sep` (empty items dropped), "yes"/"no", a number within
// [low, high].
std::vector<std::string> split(const std::string& s, char sep);
std::optional<bool> yes_no(const std::string& v);
std::optional<double> number(const std::string& v, double low, double high);

// SIGINT and SIGTERM blocked, to be asked for between steps, so that every child is ended by id.
sigset_t block_stop_signals();
bool stop_requested(const sigset_t& set);

// A fresh folder under the temporary folder, named from `prefix`; empty when none can be made.
std::filesystem::path make_temp_dir(std::string_view prefix);
// The run's folder left for a look afterwards (said on standard output), or removed.
void keep_or_remove(const std::filesystem::path& work, bool keep);
// Letters and digits only: typed on any keymap without dead keys.
std::string fresh_password();
std::string read_file(const std::filesystem::path& p);
// The first three fields of /proc/loadavg: the figures mean little on a machine that is busy.
std::string load_average();

// One copy of tavrune-remote with its own folders, display and widget records.
struct Copy {
    std::string name;
    std::filesystem::path folder;
    std::string display;
    std::unique_ptr<demo::ChildProcess> child;

    std::filesystem::path items() const { return folder / "items.jsonl"; }
    std::string log() const;
    void show_log() const;
    // Ended by its own id; the child's destructor reaps it.
    void stop();
};

demo::EnvChanges copy_env(const Copy& c, const std::string& server);

// A widget's place once it has stayed put for a moment.
std::optional<Point> wait_settled(const Copy& c, const std::string& label, std::chrono::milliseconds limit);
base::Result<void> click(const Copy& c, const std::string& label,
                         std::chrono::milliseconds limit = std::chrono::seconds(15));

// The host copy: permanent password first, then the program until its CRED line gives the ID.
base::Result<std::string> start_host(Copy& host, const std::filesystem::path& program, const std::string& server,
                                     const std::string& password);

// The ID into the home page, the password into the partner dialog, as a person types them; done
// when the session's top bar is there.
base::Result<void> connect(const Copy& viewer, const Copy& host, const std::string& id, const std::string& password);

// "Gerçek boyut (1:1)" from the session's menu, then (optionally) full screen.
base::Result<void> actual_size(const Copy& viewer, bool full_screen);

// Reads small parts of a display's root window over one connection.
class ScreenReader {
public:
    explicit ScreenReader(const std::string& display);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    bool ok() const { return dpy_ != nullptr; }
    const std::string& display() const { return display_; }

    // The rectangle as RGBA rows into `out`; false when the server refuses it.
    bool read(int x, int y, int w, int h, std::vector<std::uint8_t>& out);

private:
    std::string display_;
    void* dpy_;  // Display*
};

struct Where {
    int x = 0, y = 0;
};

// The top-left corner of a stamp anywhere in the frame.
std::optional<Where> find_stamp(const core::record::RgbaFrame& f);
std::optional<Where> wait_stamp(const std::string& display, std::chrono::milliseconds limit);

// What polling the stamp's place saw: each new content frame once, at the first poll that shows it.
struct StampPolls {
    latency_probe::StampLog log;
    std::uint64_t polls = 0;
    std::uint64_t unreadable = 0;  // polls whose stamp did not decode (a torn or half-drawn picture)
};

// Polls the stamp at `at` until `end`, a millisecond apart; `check` runs after every poll and ends
// the polling with its error (a stop asked, a copy gone).
base::Result<void> poll_stamp(ScreenReader& reader, Where at, std::chrono::steady_clock::time_point end,
                              StampPolls& out, const std::function<base::Result<void>()>& check);

// The display's whole screen as a PNG at `path` (failures on standard error).
void save_shot(const std::string& display, const std::filesystem::path& path);

}  // namespace tools::desktop_driver::bench
