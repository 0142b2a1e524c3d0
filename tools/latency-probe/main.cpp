// Latency probe: runs real sessions (host and viewer as separate processes, the local signalling
// server here) over the screen-content program on a private Xvfb, reads the stamp back from the
// viewer's decoded frames and reports capture-to-decoded-frame latency, content frames per second,
// bit rate and CPU time of host and viewer, per workload, screen size and path.
//
//   tavrune-latency-probe [--seconds N] [--warmup N] [--sizes 1280x720,1920x1080]
//                         [--workloads static,typing,motion] [--paths webrtc,relay|none] [--stages yes]
//                         [--repeat N]
//
// --repeat pools that many sessions per row (each session has its own phase between content and
// capture). With --stages the session table is followed by a table of the video stages measured one by one
// in this process over the same content (see stages.hpp).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tools/demo/harness/child.hpp"
#include "tools/demo/harness/xvfb.hpp"
#include "tools/latency-probe/proc_cpu.hpp"
#include "tools/latency-probe/stages.hpp"
#include "tools/latency-probe/stamp.hpp"
#include "tools/latency-probe/stats.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace lp = tools::latency_probe;
namespace demo = tools::demo;
using namespace std::chrono_literals;

// The conditions of one table row; with --repeat, several sessions run under the same ones.
struct Run {
    int width = 1280;
    int height = 720;
    std::string workload;
    bool relay = false;
};

// The defaults make 2 sizes x 3 workloads x 2 paths = 12 rows, each session with 3 s of warm-up
// and 10 s of measuring.
struct Settings {
    double seconds = 10;
    double warmup = 3;
    std::vector<std::pair<int, int>> sizes = {{1280, 720}, {1920, 1080}};
    std::vector<std::string> workloads = {"static", "typing", "motion"};
    // False is WebRTC and true the relay; an empty list means no sessions at all.
    std::vector<bool> paths = {false, true};
    bool stages = false;
    int repeat = 1;  // sessions pooled per row
};

// Empty items are dropped: "a,,b" gives two items, and several spaces in a row part a line's words
// like one. The word counts tested in measure() build on this.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// Reads the arguments as pairs of name and value. Nothing is reported here: an unknown name or a
// refused value gives nullopt, on which main() prints the usage.
std::optional<Settings> parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, --stages too, so a name at the very end is refused.
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        if (a == "--seconds") {
            s.seconds = std::atof(v.c_str());
        } else if (a == "--warmup") {
            s.warmup = std::atof(v.c_str());
        } else if (a == "--sizes") {
            // Cleared first, so that the given list replaces the default sizes instead of adding
            // to them.
            s.sizes.clear();
            for (const auto& t : split(v, ',')) {
                int w = 0, h = 0;
                // Both numbers must be read and reach 320x240: "1280" alone converts one number
                // and is refused.
                if (std::sscanf(t.c_str(), "%dx%d", &w, &h) != 2 || w < 320 || h < 240) return std::nullopt;
                s.sizes.emplace_back(w, h);
            }
        } else if (a == "--workloads") {
            s.workloads = split(v, ',');
        } else if (a == "--paths") {
            s.paths.clear();
            for (const auto& t : split(v, ',')) {
                // Adds no path, so "none" alone leaves the list empty and main() runs no session.
                if (t == "none") continue;  // only the stages
                if (t != "webrtc" && t != "relay") return std::nullopt;
                s.paths.push_back(t == "relay");
            }
        } else if (a == "--repeat") {
            s.repeat = std::atoi(v.c_str());
            // atoi gives 0 for a word without a number, so this range test refuses that as well.
            if (s.repeat < 1 || s.repeat > 50) return std::nullopt;
        } else if (a == "--stages") {
            if (v != "yes" && v != "no") return std::nullopt;
            s.stages = v == "yes";
        } else {
            return std::nullopt;
        }
    }
    // Also catches a --seconds value that is no number, which atof turns into 0. A warm-up of 0 is
    // allowed.
    if (s.seconds <= 0) return std::nullopt;
    return s;
}

