// Main-thread time of one Logs tab refresh: the tab shows a 2,000-line tail and
// each poll brings the same tail moved on by 50 lines. Only the new lines are
// appended (and the oldest dropped); the full replacement is measured beside it
// for reference. Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <nlohmann/json.hpp>

#include "pages/vm_tools/logs_tab.hpp"
#include "shell/app_state.hpp"

namespace {

constexpr int kTail = 2000;
constexpr int kPerPoll = 50;

// A QEMU log line as the engine sends it: time stamp and a message.
std::string log_line(int n) {
  return "2026-12-16T00:15:" + std::to_string(10 + n % 50) + ".123456Z qemu-system-x86_64: line " + std::to_string(n) +
         " of the machine's log, about as long as the lines QEMU writes";
}

// The reply of the poll that ends at line `last` (exclusive).
nlohmann::json tail_reply(int last) {
  nlohmann::json lines = nlohmann::json::array();
  for (int n = std::max(0, last - kTail); n < last; ++n) lines.push_back(log_line(n));
  return {{"lines", std::move(lines)}};
}

struct Shown {
  Gtk::Window window;
  cv::LogsTab tab{"bench", "log", cv::LineText(cv::readonly_text_view()), false, nullptr};
  Shown() {
    window.set_default_size(1000, 700);
    window.set_child(*tab.text.area().scrolled);
    window.present();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  ~Shown() { window.destroy(); }
};

void setup_gtk() {
  static bool done = false;
  if (done) return;
  gtk_init();
  Gtk::init_gtkmm_internals();
  cv::install_app(std::make_shared<cv::AppState>());
  done = true;
}

// Each iteration is one poll: the reply's follow-up on the main thread.
void BM_LogsPollOf50NewLines(benchmark::State& st) {
  setup_gtk();
  Shown shown;
  int last = kTail;
  cv::show_log_tail(shown.tab, tail_reply(last), "log");
  for (auto _ : st) {
    st.PauseTiming();
    last += kPerPoll;
    cv::Result<nlohmann::json> reply = tail_reply(last);
    st.ResumeTiming();
    cv::show_log_tail(shown.tab, reply, "log");
    if (st.range(0)) {
      // With the layout, redraw and scroll the main loop does before the next event.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
  st.counters["lines"] = static_cast<double>(shown.tab.text.lines().size());
}
BENCHMARK(BM_LogsPollOf50NewLines)->Arg(0)->Arg(1)->ArgName("with_main_loop")->Unit(benchmark::kMillisecond);

// For reference: the same polls shown by replacing the whole text.
void BM_LogsPollReplacingTheText(benchmark::State& st) {
  setup_gtk();
  Shown shown;
  Gtk::TextView* view = shown.tab.text.area().view;
  Gtk::ScrolledWindow* scrolled = shown.tab.text.area().scrolled;
  int last = kTail;
  for (auto _ : st) {
    st.PauseTiming();
    last += kPerPoll;
    nlohmann::json reply = tail_reply(last);
    st.ResumeTiming();
    std::string text;
    for (const auto& line : reply["lines"]) {
      if (!text.empty()) text += '\n';
      text += line.get<std::string>();
    }
    cv::set_text_scroll_to_end(*view, *scrolled, text);
    if (st.range(0)) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
}
BENCHMARK(BM_LogsPollReplacingTheText)->Arg(0)->Arg(1)->ArgName("with_main_loop")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
