#include "platform/x11_clipboard.hpp"
// Before Xlib, whose macros (Status, None) would break the error types.
#include "platform/x11/display.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using x11::DisplayPtr;

constexpr auto kStepTimeout = std::chrono::milliseconds(1000);
constexpr auto kWriteTimeout = std::chrono::milliseconds(2000);
constexpr auto kStaleTransfer = std::chrono::seconds(5);
// Texts above this go out in INCR pieces of this size; well below any server's request limit.
constexpr std::size_t kIncrChunk = 65'536;
// A reader stops collecting a transfer beyond this; far above the largest text the callers keep.
constexpr std::size_t kReadCap = 64u << 20;

struct Atoms {
    Atom clipboard, utf8, string, text, targets, incr, property;

    static Atoms intern(Display* d) {
        return {XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False), XA_STRING,
                XInternAtom(d, "TEXT", False),      XInternAtom(d, "TARGETS", False),
                XInternAtom(d, "INCR", False),      XInternAtom(d, "TAVRUNE_CLIPBOARD", False)};
    }
};

Window make_window(Display* d) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    return w;
}

// Waits until the connection has input or `deadline` passes; false on time-out or a lost server.
bool wait_input(Display* d, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0 && !x11::connection_lost(d);
}

std::string latin1_to_utf8(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = data[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Characters outside Latin-1 (and broken sequences) become "?".
std::string utf8_to_latin1(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        if (len == 1) {
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        } else {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            const unsigned cp = ((c & 0x1F) << 6) | (c1 & 0x3F);
            out.push_back(len == 2 && cp >= 0x80 && cp <= 0xFF ? static_cast<char>(cp) : '?');
        }
        i += len;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Exit. Xlib frees its global locks in its library destructor (XFreeThreads) as the process ends;
// any call after that which takes them (opening or closing a connection, an extension's lookup)
// crashes. Clipboard threads are detached and may still be ending then (a watcher that was just
// told to stop closes its connection as its thread ends), so before the library destructors run,
// exit turns new calls away, waits for those under way and stops the owner thread.

class ExitGate {
public:
    // Never destroyed: threads ending after exit began still ask it.
    static ExitGate& get() {
        static auto* gate = new ExitGate();
        return *gate;
    }

    // False once exit has begun: the caller must not touch Xlib then.
    bool enter() {
        std::lock_guard lock(m_);
        if (closed_) return false;
        ++busy_;
        return true;
    }
    void leave() {
        std::lock_guard lock(m_);
        if (--busy_ == 0) idle_.notify_all();
    }
    bool closed() const { return closed_.load(); }

    // Turns later calls away and waits (at most `limit`) for those under way.
    void close(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        closed_ = true;
        idle_.wait_for(lock, limit, [this] { return busy_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable idle_;
    int busy_ = 0;
    std::atomic<bool> closed_{false};
};

// Holds the gate for one scope; `ok` is false when exit has begun.
struct GateHold {
    bool ok = ExitGate::get().enter();
    GateHold() = default;
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    ~GateHold() {
        if (ok) ExitGate::get().leave();
    }
};

void stop_at_exit();

// Registered on the first clipboard call, after Xlib was loaded: it runs before Xlib's destructor.
void register_exit_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(stop_at_exit); });
}

// ---------------------------------------------------------------------------------------------
// Reading: one connection per calling thread.

class Reader {
public:
    static std::unique_ptr<Reader> open(const std::string& name) {
        auto d = x11::open_display(name);
        if (!d) return nullptr;
        return std::unique_ptr<Reader>(new Reader(std::move(*d), name));
    }
    ~Reader() {
        // Often a thread's end; once exit has begun the connection goes with the process.
        const GateHold hold;
        if (!hold.ok) {
            (void)d_.release();
            return;
        }
        if (!x11::connection_lost(d_.get())) XDestroyWindow(d_.get(), win_);
        d_.reset();
    }

    const std::string& name() const { return name_; }
    bool lost() const { return x11::connection_lost(d_.get()); }

    std::optional<std::string> read() {
        drain();
        if (cache_valid_) return cache_;
        changed_ = false;
        std::optional<std::string> text;
        if (XGetSelectionOwner(d_.get(), atoms_.clipboard) != None) {
            bool answered = false;
            for (Atom target : {atoms_.utf8, atoms_.string}) {
                Transfer t = convert(target);
                if (t.timed_out) return std::nullopt;  // a busy owner: try again next time
                if (!t.refused) {
                    if (t.type == atoms_.string) t.bytes = latin1_to_utf8(
                        reinterpret_cast<const unsigned char*>(t.bytes.data()), t.bytes.size());
                    text = std::move(t.bytes);
                    answered = true;
                    break;
                }
            }
            if (!answered) text.reset();
        }
        // Without owner change notices every read asks again; with them, until the next change.
        cache_ = text;
        cache_valid_ = has_xfixes_ && !changed_;
        return text;
    }

private:
    struct Transfer {
        bool refused = false;
        bool timed_out = false;
        Atom type = None;
        std::string bytes;
    };

    Reader(DisplayPtr d, std::string name) : d_(std::move(d)), name_(std::move(name)) {
        Display* dpy = d_.get();
        atoms_ = Atoms::intern(dpy);
        win_ = make_window(dpy);
        int error_base = 0;
        if (XFixesQueryExtension(dpy, &fixes_base_, &error_base)) {
            has_xfixes_ = true;
            XFixesSelectSelectionInput(dpy, win_, atoms_.clipboard,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
        XFlush(dpy);
    }

    void note(const XEvent& ev) {
        if (has_xfixes_ && ev.type == fixes_base_ + XFixesSelectionNotify) {
            cache_valid_ = false;
            changed_ = true;
        }
    }

    void drain() {
        while (!lost() && XPending(d_.get()) > 0) {
            XEvent ev;
            XNextEvent(d_.get(), &ev);
            note(ev);
        }
    }

    // Waits for the first event that `match` accepts, noting owner changes on the way.
    template <class Match>
    bool wait_for(Match match, XEvent& out) {
        const auto deadline = Clock::now() + kStepTimeout;
        for (;;) {
            while (!lost() && XPending(d_.get()) > 0) {
                XNextEvent(d_.get(), &out);
                note(out);
                if (match(out)) return true;
            }
            if (lost() || ExitGate::get().closed() || !wait_input(d_.get(), deadline)) return false;
        }
    }

    // Reads and deletes our property; false when it is missing.
    bool take_property(Atom& type, std::string& bytes) {
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_.get(), win_, atoms_.property, 0, LONG_MAX / 4, True, AnyPropertyType, &actual,
                               &format, &items, &after, &data) != Success) {
            return false;
        }
        type = actual;
        if (data) {
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            bytes.assign(reinterpret_cast<const char*>(data), items * unit);
            XFree(data);
        } else {
            bytes.clear();
        }
        return actual != None;
    }

    Transfer convert(Atom target) {
        Display* dpy = d_.get();
        Transfer t;
        XDeleteProperty(dpy, win_, atoms_.property);
        XConvertSelection(dpy, atoms_.clipboard, target, atoms_.property, win_, CurrentTime);
        XFlush(dpy);
        XEvent ev;
        const bool got = wait_for(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                       e.xselection.selection == atoms_.clipboard;
            },
            ev);
        if (!got) {
            t.timed_out = true;
            return t;
        }
        if (ev.xselection.property == None || !take_property(t.type, t.bytes)) {
            t.refused = true;
            return t;
        }
        if (t.type == atoms_.incr) return read_incr(t);
        return t;
    }

    // The owner sends pieces, each after we delete the previous one; an empty piece ends it.
    Transfer read_incr(Transfer t) {
        t.bytes.clear();
        t.type = None;
        for (;;) {
            XEvent ev;
            const bool got = wait_for(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == win_ &&
                           e.xproperty.atom == atoms_.property && e.xproperty.state == PropertyNewValue;
                },
                ev);
            if (!got) {
                t.timed_out = true;
                return t;
            }
            Atom type = None;
            std::string piece;
            if (!take_property(type, piece)) continue;
            if (piece.empty()) return t;
            t.type = type;
            if (t.bytes.size() + piece.size() > kReadCap) {
                t.timed_out = true;  // abandon an absurd transfer; nothing is kept
                return t;
            }
            t.bytes += piece;
        }
    }

    DisplayPtr d_;
    std::string name_;
    Atoms atoms_{};
    Window win_ = None;
    bool has_xfixes_ = false;
    int fixes_base_ = 0;
    bool cache_valid_ = false;
    bool changed_ = false;
    std::optional<std::string> cache_;
};

// ---------------------------------------------------------------------------------------------
// Owning: one thread per process serves what we wrote.

class Owner {
public:
    static std::unique_ptr<Owner> start(const std::string& name) {
        auto d = x11::open_display(name);
        if (!d) return nullptr;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
        return std::unique_ptr<Owner>(new Owner(std::move(*d), name, fds));
    }

    ~Owner() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        ::close(wake_rd_);
        ::close(wake_wr_);
    }

    const std::string& name() const { return name_; }
    bool alive() const { return !finished_.load(); }

    bool write(std::string text) {
        std::promise<bool> done;
        auto result = done.get_future();
        {
            std::lock_guard lock(m_);
            if (stopping_) return false;
            requests_.push_back({std::move(text), std::move(done)});
        }
        wake();
        if (result.wait_for(kWriteTimeout) != std::future_status::ready) return false;
        return result.get();
    }

private:
    struct Request {
        std::string text;
        std::promise<bool> done;
    };
    struct Incr {
        std::string data;
        Atom type = None;
        std::size_t offset = 0;
        Clock::time_point last = Clock::now();
    };

    Owner(DisplayPtr d, std::string name, const int fds[2])
        : d_(std::move(d)), name_(std::move(name)), wake_rd_(fds[0]), wake_wr_(fds[1]) {
        atoms_ = Atoms::intern(d_.get());
        win_ = make_window(d_.get());
        XFlush(d_.get());
        thread_ = std::thread([this] { run(); });
    }

    void wake() {
        const char b = 1;
        [[maybe_unused]] const auto n = ::write(wake_wr_, &b, 1);
    }

    void run() {
        Display* dpy = d_.get();
        for (;;) {
            take_requests();
            while (!x11::connection_lost(dpy) && XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                handle(ev);
            }
            if (x11::connection_lost(dpy)) break;
            {
                std::lock_guard lock(m_);
                if (stopping_) break;
            }
            expire_transfers();
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_rd_, POLLIN, 0}};
            ::poll(p, 2, incr_.empty() ? -1 : 1000);
            char buf[64];
            while (::read(wake_rd_, buf, sizeof buf) > 0) {
            }
        }
        finished_ = true;
        fail_requests();
        if (!x11::connection_lost(dpy)) XDestroyWindow(dpy, win_);
        // Closed here, not by whoever destroys the owner: the thread that met a lost server keeps
        // the connection locked, and a close from any other thread would wait for it forever.
        d_.reset();
    }

    void take_requests() {
        std::deque<Request> pending;
        {
            std::lock_guard lock(m_);
            pending.swap(requests_);
        }
        Display* dpy = d_.get();
        for (auto& r : pending) {
            text_ = std::move(r.text);
            XSetSelectionOwner(dpy, atoms_.clipboard, win_, CurrentTime);
            owned_ = !x11::connection_lost(dpy) && XGetSelectionOwner(dpy, atoms_.clipboard) == win_;
            r.done.set_value(owned_);
        }
    }

    void fail_requests() {
        std::lock_guard lock(m_);
        stopping_ = true;
        for (auto& r : requests_) r.done.set_value(false);
        requests_.clear();
    }

    void handle(const XEvent& ev) {
        switch (ev.type) {
            case SelectionRequest:
                serve(ev.xselectionrequest);
                break;
            case SelectionClear:
                if (ev.xselectionclear.selection == atoms_.clipboard) owned_ = false;
                break;
            case PropertyNotify:
                if (ev.xproperty.state == PropertyDelete) continue_incr(ev.xproperty.window, ev.xproperty.atom);
                break;
            default:
                break;
        }
    }

    void serve(const XSelectionRequestEvent& req) {
        Display* dpy = d_.get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        // Obsolete requestors name no property: the target serves as one.
        const Atom property = req.property == None ? req.target : req.property;
        if (owned_ && req.selection == atoms_.clipboard) {
            if (req.target == atoms_.targets) {
                const Atom list[] = {atoms_.targets, atoms_.utf8, atoms_.string, atoms_.text};
                XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 4);
                reply.property = property;
            } else if (req.target == atoms_.utf8 || req.target == atoms_.text || req.target == atoms_.string) {
                const bool latin1 = req.target == atoms_.string;
                send_text(req.requestor, property, latin1 ? atoms_.string : atoms_.utf8,
                          latin1 ? utf8_to_latin1(text_) : text_);
                reply.property = property;
            }
        }
        XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy);
    }

    void send_text(Window requestor, Atom property, Atom type, std::string data) {
        Display* dpy = d_.get();
        if (data.size() <= kIncrChunk) {
            XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
            return;
        }
        // Announce the size, then answer each deletion of the property with the next piece.
        XSelectInput(dpy, requestor, PropertyChangeMask);
        const long size = static_cast<long>(data.size());
        XChangeProperty(dpy, requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        incr_[{requestor, property}] = Incr{std::move(data), type, 0, Clock::now()};
    }

    void continue_incr(Window w, Atom property) {
        const auto it = incr_.find({w, property});
        if (it == incr_.end()) return;
        Incr& t = it->second;
        const std::size_t n = std::min(kIncrChunk, t.data.size() - t.offset);
        XChangeProperty(d_.get(), w, property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), static_cast<int>(n));
        t.offset += n;
        t.last = Clock::now();
        if (n == 0) finish_incr(it);
        XFlush(d_.get());
    }

    void finish_incr(std::map<std::pair<Window, Atom>, Incr>::iterator it) {
        const Window w = it->first.first;
        incr_.erase(it);
        for (const auto& [key, t] : incr_) {
            if (key.first == w) return;
        }
        XSelectInput(d_.get(), w, NoEventMask);
    }

    // A requestor that went away mid-transfer never deletes the property again.
    void expire_transfers() {
        const auto now = Clock::now();
        for (auto it = incr_.begin(); it != incr_.end();) {
            auto next = std::next(it);
            if (now - it->second.last > kStaleTransfer) finish_incr(it);
            it = next;
        }
    }

    DisplayPtr d_;  // the owner thread's once it runs
    std::string name_;
    int wake_rd_;
    int wake_wr_;
    Atoms atoms_{};
    Window win_ = None;
    std::thread thread_;
    std::atomic<bool> finished_{false};

    std::mutex m_;
    std::deque<Request> requests_;
    bool stopping_ = false;

    // Owner thread only.
    std::string text_;
    bool owned_ = false;
    std::map<std::pair<Window, Atom>, Incr> incr_;
};

