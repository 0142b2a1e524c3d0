// Several sessions at once through the desktop program's real windows: four host copies of
// tavrune-remote, each on a private Xvfb showing screen-content's motion (a permanent password set
// with --set-unattended, so no consent is asked), and one viewer copy on its own Xvfb that opens 1,
// 2 and then 4 tabs to them the way a person does (home page, partner dialog, by XTest). The last
// tab opened is the one in front: it is switched to "Gerçek boyut (1:1)" and its stamp read back
// from the viewer's screen (latency from the stamp's drawing on its host to its showing on the
// viewer, content frames seen). Every host's video is counted on the loopback interface by the
// host's UDP ports: RTP bytes and pictures (the RTP header's timestamps travel in clear), so the
// background tabs' bit rate and picture rate show what the focus gives them. The viewer's CPU and
// memory come from /proc. Counting packets needs CAP_NET_RAW; without it those columns stay "-".
//
//   tavrune-desktop-tabs [--tabs 1,2,4] [--seconds N] [--warmup N] [--host-size WxH] [--shots DIR]
//                        [--keep yes|no] [--attempts N]
//
// A count of tabs whose connecting fails (a click lost on a loaded machine) starts again with a
// fresh viewer copy, up to --attempts times.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "tools/demo/harness/child.hpp"
#include "tools/demo/harness/xvfb.hpp"
#include "tools/desktop-driver/window_bench.hpp"
#include "tools/latency-probe/proc_cpu.hpp"
#include "tools/latency-probe/stats.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = tools::demo;
namespace lp = tools::latency_probe;
using namespace std::chrono_literals;
using namespace tools::desktop_driver::bench;

constexpr std::size_t kHosts = 4;
constexpr int kViewerWidth = 1920, kViewerHeight = 1080;

struct Args {
    std::vector<std::size_t> tabs = {1, 2, 4};
    double seconds = 20;
    double warmup = 4;
    int host_width = 1280, host_height = 720;
    int attempts = 3;
    bool keep = false;
    fs::path shots = fs::path(TAVRUNE_SCREENSHOT_DIR) / "tabs-bench";
    fs::path program = TAVRUNE_REMOTE_BIN;
    fs::path content = TAVRUNE_SCREEN_CONTENT;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tavrune-desktop-tabs [--tabs 1,2,4] [--seconds N] [--warmup N] [--host-size WxH]\n"
                 "                            [--shots DIR] [--keep yes|no] [--attempts N]\n");
    return 2;
}

std::optional<Args> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        if (k == "--tabs") {
            a.tabs.clear();
            for (const auto& item : split(v, ',')) {
                const auto n = number(item, 1, static_cast<double>(kHosts));
                if (!n) return std::nullopt;
                a.tabs.push_back(static_cast<std::size_t>(*n));
            }
            if (a.tabs.empty()) return std::nullopt;
        } else if (k == "--seconds" || k == "--warmup") {
            const auto d = number(v, k == "--seconds" ? 1 : 0, 3600);
            if (!d) return std::nullopt;
            (k == "--seconds" ? a.seconds : a.warmup) = *d;
        } else if (k == "--host-size") {
            const auto parts = split(v, 'x');
            if (parts.size() != 2) return std::nullopt;
            const auto w = number(parts[0], 320, 3840);
            const auto h = number(parts[1], 240, 2160);
            if (!w || !h) return std::nullopt;
            a.host_width = static_cast<int>(*w);
            a.host_height = static_cast<int>(*h);
        } else if (k == "--attempts") {
            const auto d = number(v, 1, 10);
            if (!d) return std::nullopt;
            a.attempts = static_cast<int>(*d);
        } else if (k == "--shots") {
            a.shots = fs::absolute(v);
        } else if (k == "--keep") {
            const auto b = yes_no(v);
            if (!b) return std::nullopt;
            a.keep = *b;
        } else {
            return std::nullopt;
        }
    }
    return a;
}

// ---- the hosts' video on the loopback interface ----

// What one host sent in the measured time.
struct Flow {
    std::uint64_t rtp_bytes = 0;
    std::unordered_set<std::uint32_t> timestamps;  // one per picture (retransmissions repeat theirs)
};

// The UDP ports (IPv4) of a process's sockets, from its descriptors and /proc/<pid>/net/udp.
std::set<std::uint16_t> udp_ports(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(entry.path(), link_ec).string();
        unsigned long inode = 0;
        if (!link_ec && target.starts_with("socket:[") &&
            std::from_chars(target.data() + 8, target.data() + target.size(), inode).ec == std::errc{})
            inodes.insert(inode);
    }
    std::set<std::uint16_t> ports;
    std::istringstream table(read_file(fmt::format("/proc/{}/net/udp", pid)));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        const auto colon = local.find(':');
        unsigned port = 0;
        if (!inodes.contains(inode) || colon == std::string::npos) continue;
        if (std::from_chars(local.data() + colon + 1, local.data() + local.size(), port, 16).ec == std::errc{})
            ports.insert(static_cast<std::uint16_t>(port));
    }
    return ports;
}

