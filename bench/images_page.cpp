// Main-thread cost of the Images page against the real engine, with references
// built in the same run:
//  - one search keystroke over 2,000 listed images, to the next painted frame,
//    against building a GtkListBox of 2,000 one-label rows and painting it;
//  - a download update that changes only the rate, which the tiles' state key
//    skips, against one that moves the bytes done and rebuilds the tiles.
// Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>

#include <memory>

#include "../tests/daemon/engine_fixture.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "pages/images/images_page.hpp"
#include "shell/app_state.hpp"
#include "shell/job_map.hpp"
#include "shell/router.hpp"
#include "support/main_loop.hpp"
#include "ui/adw.hpp"

namespace {
using namespace cvtest;

constexpr int kImages = 2000;

void pump_idle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main loop until the window's frame clock has painted once more.
void until_painted(Gtk::Widget& widget) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget.gobj());
  int painted = 0;
  const gulong id = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &painted);
  gtk_widget_queue_draw(widget.gobj());
  while (painted == 0) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(clock, id);
}

// The real engine with one image folder of 2,000 files, and the window on the Images page.
struct Setup {
  EngineRoot root;
  std::unique_ptr<EngineProcess> engine;
  Glib::RefPtr<Gtk::Application> application;
  bool ready = false;

  Setup() {
    const fs::path lib = root.path / "library";
    fs::create_directories(lib);
    for (int i = 0; i < kImages; ++i) {
      const char* distro = i % 2 ? "ubuntu" : "debian";
      std::ofstream(lib / (std::string(distro) + "-" + std::to_string(i) + (i % 3 ? ".iso" : ".qcow2")));
    }
    fs::create_directories(root.settings_file().parent_path());
    std::ofstream(root.settings_file()) << nlohmann::json({{"image_folders", {lib.string()}}}).dump();
    engine = std::make_unique<EngineProcess>(root);
    if (!engine->wait_ready()) return;
    ::setenv("CORRIVAN_ENGINE_URL", engine->url().c_str(), 1);
    ::setenv("CORRIVAN_ENGINE_TOKEN", engine->token().c_str(), 1);
    ::setenv("CORRIVAN_RUN_DIR", root.run_dir().c_str(), 1);
    gtk_init();
    Gtk::init_gtkmm_internals();
    application = cv::adw::application_new("app.corrivan.CorrivanImagesBench", G_APPLICATION_NON_UNIQUE);
    application->signal_startup().connect(&cv::on_startup);
    if (!application->register_application()) return;
    cv::build_main_window(application, cv::StartOptions{});
    if (!pump_until([] { return cv::has_app() && cv::app()->model->machines_loaded(); }, 120s)) return;
    cv::show_view(*cv::app(), cv::Route::images());
    ready = pump_until([] { return page() && page()->image_list_settled() && rows_shown() == kImages; }, 120s);
    pump_idle();
  }

  static std::shared_ptr<cv::ImagesPage> page() {
    return std::dynamic_pointer_cast<cv::ImagesPage>(cv::app()->current_page.get());
  }
  static int rows_shown() {
    int n = 0;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
      if (dynamic_cast<Gtk::ListBoxRow*>(&w) && w.get_visible()) ++n;
      for (Gtk::Widget* c = w.get_first_child(); c; c = c->get_next_sibling()) walk(*c);
    };
    walk(*cv::app()->content_box);
    return n;
  }
};

Setup& setup() {
  static Setup* s = new Setup;  // one engine and window for every benchmark; ends with the process
  return *s;
}

Gtk::SearchEntry* search_entry() {
  Gtk::SearchEntry* found = nullptr;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (auto* e = dynamic_cast<Gtk::SearchEntry*>(&w)) found = e;
    for (Gtk::Widget* c = w.get_first_child(); c && !found; c = c->get_next_sibling()) walk(*c);
  };
  walk(*cv::app()->content_box);
  return found;
}

void BM_SearchKeystroke2000Images(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("the engine or the page didn't come up");
  Gtk::SearchEntry* entry = search_entry();
  Gtk::Window& window = *cv::app()->window;
  bool ubuntu = false;
  for (auto _ : state) {
    // Each keystroke swaps which half of the list is shown. The entry's own
    // search delay is left out: the handler runs as when the delay is over.
    ubuntu = !ubuntu;
    entry->set_text(ubuntu ? "ubuntu" : "debian");
    g_signal_emit_by_name(entry->gobj(), "search-changed");
    until_painted(window);
  }
  entry->set_text("");
  g_signal_emit_by_name(entry->gobj(), "search-changed");
  until_painted(window);
}
BENCHMARK(BM_SearchKeystroke2000Images)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Reference_ListBoxOf2000LabelRows(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("the engine or the page didn't come up");
  Gtk::Window& window = *cv::app()->window;
  // Shown where the page is, in a scrolled window of the same size.
  auto* holder = Gtk::make_managed<Gtk::ScrolledWindow>();
  holder->set_vexpand(true);
  cv::PagePtr page = cv::app()->current_page.get();
  cv::app()->content_box->remove(page->widget());
  cv::app()->content_box->append(*holder);
  for (auto _ : state) {
    auto* list = Gtk::make_managed<Gtk::ListBox>();
    for (int i = 0; i < kImages; ++i) list->append(*Gtk::make_managed<Gtk::Label>("image-" + std::to_string(i)));
    holder->set_child(*list);
    until_painted(window);
  }
  holder->unset_child();
  cv::app()->content_box->remove(*holder);
  cv::app()->content_box->append(page->widget());
  pump_idle();
}
BENCHMARK(BM_Reference_ListBoxOf2000LabelRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A running download of the first catalogue entry, as the engine reports it.
cv::Job download_job() {
  cv::Job job;
  job.id = "bench-download";
  job.kind = "download";
  job.title = "Downloading Debian 12 cloud image (x86-64)";
  job.state = "running";
  job.bytes_done = 1 << 20;
  job.bytes_total = 350000000;
  job.rate_bps = 1 << 20;
  return job;
}

void download_updates(benchmark::State& state, bool bytes_move) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("the engine or the page didn't come up");
  if (!pump_until([] {
        Gtk::Widget* tile = nullptr;
        std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
          if (dynamic_cast<Gtk::FlowBoxChild*>(&w) && std::string(w.get_name()) == "debian-12-cloud-amd64") tile = &w;
          for (Gtk::Widget* c = w.get_first_child(); c && !tile; c = c->get_next_sibling()) walk(*c);
        };
        walk(*cv::app()->content_box);
        return tile != nullptr;
      }, 120s))
    return state.SkipWithError("the catalogue didn't load");
  cv::Job job = download_job();
  cv::apply_job_update(*cv::app(), job);
  pump_idle();
  for (auto _ : state) {
    if (bytes_move) {
      *job.bytes_done += 65536;
    } else {
      *job.rate_bps += 1;
    }
    cv::apply_job_update(*cv::app(), job);
    pump_idle();
  }
  job.state = "cancelled";
  cv::apply_job_update(*cv::app(), job);
  pump_idle();
}

void BM_DownloadUpdate_RateOnly(benchmark::State& state) { download_updates(state, false); }
void BM_DownloadUpdate_BytesDone(benchmark::State& state) { download_updates(state, true); }
BENCHMARK(BM_DownloadUpdate_RateOnly)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DownloadUpdate_BytesDone)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
