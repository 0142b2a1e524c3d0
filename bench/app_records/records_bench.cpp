// What the local records cost the GUI thread: loading and rewriting a 10,000-record history, the
// list's memory, one thumbnail of a full-HD frame and one access-log append.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/records/audit_log.hpp"
#include "app/records/history.hpp"
#include "app/records/records_io.hpp"
#include "app/records/thumbs.hpp"
#include "base/clock.hpp"

namespace {

using app::Record;

// Times the disk, text and image work behind the local records. make_history builds repeatable
// input, and a Folder gives a benchmark that touches the disk its own directory for as long as it
// runs. Input is prepared before the timed loop, which then holds just the operation under test.
// The clocks handed to the app code stand at kNow, the start of the newest record, so results
// don't depend on the day of the run.
constexpr std::int64_t kNow = 1'772'712'000;

std::vector<Record> make_history(std::size_t n) {
    std::vector<Record> list;
    list.reserve(n);
    // A fixed seed with mt19937, whose sequence the standard defines, yields the same random
    // numbers in every run, so timings compare like with like.
    std::mt19937 rng(29);
    for (std::size_t i = 0; i < n; ++i) {
        Record r;
        // Newest first, 3,000 s apart: the last of 10,000 records starts 29,997,000 s, about 347
        // days, before kNow.
        r.start = kNow - static_cast<std::int64_t>(i) * 3'000;
        // The operators apply left to right, so the second part is a multiple of 100 up to
        // 999,999,900. The ids are unique even if that part repeats, because each start differs.
        r.id = fmt::format("{}-{}", r.start, rng() % 10'000'000 * 100);
        r.synced = i % 3 != 0;
        r.secs = rng() % 7'200;
        // The sum runs from 100,000,000 to 999,999,999, so the text has nine digits in every
        // record.
        r.device = fmt::format("{}", 100'000'000 + rng() % 900'000'000);
        // The texts mix lengths on purpose for heap_bytes: "Kasa" fits inside a string object, the
        // other alias does not. A quarter of the customers are empty and one record in five has a
        // note.
        r.alias = i % 2 ? "Muhasebe bilgisayarı" : "Kasa";
        r.customer = i % 4 ? "Örnek Ticaret A.Ş." : "";
        r.note = i % 5 ? "" : "Yazıcı sürücüsü güncellendi, ağ paylaşımı düzeltildi.";
        list.push_back(std::move(r));
    }
    return list;
}

// The process id keeps two runs at the same time apart. Within one process the path is the same
// each time, so two Folders must not be alive together: the first to go would delete the other's
// files.
struct Folder {
    std::filesystem::path path;
    Folder() {
        path = std::filesystem::temp_directory_path() / fmt::format("tavrune-records-bench-{}", ::getpid());
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Counts the characters and the terminator: capacity 15 gives 0, capacity 30 gives 31. The
// allocator's own overhead is not included.
std::size_t heap_bytes(const std::string& s) {
    // Texts longer than the in-object buffer live on the heap.
    return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

void BM_LoadHistory10k(benchmark::State& state) {
    Folder folder;
    const auto list = make_history(10'000);
    if (!app::write_history(list, folder.path)) state.SkipWithError("write failed");
    const base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
    std::size_t loaded = 0;
    for (auto _ : state) {
        // The list is destroyed at the end of each iteration, so the time covers freeing the
        // records as well as loading them.
        auto back = app::load_history(folder.path, clock);
        loaded = back.size();
        benchmark::DoNotOptimize(back);
    }
    // Checked after the loop, so the comparison costs no measured time; it sees the size from the
    // last load.
    if (loaded != list.size()) state.SkipWithError("load lost records");
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(app::history_path(folder.path)));
}
BENCHMARK(BM_LoadHistory10k)->Unit(benchmark::kMillisecond);

void BM_RewriteHistory10k(benchmark::State& state) {
    Folder folder;
    const auto list = make_history(10'000);
    for (auto _ : state) {
        if (!app::write_history(list, folder.path)) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_RewriteHistory10k)->Unit(benchmark::kMillisecond);

// What the GUI thread pays when the file write goes to the writer's thread.
void BM_RewriteHistory10kInBackground(benchmark::State& state) {
    Folder folder;
    const auto list = make_history(10'000);
    // Declared after the folder, so the writer is destroyed before its directory is removed.
    app::HistoryWriter writer(folder.path);
    for (auto _ : state) {
        writer.write(list);
        state.PauseTiming();
        // Waiting with the timer paused lets each write() start with the previous one finished, so
        // a backlog can't distort the next sample.
        if (!writer.flush(std::chrono::seconds(30))) state.SkipWithError("write did not finish");
        state.ResumeTiming();
    }
    if (!writer.last_status()) state.SkipWithError("write failed");
}
BENCHMARK(BM_RewriteHistory10kInBackground)->Unit(benchmark::kMillisecond);

// The text alone, without the file: what the rewrite costs before the atomic write.
void BM_HistoryText10k(benchmark::State& state) {
    const auto list = make_history(10'000);
    for (auto _ : state) {
        auto text = app::history_file_text(list);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_HistoryText10k)->Unit(benchmark::kMillisecond);

void BM_HistoryListMemory10k(benchmark::State& state) {
    Folder folder;
    (void)app::write_history(make_history(10'000), folder.path);
    const base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
    // Loading the list back, rather than measuring the generated one, gives the string and vector
    // capacities that the app's own loader leaves.
    const auto list = app::load_history(folder.path, clock);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Capacity, not size, so slots reserved but unused are counted too. The total restarts in
        // each iteration; the counters are the result here, and the time is merely that of the
        // walk.
        bytes = list.capacity() * sizeof(Record);
        for (const Record& r : list) {
            bytes += heap_bytes(r.id) + heap_bytes(r.device) + heap_bytes(r.alias) + heap_bytes(r.customer) +
                     heap_bytes(r.note);
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["list_bytes"] = static_cast<double>(bytes);
    state.counters["record_size"] = static_cast<double>(sizeof(Record));
}
BENCHMARK(BM_HistoryListMemory10k);

void BM_ScaleThumbnail1920x1080(benchmark::State& state) {
    core::record::RgbaFrame frame;
    frame.width = 1920;
    frame.height = 1080;
    frame.pixels.resize(std::size_t{1920} * 1080 * 4);
    std::mt19937 rng(1);
    // Keeps the low eight bits of each number, filling all four channels with noise.
    for (auto& b : frame.pixels) b = static_cast<std::uint8_t>(rng());
    for (auto _ : state) {
        auto t = app::thumbs::scale_thumbnail(frame);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ScaleThumbnail1920x1080)->Unit(benchmark::kMicrosecond);

void BM_SaveThumbnail320x180(benchmark::State& state) {
    Folder folder;
    core::record::RgbaFrame frame;
    frame.width = 1920;
    frame.height = 1080;
    frame.pixels.resize(std::size_t{1920} * 1080 * 4);
    // i / 4 is the pixel and % 1920 its column, so each row is the same ramp from 0 to 239: column
    // 800 gets 100 in all four bytes.
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i / 4 % 1920 / 8);
    // Scaled once up front, so the loop times the save alone.
    const auto thumb = *app::thumbs::scale_thumbnail(frame);
    for (auto _ : state) {
        if (!app::thumbs::save_thumbnail("123456789", thumb, folder.path)) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveThumbnail320x180)->Unit(benchmark::kMillisecond);

// One access-log entry as the event pump appends it: open, lock, length, write, close.
void BM_AppendAuditEntry(benchmark::State& state) {
    Folder folder;
    const auto clock = base::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    // The list and the folder last for the whole loop, so each append works on what the earlier
    // ones left.
    std::vector<app::host_ui::AuditEntry> list;
    for (auto _ : state) {
        app::host_ui::append_audit_entry(list, app::host_ui::AuditKind::FileReceived, "123456789", "rapor-2026.pdf",
                                         folder.path, clock);
    }
}
BENCHMARK(BM_AppendAuditEntry)->Unit(benchmark::kMicrosecond);

// The history read at start (10,000 records), through the capped reader.
void BM_ReadHistoryFile10k(benchmark::State& state) {
    Folder folder;
    const auto list = make_history(10'000);
    if (!app::write_history(list, folder.path)) state.SkipWithError("write failed");
    for (auto _ : state) {
        // Stops at the text and builds no Records, so comparing this with BM_LoadHistory10k
        // separates reading from parsing.
        auto file = app::records_io::read_utf8_file(app::history_path(folder.path));
        benchmark::DoNotOptimize(file.text.data());
    }
}
BENCHMARK(BM_ReadHistoryFile10k)->Unit(benchmark::kMillisecond);

}  // namespace