// An RTP packet's payload type byte is outside RTCP's 192..223 (one port carries both).
bool is_rtp(std::span<const std::uint8_t> udp_payload) {
    return udp_payload.size() >= 12 && (udp_payload[0] >> 6) == 2 && (udp_payload[1] < 192 || udp_payload[1] > 223);
}

// Counts, until `end`, the RTP packets that leave the given ports (port -> host index) on "lo".
class LoopbackMeter {
public:
    static base::Result<std::unique_ptr<LoopbackMeter>> open() {
        const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd < 0) return base::fail("packet socket: {}", std::strerror(errno));
        std::unique_ptr<LoopbackMeter> m(new LoopbackMeter(fd));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            return base::fail("packet socket on lo: {}", std::strerror(errno));
        const int buffer = 8 << 20;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        timeval wait{0, 100'000};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return m;
    }
    LoopbackMeter(const LoopbackMeter&) = delete;
    LoopbackMeter& operator=(const LoopbackMeter&) = delete;
    ~LoopbackMeter() { ::close(fd_); }

    // The flows per host index; `dropped` is what the kernel could not hand over in time.
    std::vector<Flow> count(const std::map<std::uint16_t, std::size_t>& ports, std::size_t hosts,
                            std::chrono::steady_clock::time_point end, std::uint64_t& dropped) {
        std::vector<Flow> flows(hosts);
        tpacket_stats stats{};
        socklen_t len = sizeof stats;
        (void)::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len);  // resets the counters
        std::array<std::uint8_t, 65536> buf{};
        while (std::chrono::steady_clock::now() < end) {
            sockaddr_ll from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            // On loopback every packet is seen going out and coming in: count it once.
            if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
            if ((buf[0] >> 4) != 4 || buf[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + 8) continue;
            const std::uint16_t src = static_cast<std::uint16_t>(buf[ihl] << 8 | buf[ihl + 1]);
            const auto host = ports.find(src);
            if (host == ports.end()) continue;
            const auto payload = std::span<const std::uint8_t>(buf).subspan(ihl + 8, static_cast<std::size_t>(n) - ihl - 8);
            if (!is_rtp(payload)) continue;
            Flow& f = flows[host->second];
            f.rtp_bytes += payload.size();
            f.timestamps.insert(static_cast<std::uint32_t>(payload[4]) << 24 | static_cast<std::uint32_t>(payload[5]) << 16 |
                                static_cast<std::uint32_t>(payload[6]) << 8 | payload[7]);
        }
        len = sizeof stats;
        if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0) dropped = stats.tp_drops;
        return flows;
    }

private:
    explicit LoopbackMeter(int fd) : fd_(fd) {}
    int fd_;
};

// ---- the viewer ----

std::optional<double> resident_mib(pid_t pid) {
    std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream f(line.substr(6));
        double kib = 0;
        if (f >> kib) return kib / 1024;
    }
    return std::nullopt;
}

struct Row {
    std::size_t tabs = 0;
    std::optional<std::string> error;
    lp::RunFigures front;        // the tab in front, from its stamp
    std::vector<Flow> flows;     // per open tab, in tab order; the last one is in front
    bool metered = false;
    std::uint64_t dropped = 0;
    double seconds = 0;
    double viewer_cores = 0;
    double host_cores = 0;       // all four hosts together
    std::optional<double> idle_mib, mib;
    std::string load;
};

struct Host {
    Copy copy;
    std::string id;
    std::optional<demo::Xvfb> x;
    std::unique_ptr<demo::ChildProcess> content;
};

std::string rates(const Flow& f, double seconds) {
    return fmt::format("{:.0f} kbit/s, {:.1f} pictures/s", static_cast<double>(f.rtp_bytes) * 8 / seconds / 1000,
                       static_cast<double>(f.timestamps.size()) / seconds);
}

double cpu_of(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (const pid_t p : pids) sum += lp::process_cpu_seconds(p).value_or(0);
    return sum;
}

