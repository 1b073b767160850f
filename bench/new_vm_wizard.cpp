// Main-thread time of the new-machine wizard up to the first painted frame:
// choosing the "linux-cloud" template with an empty and with a 2,000-image
// library (the Library lists are built when first shown, so the two should be
// close), and building the wizard's Template step against the library page, as a
// route change does. Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <gtkmm/init.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/page_builders.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "shell/app_state.hpp"
#include "shell/router.hpp"

namespace {

using namespace std::chrono_literals;

struct Display {
  Display() {
    gtk_init();
    Gtk::init_gtkmm_internals();
    state = std::make_shared<cv::AppState>();
    state->model->set_machines_loaded(true);
    state->model->set_host(std::make_shared<const nlohmann::json>(nlohmann::json{{"cpus", 8}, {"memory_mib", 16384}}));
    cv::install_app(state);
    window = new Gtk::Window();
    window->set_default_size(1180, 780);
    window->present();
  }
  // Pumps the loop until the window's frame clock has painted once more.
  void wait_painted() {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window->gobj()));
    bool painted = false;
    const gulong id = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }),
                                               &painted);
    gtk_widget_queue_draw(GTK_WIDGET(window->gobj()));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!painted && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(100us);
    g_signal_handler_disconnect(clock, id);
  }
  std::shared_ptr<cv::AppState> state;
  Gtk::Window* window;
};

Display& display() {
  static Display* d = new Display();
  return *d;
}

cv::TemplateDef linux_cloud() {
  cv::TemplateDef def;
  def.id = "linux-cloud";
  def.label = "Linux cloud image";
  def.description = "A ready-made Linux disk image that sets itself up at first boot.";
  def.os_family = "linux";
  def.defaults = {2048, 2, 20};
  const auto field = [](std::string key, std::string label, std::string kind, bool advanced) {
    cv::TemplateField f;
    f.key = std::move(key);
    f.label = std::move(label);
    f.kind = std::move(kind);
    f.advanced = advanced;
    return f;
  };
  cv::TemplateField image = field("image", "Cloud image", "file", false);
  image.required = true;
  image.accept = std::vector<std::string>{"cloud"};
  def.fields = {image,
                field("username", "User name", "text", false),
                field("password", "Password", "password", false),
                field("ssh_keys", "SSH keys", "sshkeys", false),
                field("hostname", "Host name", "text", true),
                field("ssh_forward", "Reach SSH from this computer", "toggle", true)};
  def.notes_md = "The image is copied into the library.\n\n- At first boot the guest creates **your user**.";
  return def;
}

void BM_ChooseLinuxCloudToFirstPaint(benchmark::State& st) {
  Display& d = display();
  auto page = std::make_shared<cv::NewVmWizard>(cv::page_context(*d.state), std::nullopt);
  page->templates = std::vector<cv::TemplateDef>{linux_cloud()};
  std::vector<cv::ImageEntry> images;
  for (int i = 0; i < st.range(0); ++i) {
    cv::ImageEntry e;
    e.name = "image-" + std::to_string(i) + (i % 2 ? "-cloud.qcow2" : ".iso");
    e.path = "/srv/images/" + e.name;
    e.kind = i % 2 ? "cloud" : "iso";
    e.bytes = 1 << 30;
    images.push_back(e);
  }
  page->images = std::make_shared<const std::vector<cv::ImageEntry>>(std::move(images));
  page->render_template_tiles();
  d.window->set_child(page->widget());
  d.wait_painted();
  for (auto _ : st) {
    page->form.reset();  // so the form is built again
    page->set_step(1);
    d.wait_painted();
    const auto start = std::chrono::steady_clock::now();
    page->choose_template(page->templates->front());
    d.wait_painted();
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  d.window->unset_child();
}
BENCHMARK(BM_ChooseLinuxCloudToFirstPaint)->Arg(0)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Building the page a route names, up to its first painted frame (no engine:
// the wizard shows its Template step's spinner, the library its welcome).
void BM_RouteToFirstPaint(benchmark::State& st) {
  Display& d = display();
  const cv::Route::Kind kind = st.range(0) ? cv::Route::Kind::NewVm : cv::Route::Kind::Home;
  const cv::PageBuilder* build = cv::find_page_builder(kind);
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    cv::PagePtr page =
        (*build)(kind == cv::Route::Kind::NewVm ? cv::Route::new_vm() : cv::Route::home(), cv::page_context(*d.state));
    d.window->set_child(page->widget());
    d.wait_painted();
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    d.window->unset_child();
  }
}
BENCHMARK(BM_RouteToFirstPaint)->ArgName("new_vm")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
