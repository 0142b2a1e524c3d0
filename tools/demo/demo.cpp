// Runs a real session on this machine: the local signalling server, a host on the desktop's
// display (or on a private Xvfb showing a moving test picture) and a viewer that connects with the
// host's ID and password. The viewer writes decoded frames as PNG snapshots and the session's
// statistics are printed every second, until Ctrl+C or the given duration.
//
// The same program also runs one side alone, spoken to by lines on stdin/stdout (the end-to-end
// tests and the latency probe use these): `tavrune-demo viewer ...` and `tavrune-demo host ...`.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/helpers.hpp"
#include "tools/demo/harness/host_side.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/test_picture.hpp"
#include "tools/demo/harness/viewer_side.hpp"
#include "tools/demo/harness/xvfb.hpp"
#include "tools/latency-probe/stamp.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace demo = tools::demo;
namespace host = core::host;
namespace viewer = core::viewer;
using namespace std::chrono_literals;

// Lines come from the main thread, from the event and frame callbacks and from the stdin reader,
// so this lock keeps each line in one piece.
std::mutex out_m;

// One protocol or report line; texts never carry a line break into it.
void say(const std::string& line) {
    // The text is cleaned in a copy because error and event texts may hold line breaks, and
    // whoever reads the output takes one line as one record.
    std::string clean = line;
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::lock_guard l(out_m);
    std::fwrite(clean.data(), 1, clean.size(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for an answer
    // line would not see it yet.
    std::fflush(stdout);
}

// The words are kept as one flat list with no split into options and values. For a repeated option
// the first one counts.
struct Args {
    std::vector<std::string> items;
    std::optional<std::string> value(const std::string& name) const {
        // Stopping one short of the end means an option given as the last word has no value and
        // yields nullopt. Writing it as i + 1 also keeps an empty list from underflowing.
        for (std::size_t i = 0; i + 1 < items.size(); ++i) {
            if (items[i] == name) return items[i + 1];
        }
        return std::nullopt;
    }
    bool flag(const std::string& name) const { return std::find(items.begin(), items.end(), name) != items.end(); }
};

// The whole text must be one number that is not negative: "5" and "2.5" pass, while "5s", "-1" and
// an empty text give nullopt. An absent option gives nullopt too, so a caller that must tell
// absent from malformed has to look at the option itself.
std::optional<double> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text->c_str(), &end);
    if (errno != 0 || end == text->c_str() || *end != '\0' || v < 0) return std::nullopt;
    return v;
}

// For "1280x720" the x is at index 4, so the first number must end exactly there and the second
// exactly at the end of the text. That refuses "1280x720p" and "1280 x720". The limits are
// inclusive, from 320x240 to 3840x2160. The outputs may have been written even when the result is
// false.
bool parse_size(const std::string& text, int& w, int& h) {
    const auto x = text.find('x');
    if (x == std::string::npos) return false;
    auto a = std::from_chars(text.data(), text.data() + x, w);
    auto b = std::from_chars(text.data() + x + 1, text.data() + text.size(), h);
    return a.ec == std::errc{} && b.ec == std::errc{} && a.ptr == text.data() + x &&
           b.ptr == text.data() + text.size() && w >= 320 && h >= 240 && w <= 3840 && h <= 2160;
}

// SIGINT and SIGTERM are taken by sigtimedwait in the main thread only.
sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A blocked signal stays pending instead of ending the process, which is what lets
    // sigtimedwait pick it up later. Threads inherit the mask of the thread that starts them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// True when a stop signal came within `wait`.
bool stop_signal_within(const sigset_t& set, std::chrono::milliseconds wait) {
    // Milliseconds are split into whole seconds and nanoseconds: 1500 ms becomes 1 s and
    // 500,000,000 ns.
    timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
    // The call returns the signal's number, or -1 on timeout or interruption, so both of those
    // count as no stop signal.
    return sigtimedwait(&set, nullptr, &ts) > 0;
}