// One count of tabs: a fresh viewer copy, its tabs opened one after another, the last one at 1:1.
Row measure(const Args& args, std::size_t tabs, std::vector<Host>& hosts, const std::string& server,
            const std::string& password, const std::string& viewer_display, const fs::path& dir,
            const std::function<bool()>& stop) {
    Row row;
    row.tabs = tabs;
    Copy viewer{"viewer", dir / fmt::format("viewer-{}-tabs", tabs), viewer_display, nullptr};
    // The hosts see their sessions end before the next count of tabs (or attempt) connects: a host
    // still in a session would refuse it as busy.
    auto done = [&] {
        viewer.stop();
        std::this_thread::sleep_for(3s);
        return row;
    };
    auto fail = [&](const std::string& what) {
        row.error = what;
        save_shot(viewer.display, args.shots / fmt::format("tabs-{}-failed.png", tabs));
        viewer.show_log();
        for (std::size_t i = 0; i < tabs; ++i) hosts[i].copy.show_log();
        return done();
    };
    auto child = demo::ChildProcess::spawn(args.program, {}, copy_env(viewer, server));
    if (!child) return fail(child.error().to_string());
    viewer.child = std::move(*child);
    if (!wait_settled(viewer, "connect-id", 30s)) return fail("the viewer's home page did not appear");
    std::this_thread::sleep_for(2s);
    row.idle_mib = resident_mib(viewer.child->pid());

    for (std::size_t i = 0; i < tabs; ++i) {
        if (i > 0) {
            if (auto s = click(viewer, "Ana sayfa"); !s) return fail(s.error().to_string());
        }
        if (auto s = connect(viewer, hosts[i].copy, hosts[i].id, password); !s)
            return fail(fmt::format("tab {}: {}", i + 1, s.error().to_string()));
    }
    if (auto s = actual_size(viewer, false); !s) return fail(s.error().to_string());
    if (!wait_stamp(viewer.display, 30s)) return fail("the viewer's screen showed no readable stamp within 30 s");
    std::this_thread::sleep_for(std::chrono::duration<double>(args.warmup));
    // Found again once the view has settled: its scroll bars may have moved the picture.
    const auto at = wait_stamp(viewer.display, 10s);
    if (!at) return fail("the stamp went from the viewer's screen");
    save_shot(viewer.display, args.shots / fmt::format("tabs-{}-viewer.png", tabs));

    std::map<std::uint16_t, std::size_t> ports;
    for (std::size_t i = 0; i < tabs; ++i) {
        for (const auto p : udp_ports(hosts[i].copy.child->pid())) ports[p] = i;
    }
    auto meter = LoopbackMeter::open();
    if (!meter) std::fprintf(stderr, "%zu tabs: %s; no bit rates\n", tabs, meter.error().to_string().c_str());

    ScreenReader reader(viewer.display);
    if (!reader.ok()) return fail("the viewer's display cannot be opened");
    std::vector<pid_t> host_pids;
    for (const auto& h : hosts) host_pids.push_back(h.copy.child->pid());
    const double viewer0 = lp::process_cpu_seconds(viewer.child->pid()).value_or(0);
    const double hosts0 = cpu_of(host_pids);
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(args.seconds));
    std::thread counting;
    if (meter) {
        row.metered = true;
        counting = std::thread([&] { row.flows = (*meter)->count(ports, tabs, end, row.dropped); });
    }
    StampPolls seen;
    const auto polled = poll_stamp(reader, *at, end, seen, [&]() -> base::Result<void> {
        if (stop()) return base::fail("stopped");
        if (viewer.child->wait_exit(0ms)) return base::fail("the viewer copy ended during the run");
        return base::ok();
    });
    if (counting.joinable()) counting.join();
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    row.viewer_cores = (lp::process_cpu_seconds(viewer.child->pid()).value_or(0) - viewer0) / row.seconds;
    row.host_cores = (cpu_of(host_pids) - hosts0) / row.seconds;
    row.mib = resident_mib(viewer.child->pid());
    row.load = load_average();
    if (!polled) return fail(polled.error().to_string());
    if (seen.log.content_frames() == 0)
        return fail(fmt::format("no stamp read at ({}, {}) in {} polls", at->x, at->y, seen.polls));
    row.front = lp::figures(seen.log, row.seconds, 0);
    return done();
}