std::filesystem::path temp_dir() {
    // mkdtemp writes the final name over the X's in place, so the pattern has to be a string that
    // can be changed. An empty path tells main() that it failed.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrune-probe-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// The words of a child's line after its first word.
std::vector<std::string> fields(const std::string& line) { return split(line, ' '); }

// Runs one whole session. The order of starting is fixed by what each part needs: the content
// program and the host need the display, and the viewer needs the id and password that the host
// prints. A failed step returns its error and no record, so a session is never half counted.
base::Result<lp::SessionRecord> measure(const Run& run, const Settings& settings,
                                     tools::signal_server::SignalServer& server, const std::filesystem::path& dir) {
    auto x = demo::Xvfb::start(run.width, run.height);
    if (!x) return std::unexpected(x.error());
    auto content = demo::ChildProcess::spawn(TAVRUNE_SCREEN_CONTENT, {run.workload}, {{"DISPLAY", x->display()}});
    if (!content) return std::unexpected(content.error());
    if (!(*content)->wait_prefix("READY", 15s)) return base::fail("screen-content did not start");

    // The two ends get separate folders below the session's own `dir`, so neither works on the
    // other's files.
    const auto host_dir = dir / "host";
    const auto viewer_dir = dir / "viewer";
    std::filesystem::create_directories(host_dir);
    std::filesystem::create_directories(viewer_dir);
    auto host = demo::ChildProcess::spawn(TAVRUNE_DEMO_BIN, {"host", "--server", server.url()},
                                          {{"DISPLAY", x->display()},
                                           {"BIND_IP", "127.0.0.1"},  // both ends on loopback only
                                           {"TAVRUNE_CONFIG_DIR", host_dir.string()},
                                           {"TAVRUNE_USER_PROFILE", host_dir.string()}});
    if (!host) return std::unexpected(host.error());
    auto reg = (*host)->wait_prefix("registered ", 15s);
    if (!reg) return base::fail("the host did not register");
    const auto r = fields(*reg);
    // The line must be exactly the leading word, the id and the password, since r[1] and r[2] go
    // to the viewer as they are.
    if (r.size() != 3) return base::fail("odd registration line: {}", *reg);

    auto viewer = demo::ChildProcess::spawn(
        TAVRUNE_DEMO_BIN, {"viewer", "--server", server.url(), "--id", r[1], "--password", r[2], "--stamps", "--no-clipboard"},
        {{"DISPLAY", std::nullopt},
         {"BIND_IP", "127.0.0.1"},
         {"TAVRUNE_CONFIG_DIR", viewer_dir.string()},
         {"TAVRUNE_USER_PROFILE", viewer_dir.string()},
         {"TAVRUNE_FORCE_WS_FALLBACK", run.relay ? std::optional<std::string>("1") : std::nullopt}});
    if (!viewer) return std::unexpected(viewer.error());
    // The first decoded frame shows that the whole path works. The warm-up starts from there, so
    // the time taken to connect stays out of the figures.
    if (!(*viewer)->wait_prefix("frame ", 30s)) return base::fail("the viewer decoded no frame");
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.warmup));

    // Marks where the measured lines begin; what the viewer printed during connection and warm-up
    // lies before this index.
    const auto from = (*viewer)->line_count();
    // The counters run from the start of each process, so only the difference between two readings
    // gives the CPU time of the measured window.
    auto host_cpu0 = lp::process_cpu_seconds((*host)->pid());
    auto viewer_cpu0 = lp::process_cpu_seconds((*viewer)->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
    auto host_cpu1 = lp::process_cpu_seconds((*host)->pid());
    auto viewer_cpu1 = lp::process_cpu_seconds((*viewer)->pid());
    // Measured rather than taken from the settings, because a sleep can run over and the CPU
    // readings take time themselves.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto lines = (*viewer)->lines();

    lp::SessionRecord record;
    record.seconds = elapsed;
    // Only "stamp" and "stats" lines count; any other output of the viewer is passed over.
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto f = fields(lines[i]);
        if (f.size() == 4 && f[0] == "stamp") {
            record.log.seen(static_cast<std::uint32_t>(std::stoul(f[1])), std::stoull(f[2]), std::stoull(f[3]));
        } else if (f.size() >= 3 && f[0] == "stats") {
            // A kbit is 1000 / 8 = 125 bytes, so a second at 8000 kbit/s adds 1,000,000 bytes.
            record.video_bytes += std::stoull(f[2]) * 125;  // one line per second, kbit/s
            record.decoded += std::stoull(f[1]);
        }
    }
    // A reading can fail, for instance when the process has gone; the record's field is then left
    // as it was instead of taking a difference with one end absent.
    if (host_cpu0 && host_cpu1) record.host_cpu_seconds = *host_cpu1 - *host_cpu0;
    if (viewer_cpu0 && viewer_cpu1) record.viewer_cpu_seconds = *viewer_cpu1 - *viewer_cpu0;

    (*viewer)->write_line("quit");
    (*viewer)->wait_exit(10s);
    (*host)->write_line("quit");
    (*host)->wait_exit(10s);
    (*content)->kill(SIGTERM);
    (*content)->wait_exit(5s);
    // All figures were taken before the shutdown above, so a slow exit does not change them.
    return record;
}

// The order is the one named in the note under the stage table: median, 95th percentile, maximum.
std::string spread_text(const lp::Spread& s) {
    return fmt::format("{} / {} / {}", lp::format_ms(s.median), lp::format_ms(s.p95), lp::format_ms(s.max));
}