std::filesystem::path make_temp_dir() {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards. An empty path tells the caller that it failed.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrune-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

std::string end_line(const viewer::ViewerEnd& e) { return demo::describe(e); }

// ---- the whole session in one process ------------------------------------------------------

int usage() {
    std::fprintf(stderr,
                 "usage: tavrune-demo [--seconds N] [--snapshots DIR] [--size WxH] [--xvfb]\n"
                 "       tavrune-demo viewer --server URL --id ID --password PW [--stamps] [--no-clipboard] [--decoder PATH]\n"
                 "       tavrune-demo host --server URL [--password PW]\n"
                 "Without DISPLAY (or with --xvfb) the host shows a moving test picture on its own Xvfb.\n"
                 "TAVRUNE_FORCE_WS_FALLBACK set: the viewer uses the relay instead of WebRTC.\n"
                 "Candidates are gathered on 127.0.0.1 unless BIND_IP names another address.\n");
    return 2;
}

int run_demo(const Args& args) {
    // Zero stands for no time limit. Since a malformed number would also end up as zero here, the
    // next line checks for that case and refuses it.
    const auto seconds = number(args.value("--seconds")).value_or(0);
    if (args.value("--seconds") && !number(args.value("--seconds"))) return usage();
    int width = 1280;
    int height = 720;
    if (auto s = args.value("--size"); s && !parse_size(*s, width, height)) return usage();
    const std::filesystem::path snapshots = args.value("--snapshots").value_or("demo-snapshots");

    // This has to come before the runtime and the server are made, because a thread started
    // earlier would keep the signals unblocked and could take the stop signal with its default
    // action, ending the process without cleanup.
    const sigset_t stop_set = block_stop_signals();

    // The host's screen: the desktop when there is a usable one, else our own.
    std::optional<demo::Xvfb> xvfb;
    // Declared after xvfb and therefore destroyed before it, so the picture is gone before the
    // display it draws on.
    std::unique_ptr<demo::TestPicture> picture;
    const char* env_display = std::getenv("DISPLAY");
    // The order of the tests matters: display_usable is reached only with a non-null name, and
    // --xvfb skips the desktop without probing it.
    if (!args.flag("--xvfb") && env_display && demo::display_usable(env_display)) {
        say(fmt::format("host screen: the desktop's display {}", env_display));
    } else {
        auto started = demo::Xvfb::start(width, height);
        if (!started) {
            say("cannot start a screen for the host: " + started.error().to_string());
            return 1;
        }
        // DISPLAY is overwritten right after this, so that code in this process and programs
        // started later which read it find the new screen and not the desktop.
        xvfb.emplace(std::move(*started));
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        auto pic = demo::TestPicture::start(xvfb->display(), true);
        if (!pic) {
            say("cannot draw the test picture: " + pic.error().to_string());
            return 1;
        }
        picture = std::move(*pic);
        say(fmt::format("host screen: Xvfb {} ({}x{}) with a moving test picture", xvfb->display(), width, height));
    }

    std::error_code ec;
    // A folder that already exists is not an error here, so repeated runs write into the same one
    // and replace snapshots with equal numbers.
    std::filesystem::create_directories(snapshots, ec);
    if (ec) {
        say(fmt::format("cannot create the snapshot folder {}: {}", snapshots.string(), ec.message()));
        return 1;
    }
    // Both sides get key files in a fresh folder that is deleted at the end, so a demo run neither
    // uses nor changes the keys of the separate viewer and host modes.
    const auto keys = make_temp_dir();
    if (keys.empty()) {
        say("cannot create a temporary folder");
        return 1;
    }

    // The server is declared outside the block below because host and viewer connect to it and
    // must be finished before it stops.
    tools::signal_server::SignalServer server;
    if (auto st = server.start(); !st) {
        say("cannot start the signalling server: " + st.error().to_string());
        return 1;
    }
    say("signalling server: " + server.url());

    int rc = 0;
    {
        // The runtime is declared before both sides, so it is destroyed after them. Leaving this
        // block ends all three before the server stops and the key folder is removed.
        core::async::Runtime runtime;
        demo::HostSideOptions host_options;
        host_options.server = server.url();
        host_options.key_path = keys / "host.key";
        host_options.on_event = [](const host::HostEvent& e) {
            if (std::holds_alternative<host::event::Log>(e)) return;
            say("host: " + demo::describe(e));
        };
        demo::HostSide host_side(runtime, host_options);
        const auto reg = host_side.wait_registered(15s);
        // A failed registration skips the viewer but does not return, so the host is still stopped
        // and the folder still removed.
        if (!reg) {
            say("the host did not register");
            rc = 1;
        } else {
            say(fmt::format("host registered as {} with password {}", reg->device_id, reg->password));
            demo::ViewerSideOptions viewer_options;
            viewer_options.config.server = server.url();
            viewer_options.config.target_id = reg->device_id;
            viewer_options.config.password = reg->password;
            viewer_options.config.key_path = keys / "viewer.key";
            // Host and viewer share one display here; one clipboard watcher is enough.
            viewer_options.options.context.clipboard = false;
            viewer_options.on_event = [](const viewer::ViewerEvent& e) {
                // FrameReady would print a line for each frame. The loop below reports frames
                // through the snapshots and the counter instead.
                if (std::holds_alternative<viewer::event::FrameReady>(e)) return;
                if (const auto* s = std::get_if<viewer::event::Stats>(&e)) {
                    say(fmt::format("viewer stats: {} fps, {} kbit/s, {}x{}, latency {:.1f} ms", s->fps, s->kbps,
                                    s->width, s->height, s->latency_ms));
                    return;
                }
                say("viewer: " + demo::describe(e));
            };
            demo::ViewerSide viewer_side(runtime, viewer_options);

            const auto started = std::chrono::steady_clock::now();
            int snapshot = 0;
            std::uint64_t last_frames = 0;
            for (;;) {
                // This wait is also the pace of the loop: one round per second, cut short when a
                // signal arrives.
                if (stop_signal_within(stop_set, 1000ms)) {
                    say("stopping (signal)");
                    break;
                }
                // The counter shows whether anything new was decoded since the last snapshot, so a
                // picture that stands still does not fill the folder with copies. Counts of 30, 58
                // and 58 in three rounds give two files, frame-0000.png and frame-0001.png.
                if (auto frame = viewer_side.latest_frame(); frame && viewer_side.frames_taken() != last_frames) {
                    last_frames = viewer_side.frames_taken();
                    // The number advances before the write is tried, so a failed write leaves a
                    // gap in the names.
                    const auto path = snapshots / fmt::format("frame-{:04}.png", snapshot++);
                    if (auto st = demo::write_png(path, *frame); !st) {
                        say("snapshot failed: " + st.error().to_string());
                    } else {
                        say(fmt::format("snapshot {} ({}x{}, {} frames so far)", path.string(), frame->width,
                                        frame->height, last_frames));
                    }
                }
                // A zero wait only looks whether the end has already come. It is done after the
                // snapshot step, so the last frame of a session that has ended is still written.
                if (auto end = viewer_side.events().wait_for<viewer::event::Ended>(0ms)) {
                    say("the session ended: " + end_line(end->end));
                    break;
                }
                const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                // The limit is tested once per round, so a fractional one is rounded up to the
                // next tick: 2.5 stops after about 3 seconds.
                if (seconds > 0 && elapsed >= seconds) {
                    say(fmt::format("stopping after {} s", seconds));
                    break;
                }
            }
            if (!viewer_side.stop()) say("the viewer did not end in time");
            // The count is read after stop. A run without one decoded frame counts as failed even
            // if it was ended by a signal or the time limit.
            if (viewer_side.frames_taken() == 0) {
                say("no frame was decoded");
                rc = 1;
            } else {
                say(fmt::format("frames decoded and shown: {}", viewer_side.frames_taken()));
            }
        }
        if (!host_side.stop()) {
            say("the host did not end in time");
            rc = 1;
        }
    }
    server.stop();
    // The error code is not looked at, so a folder that cannot be removed does not change the exit
    // code. The overload with a code is used so that nothing is thrown.
    std::filesystem::remove_all(keys, ec);
    return rc;
}

// ---- one side alone, by lines -----------------------------------------------------------------

std::optional<core::extras::InputEvent> parse_input(const std::vector<std::string>& w) {
    // The number must fill the whole word: "12" and "-5" pass, "12px" and "+5" do not.
    auto num = [](const std::string& s, long& out) {
        auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc{} && r.ptr == s.data() + s.size();
    };
    long a = 0;
    long b = 0;
    // The word count is tested first, which makes the indexed accesses valid. A malformed line
    // matches none of the forms and gives nullopt, so the caller goes on to its other commands.
    // For example "button 1 down" gives Button{1, true}.
    if (w.size() == 3 && w[0] == "move" && num(w[1], a) && num(w[2], b)) {
        return core::extras::Move{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    }
    if (w.size() == 3 && w[0] == "button" && num(w[1], a) && (w[2] == "down" || w[2] == "up")) {
        return core::extras::Button{static_cast<std::uint8_t>(a), w[2] == "down"};
    }
    if (w.size() == 3 && w[0] == "key" && num(w[1], a) && (w[2] == "down" || w[2] == "up")) {
        return core::extras::Key{static_cast<std::uint32_t>(a), w[2] == "down"};
    }
    if (w.size() == 2 && w[0] == "wheel" && num(w[1], a)) return core::extras::Wheel{static_cast<std::int32_t>(a)};
    return std::nullopt;
}

// "quality KBPS FPS": the tab's quality, as the desktop program's focus gives it.
std::optional<viewer::command::SetQuality> parse_quality(const std::vector<std::string>& w) {
    if (w.size() != 3 || w[0] != "quality") return std::nullopt;
    std::uint32_t kbps = 0, fps = 0;
    // Both words go through the same parse, each with a pointer to its own result. The targets are
    // unsigned, so "-1" is refused. "quality 4000 30" gives 4000 for kbps and 30 for fps.
    for (auto [text, out] : {std::pair{&w[1], &kbps}, {&w[2], &fps}}) {
        auto r = std::from_chars(text->data(), text->data() + text->size(), *out);
        if (r.ec != std::errc{} || r.ptr != text->data() + text->size()) return std::nullopt;
    }
    return viewer::command::SetQuality{kbps, fps};
}

// Only spaces separate words, and a run of them counts as one: "move  10 20" gives three words. An
// empty line or one of spaces alone gives an empty list, which callers must test before they use
// the first word.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        // The two positions are equal only when trailing spaces reached the end, and then there is
        // no word to add.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The text after the first word.
std::string rest_of(const std::string& line) {
    // Chat texts and file paths are cut from the raw line and not rebuilt from words, so their
    // inner spaces survive: "chat a  b" gives "a  b". A line with no space gives an empty text.
    const auto sp = line.find(' ');
    return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

int run_viewer_child(const Args& args) {
    const auto server = args.value("--server");
    const auto id = args.value("--id");
    const auto password = args.value("--password");
    if (!server || !id || !password) return usage();
    const bool stamps = args.flag("--stamps");

    core::async::Runtime runtime;
    demo::ViewerSideOptions options;
    options.config.server = *server;
    options.config.target_id = *id;
    options.config.password = *password;
    // This key file is not deleted at exit, so later runs with the same configuration folder use
    // the same path.
    options.config.key_path = core::join_path(core::config_dir(), "viewer.key");
    options.options.context.clipboard = !args.flag("--no-clipboard");
    if (auto decoder = args.value("--decoder")) options.options.decoder.program = *decoder;
    options.on_event = [](const viewer::ViewerEvent& e) {
        if (std::holds_alternative<viewer::event::FrameReady>(e)) return;
        say(demo::describe(e));
    };
    // The frame callback keeps these between calls and holds them by reference, so they must be
    // declared before the side that calls it and outlive it.
    std::uint32_t last_w = 0;
    std::uint32_t last_h = 0;
    std::optional<std::uint32_t> last_counter;
    options.on_frame = [&, stamps](const core::record::RgbaFrame& f, std::uint64_t now_us) {
        if (stamps) {
            const auto s = tools::latency_probe::read_stamp(f.pixels, static_cast<int>(f.width), static_cast<int>(f.height));
            // The same stamp can be visible in several decoded frames. Only the first frame that
            // shows a counter is reported, since a repeat would carry a later arrival time and
            // look like a longer delay. Counters 7, 7, 8 give two lines.
            if (s && (!last_counter || s->counter != *last_counter)) {
                last_counter = s->counter;
                say(fmt::format("stamp {} {} {}", s->counter, s->time_us, now_us));
            }
        }
        // The sizes start at zero, so the first frame prints a line, and after that only a change
        // of size does.
        if (f.width != last_w || f.height != last_h) {
            last_w = f.width;
            last_h = f.height;
            say(fmt::format("frame {} {}", f.width, f.height));
        }
    };
    demo::ViewerSide side(runtime, options);

    // Commands until end of input; the reader runs beside the wait for the end.
    std::atomic<bool> input_done{false};
    // getline blocks, so it cannot share a thread with the wait for the session's end. The thread
    // uses the side by reference, which matters for how this function ends.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto w = words(line);
            if (w.empty()) continue;
            if (auto input = parse_input(w)) {
                side.send(viewer::command::Input{*input});
            } else if (w[0] == "chat") {
                side.send(viewer::command::SendChat{rest_of(line)});
            } else if (w[0] == "send-file") {
                side.send(viewer::command::SendFile{rest_of(line)});
            } else if (w[0] == "request-file") {
                side.send(viewer::command::RequestFile{});
            } else if (w[0] == "record" && w.size() == 2) {
                // Any word other than "on" turns recording off.
                side.send(viewer::command::SetRecording{w[1] == "on"});
            } else if (auto quality = parse_quality(w)) {
                side.send(*quality);
            } else if (w[0] == "keyframe") {
                side.send(viewer::command::RequestKeyFrame{});
            } else if (w[0] == "snap" && w.size() == 2) {
                // Each snap command is answered by exactly one snap-ok or snap-failed line, so the
                // sender can wait for the result before opening the file.
                const auto frame = side.latest_frame();
                if (!frame) {
                    say("snap-failed no frame yet");
                } else if (auto st = demo::write_png(w[1], *frame); !st) {
                    say("snap-failed " + st.error().to_string());
                } else {
                    say("snap-ok " + w[1]);
                }
            } else if (w[0] == "quit") {
                break;
            } else {
                say("unknown-command " + w[0]);
            }
        }
        // Both "quit" and the end of input arrive here. The disconnect is what lets the main
        // thread's wait below finish.
        side.send(viewer::command::Disconnect{});
        input_done = true;
    });
    // The session may also end without any input, for instance from the other side. If the long
    // limit runs out, the result is empty and the exit code becomes 3.
    const auto end = side.wait_ended(std::chrono::hours(24));
    side.stop();
    say("exit");
    // The reader may be blocked on stdin; the process ends with it.
    reader.detach();
    // _Exit does not flush the stdio buffers.
    std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check that would run at exit: run it here (it ends the process with
    // the sanitizer's exit code when something leaked).
    __lsan_do_leak_check();
#endif
    // Returning normally would destroy the side while the detached reader may still use it, so the
    // process ends here without running destructors. The code is 0 only when the session was ended
    // from this side. Another kind of end, or none at all, gives 3.
    std::_Exit(end && std::holds_alternative<viewer::end::EndedHere>(*end) ? 0 : 3);
}

int run_host_child(const Args& args) {
    const auto server = args.value("--server");
    if (!server) return usage();
    core::async::Runtime runtime;
    demo::HostSideOptions options;
    options.server = *server;
    options.key_path = core::join_path(core::config_dir(), "host.key");
    options.permanent_password = args.value("--password");
    options.on_event = [](const host::HostEvent& e) {
        // Registration and new passwords get fixed first words followed by bare values, so a
        // driving program can split them. Other events use the descriptive text.
        if (const auto* r = std::get_if<host::event::Registered>(&e)) {
            say(fmt::format("registered {} {}", r->device_id, r->password));
            return;
        }
        if (const auto* p = std::get_if<host::event::Password>(&e)) {
            say("password " + p->text);
            return;
        }
        say(demo::describe(e));
    };
    demo::HostSide side(runtime, options);
    std::string line;
    // Input can be read on the main thread here, because the host runs until "quit" or the end of
    // input and not until a session ends.
    while (std::getline(std::cin, line)) {
        const auto w = words(line);
        if (w.empty()) continue;
        if (w[0] == "chat") {
            side.send(host::command::SendChat{rest_of(line)});
        } else if (w[0] == "send-file") {
            side.send(host::command::SendFile{rest_of(line)});
        } else if (w[0] == "end") {
            // This ends the current session only; the loop goes on and the process keeps reading
            // commands.
            side.send(host::command::EndSession{});
        } else if (w[0] == "quit") {
            break;
        } else {
            say("unknown-command " + w[0]);
        }
    }
    const bool ended = side.stop();
    say("exit");
    return ended ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) args.items.emplace_back(argv[i]);
    if (args.flag("--help") || args.flag("-h")) return usage();
    // Both ends of a demo live on this machine: candidates on loopback only, never the LAN's (or
    // its link-local) addresses. A BIND_IP given by the caller wins.
    ::setenv("BIND_IP", "127.0.0.1", 0);
    // The role counts only as the very first word. It stays in the list, which does no harm
    // because the lookups search for names that begin with dashes.
    if (!args.items.empty() && args.items[0] == "viewer") return run_viewer_child(args);
    if (!args.items.empty() && args.items[0] == "host") return run_host_child(args);
    return run_demo(args);
}