void print_rows(const std::vector<Row>& rows, const Args& args) {
    std::printf("\n%zu host copies at %dx%d, screen-content motion at 30 fps; the viewer's screen %dx%d, its window at "
                "its own size, the tab in front at 1:1; WebRTC on loopback:\n\n",
                kHosts, args.host_width, args.host_height, kViewerWidth, kViewerHeight);
    std::printf("| tabs | in front: latency median / p95 / p99 (ms) | content frames seen per s | in front: video | "
                "each tab behind: video | viewer cores | viewer memory (MiB, home page -> with the tabs) | host copies' "
                "cores (all %zu) | load average at the end |\n",
                kHosts);
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
        if (r.error) {
            std::printf("| %zu | failed: %s |\n", r.tabs, r.error->c_str());
            continue;
        }
        std::string front = "-", behind = r.tabs > 1 ? "-" : "(none)";
        if (r.metered && r.flows.size() == r.tabs) {
            front = rates(r.flows.back(), r.seconds);
            if (r.tabs > 1) behind.clear();
            for (std::size_t i = 0; i + 1 < r.tabs; ++i)
                behind += (behind.empty() ? "" : "; ") + rates(r.flows[i], r.seconds);
        }
        const auto mib = [](const std::optional<double>& v) { return v ? fmt::format("{:.0f}", *v) : std::string("?"); };
        std::printf("| %zu | %s / %s / %s | %.1f | %s | %s | %.2f | %s -> %s | %.2f | %s |\n", r.tabs,
                    lp::format_ms(r.front.median_ms).c_str(), lp::format_ms(r.front.p95_ms).c_str(),
                    lp::format_ms(r.front.p99_ms).c_str(), r.front.content_fps, front.c_str(), behind.c_str(),
                    r.viewer_cores, mib(r.idle_mib).c_str(), mib(r.mib).c_str(), r.host_cores, r.load.c_str());
        if (r.dropped) std::printf("  (%zu tabs: %llu packets not counted, the meter fell behind)\n", r.tabs,
                                   static_cast<unsigned long long>(r.dropped));
    }
    std::fflush(stdout);
}

void stop_hosts(std::vector<Host>& hosts) {
    for (auto& h : hosts) {
        if (h.content) {
            h.content->kill(SIGTERM);
            if (!h.content->wait_exit(5s)) h.content->kill(SIGKILL);
            (void)h.content->wait_exit(5s);
        }
        h.copy.stop();
    }
}

int run(const Args& args) {
    const sigset_t stops = block_stop_signals();
    for (const auto& p : {args.program, args.content}) {
        if (!fs::exists(p)) return std::fprintf(stderr, "missing %s\n", p.c_str()), 1;
    }
    const fs::path work = make_temp_dir("tavrune-desktop-tabs");
    if (work.empty()) return std::fprintf(stderr, "no temporary folder\n"), 1;
    tools::signal_server::SignalServer server;
    if (auto s = server.start(); !s) return std::fprintf(stderr, "signalling server: %s\n", s.error().to_string().c_str()), 1;
    std::printf("%u processors, load average %s at the start\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    std::fflush(stdout);

    const std::string password = fresh_password();
    std::vector<Host> hosts(kHosts);
    int failures = 0;
    for (std::size_t i = 0; i < kHosts && failures == 0; ++i) {
        Host& h = hosts[i];
        auto x = demo::Xvfb::start(args.host_width, args.host_height);
        if (!x) {
            std::fprintf(stderr, "host %zu: %s\n", i + 1, x.error().to_string().c_str());
            ++failures;
            break;
        }
        h.x.emplace(std::move(*x));
        h.copy = Copy{fmt::format("host {}", i + 1), work / fmt::format("host-{}", i + 1), h.x->display(), nullptr};
        auto id = start_host(h.copy, args.program, server.url(), password);
        if (!id) {
            std::fprintf(stderr, "host %zu: %s\n", i + 1, id.error().to_string().c_str());
            h.copy.show_log();
            ++failures;
            break;
        }
        h.id = *id;
        // The picture goes above the host's own window: it is mapped after it.
        auto content = demo::ChildProcess::spawn(args.content, {"motion"}, {{"DISPLAY", h.copy.display}});
        if (!content || !(*content)->wait_prefix("READY", 15s)) {
            std::fprintf(stderr, "host %zu: screen-content did not start\n", i + 1);
            if (content) h.content = std::move(*content);
            ++failures;
            break;
        }
        h.content = std::move(*content);
    }
    std::vector<Row> rows;
    bool stopped = false;
    const auto stop = [&] { return stopped = stopped || stop_requested(stops); };
    if (failures == 0) {
        auto viewer_x = demo::Xvfb::start(kViewerWidth, kViewerHeight);
        if (!viewer_x) {
            std::fprintf(stderr, "viewer: %s\n", viewer_x.error().to_string().c_str());
            ++failures;
        } else {
            for (const std::size_t n : args.tabs) {
                Row row;
                for (int attempt = 1; attempt <= args.attempts; ++attempt) {
                    std::printf("%zu tab(s), attempt %d: connecting through the windows...\n", n, attempt);
                    std::fflush(stdout);
                    row = measure(args, n, hosts, server.url(), password, viewer_x->display(),
                                  work / fmt::format("{}-tabs-{}", n, attempt), stop);
                    if (!row.error || stop()) break;
                    std::fprintf(stderr, "%zu tab(s), attempt %d: %s\n", n, attempt, row.error->c_str());
                }
                if (row.error) ++failures;
                rows.push_back(std::move(row));
                if (stop()) break;
            }
        }
    }
    stop_hosts(hosts);
    print_rows(rows, args);
    keep_or_remove(work, args.keep);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) return usage();
    return run(*args);
}