// The stages over each workload and size, with the content program on a private Xvfb.
int print_stages(const Settings& settings) {
    std::printf("\n| size | workload | content wait+grab | grab | to I420 | encode | key frame encode | decode+RGBA | key frames (kB each) | other units (kB each) | skipped | kbit/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // A failed row is counted and the loop goes on, so one bad combination does not cost the
    // others; main() adds the count to its own.
    int failures = 0;
    for (const auto& [w, h] : settings.sizes) {
        for (const auto& workload : settings.workloads) {
            const std::string label = fmt::format("| {}x{} | {} |", w, h, workload);
            // Started anew for each row, at the row's size, so no workload draws over what the one
            // before left on the screen.
            auto x = demo::Xvfb::start(w, h);
            if (!x) {
                ++failures;
                std::printf("%s failed: %s |\n", label.c_str(), x.error().to_string().c_str());
                continue;
            }
            auto content = demo::ChildProcess::spawn(TAVRUNE_SCREEN_CONTENT, {workload}, {{"DISPLAY", x->display()}});
            if (!content || !(*content)->wait_prefix("READY", 15s)) {
                ++failures;
                std::printf("%s failed: screen-content did not start |\n", label.c_str());
                continue;
            }
            // Runs while the content program draws. That program is stopped before the result is
            // looked at, so it ends after a failed measurement too.
            auto f = lp::measure_stages(x->display(), settings.warmup, settings.seconds);
            (*content)->kill(SIGTERM);
            (*content)->wait_exit(5s);
            if (!f) {
                ++failures;
                std::printf("%s failed: %s |\n", label.c_str(), f.error().to_string().c_str());
                continue;
            }
            std::printf("%s %s | %s | %s | %s | %s | %s | %llu (%.1f) | %.2f | %llu | %.0f |\n", label.c_str(),
                        spread_text(f->wait_ms).c_str(), spread_text(f->grab_ms).c_str(), spread_text(f->convert_ms).c_str(),
                        spread_text(f->encode_ms).c_str(), spread_text(f->key_encode_ms).c_str(),
                        spread_text(f->decode_ms).c_str(), static_cast<unsigned long long>(f->key_frames), f->key_frame_kbytes,
                        f->other_kbytes, static_cast<unsigned long long>(f->skipped), f->kbit_per_s);
            // Output to a file or pipe is held back in blocks; flushing shows each row as soon as
            // it is done.
            std::fflush(stdout);
        }
    }
    std::printf("\n(milliseconds as median / 95th percentile / maximum)\n");
    return failures;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the set-up or any row failed, and 0 otherwise.
int main(int argc, char** argv) {
    const auto settings = parse(argc, argv);
    if (!settings) {
        std::fprintf(stderr,
                     "usage: tavrune-latency-probe [--seconds N] [--warmup N] [--sizes WxH,...] "
                     "[--workloads static,typing,motion] [--paths webrtc,relay|none] [--stages yes|no] [--repeat N]\n");
        return 2;
    }
    const auto dir = temp_dir();
    if (dir.empty()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    // One server serves the sessions of all rows; measure() passes its address to both ends.
    tools::signal_server::SignalServer server;
    if (auto st = server.start(); !st) {
        std::fprintf(stderr, "cannot start the signalling server: %s\n", st.error().to_string().c_str());
        return 1;
    }
    std::printf("| size | workload | path | latency median / p95 / p99 (ms) | content fps | decoded fps | kbit/s | host cores | viewer cores | skipped |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    int failures = 0;
    int n = 0;
    for (const auto& [w, h] : settings->sizes) {
        for (const auto& workload : settings->workloads) {
            // With an empty path list this body never runs: the session table keeps only its
            // heading, and the stages can follow.
            for (const bool relay : settings->paths) {
                const Run run{w, h, workload, relay};
                std::vector<lp::SessionRecord> sessions;
                std::optional<base::Error> error;
                // The first error ends the repeats of this row.
                for (int k = 0; k < settings->repeat && !error; ++k) {
                    // `n` counts across all rows, so each session gets a folder of its own: 0, 1,
                    // 2 and so on.
                    auto r = measure(run, *settings, server, dir / std::to_string(n++));
                    if (r) {
                        sessions.push_back(std::move(*r));
                    } else {
                        error = r.error();
                    }
                }
                const std::string label = fmt::format("| {}x{} | {} | {} |", w, h, workload, relay ? "relay" : "WebRTC");
                // One failed session fails the row even if others before it succeeded, so printed
                // figures always rest on the full number of repeats.
                if (error) {
                    ++failures;
                    // The three cells of the label, the message and six empty ones fill the ten
                    // columns of the heading.
                    std::printf("%s failed: %s | | | | | | |\n", label.c_str(), error->to_string().c_str());
                } else {
                    const auto f = lp::pooled_figures(sessions);
                    std::printf("%s %s / %s / %s | %.1f | %.1f | %.0f | %.2f | %.2f | %llu |\n", label.c_str(),
                                lp::format_ms(f.median_ms).c_str(), lp::format_ms(f.p95_ms).c_str(),
                                lp::format_ms(f.p99_ms).c_str(), f.content_fps, f.decoded_fps, f.kbit_per_s, f.host_cores,
                                f.viewer_cores, static_cast<unsigned long long>(f.skipped));
                }
                std::fflush(stdout);
            }
        }
    }
    // The stages run in this process without signalling, so the server can go before them.
    server.stop();
    if (settings->stages) failures += print_stages(*settings);
    std::error_code ec;
    // With the error code a folder that cannot be removed raises no exception and leaves the exit
    // status alone.
    std::filesystem::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}