// The process's one owner, for the display the session is on now. It serves until the process
// ends; static destruction leaves it alone (the slot is never destroyed), exit stops it.
std::mutex g_owner_m;
std::unique_ptr<Owner>& owner_slot() {
    static auto* owner = new std::unique_ptr<Owner>();
    return *owner;
}

// Calls under way at exit end within a step (a read sees the gate closed after its current wait)
// or a round trip; the bound is far above that because under a sanitizer the first report of a
// process (one it then suppresses) takes seconds to symbolise, and a close cut short by it crashed.
constexpr auto kExitWait = std::chrono::seconds(30);

void stop_at_exit() {
    ExitGate::get().close(kExitWait);
    // A write under way finishes first (it holds the lock for kWriteTimeout at most).
    std::lock_guard lock(g_owner_m);
    owner_slot().reset();
}

}  // namespace

std::optional<std::string> clipboard_read_text() {
    thread_local std::unique_ptr<Reader> reader;
    const std::string name = x11::display_from_env();
    if (name.empty()) return std::nullopt;
    register_exit_once();
    const GateHold hold;
    if (!hold.ok) return std::nullopt;
    if (!reader || reader->name() != name || reader->lost()) {
        reader.reset();
        reader = Reader::open(name);
        if (!reader) return std::nullopt;
    }
    return reader->read();
}

bool clipboard_write_text(std::string text) {
    const std::string name = x11::display_from_env();
    if (name.empty()) return false;
    register_exit_once();
    std::lock_guard lock(g_owner_m);
    if (ExitGate::get().closed()) return false;
    auto& owner = owner_slot();
    if (!owner || owner->name() != name || !owner->alive()) {
        owner.reset();
        owner = Owner::start(name);
        if (!owner) return false;
    }
    return owner->write(std::move(text));
}

}  // namespace platform
