// One headless frame of the chat panel (300 points at the right of a 1280 x 760 window), kept to
// the bottom: conversations of 10 and 10,000 lines, the long one also as put into the state
// directly (beyond the bound), a host sending 300 lines a second (5 new lines every frame), and a
// window being resized.
#include <string>

#include <benchmark/benchmark.h>

#include "app/screens/session_window/chat_window.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

std::string line(std::int64_t i) {
    // Lines of a few words and some of several lines once wrapped.
    std::string s = "satır " + std::to_string(i) + ": yazıcı yine çalışmıyor";
    if (i % 5 == 0) s += ", kağıt sıkışmış olabilir mi? Sürücüyü yeniden kuruyorum, birkaç dakika sürebilir.";
    return s;
}

struct Chat {
    // As the window's OpenGL 3 renderer: draw lists past 65,536 vertices are drawn in pieces.
    Chat() { ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset; }
    ui_harness::Harness harness{ImVec2(1280, 760)};
    app::ChatState chat;
    void frame() {
        harness.frame([&](app::toolkit::Gui& gui) { (void)app::session_ui::chat_panel(chat, gui, "viewer_chat"); });
    }
};

// The chat's lines as the pump and the window append them (bounded).
void BM_ChatFrame(benchmark::State& state) {
    Chat c;
    c.chat.open = true;
    for (std::int64_t i = 0; i < state.range(0); ++i) c.chat.receive(line(i));
    for (int i = 0; i < 4; ++i) c.frame();
    for (auto _ : state) c.frame();
    state.counters["lines_kept"] = static_cast<double>(c.chat.lines.size());
}
BENCHMARK(BM_ChatFrame)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Lines put into the state directly, past the bound: the frame still costs the visible bubbles.
void BM_ChatFrameUnbounded(benchmark::State& state) {
    Chat c;
    c.chat.open = true;
    for (std::int64_t i = 0; i < state.range(0); ++i) c.chat.lines.push_back(app::ChatLine{i % 3 == 0, line(i)});
    for (int i = 0; i < 4; ++i) c.frame();
    for (auto _ : state) c.frame();
}
BENCHMARK(BM_ChatFrameUnbounded)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// 300 lines a second at 60 frames a second, over a conversation already at the bound.
void BM_ChatFlood(benchmark::State& state) {
    Chat c;
    c.chat.open = true;
    std::int64_t next = 0;
    for (; next < 10'000; ++next) c.chat.receive(line(next));
    for (int i = 0; i < 4; ++i) c.frame();
    for (auto _ : state) {
        for (int k = 0; k < 5; ++k) c.chat.receive(line(next++));
        c.frame();
    }
}
BENCHMARK(BM_ChatFlood)->Unit(benchmark::kMicrosecond);

// A window being resized below 600 points (the panel takes its whole width): every frame a new
// width, so every kept line is measured again; the bound keeps this from growing with the chat.
void BM_ChatResizing(benchmark::State& state) {
    Chat c;
    c.chat.open = true;
    for (std::int64_t i = 0; i < 10'000; ++i) c.chat.receive(line(i));
    float width = 560;
    for (int i = 0; i < 4; ++i) c.frame();
    for (auto _ : state) {
        width = width == 560 ? 559 : 560;
        ImGui::GetIO().DisplaySize = ImVec2(width, 760);
        c.frame();
    }
}
BENCHMARK(BM_ChatResizing)->Unit(benchmark::kMicrosecond);

}  // namespace
