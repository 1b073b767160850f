#include "pages/hardware/hardware_view.hpp"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <gdkmm/frameclock.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/hardware/hardware_choices.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "pages/hardware/request_queue.hpp"
#include "ui/adw.hpp"
#include "ui/labels.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

constexpr const char* kRunningBanner =
    "This virtual machine is running. Changes apply the next time it starts; CD-ROM media can be changed now.";

}  // namespace

Json shown_config(const HardwareView& view) {
  Json shown = view.config;
  for (const ConfigEdit* edit : view.queue->waiting_edits(&view)) {
    auto applied = apply_edit(shown, *edit);
    if (auto* ok = std::get_if<AppliedEdit>(&applied); ok && !ok->unchanged) shown = std::move(ok->body);
  }
  return shown;
}

namespace {

// Rebuilds, then reveals the key a load left pending.
void rebuild_and_reveal_pending(HardwareView& view) {
  rebuild_hardware_view(view);
  if (auto key = std::exchange(view.pending_reveal, std::nullopt)) schedule_view_step(view, *key);
}

// Capabilities fetched by earlier tabs, for the next one: a tab opened again then
// waits for one request, not two. Main thread. Kept per engine and build while
// the engine's host facts stay the same (a build added, removed or upgraded
// changes them).
struct KeptCaps {
  JsonValuePtr host;
  std::map<std::pair<std::string, std::string>, Json> by_build;  // engine URL, install
};

KeptCaps& kept_caps(const HardwareView& view) {
  static auto* kept = new KeptCaps;
  JsonValuePtr host = view.context.model->host();
  if (host != kept->host && !(host && kept->host && *host == *kept->host)) kept->by_build.clear();
  kept->host = host;
  return *kept;
}

// Fetches the capabilities of the build the stored configuration runs on when
// none are known for it, then runs `then`.
void with_caps(const HardwareViewPtr& view, std::optional<EngineClient> client, std::function<void()> then) {
  const std::string install = effective_qemu_install(*view);
  if (install.empty() || !client || known_caps(*view, client->base_url(), install)) {
    then();
    return;
  }
  // The devices summary needs no capabilities: it shows while the sections wait for
  // them (QEMU is asked for its lists on a build's first request, which takes a while).
  if (view->attached && !view->config.is_null()) build_devices_summary(*view);
  std::string engine = client->base_url();
  run_on_worker(
      [client = std::move(*client), install]() mutable { return fetch_caps_call(std::move(client), install); },
      [view, engine = std::move(engine), install, then = std::move(then)](Result<Json> caps) {
        // A failed request is dropped without a word; the next load asks again.
        if (caps.ok()) keep_caps(*view, engine, install, std::move(caps).value());
        then();
      });
}


void on_hardware_config_loaded(const HardwareViewPtr& view, Result<VmWithClient> result, RequestQueue::Done done) {
  FinishGuard guard(std::move(done));
  if (!result.ok()) {
    if (!view->attached) return;
    remove_all_children(*view->content_box);
    view->content_box->append(*dim_label(result.error().message));
    return;
  }
  VmWithClient loaded = std::move(result).value();
  const Json* config = loaded.vm.is_object() ? find_path(loaded.vm, {"config"}) : nullptr;
  view->config = config ? *config : Json();
  with_caps(view, std::move(loaded.client), [view, finish = guard.release()] {
    FinishGuard later(finish);
    if (view->attached) rebuild_and_reveal_pending(*view);
  });
}

GType expander_row_type() {
  static const GType type = g_type_from_name("AdwExpanderRow");
  return type;
}

}  // namespace

HardwareTabHandle::~HardwareTabHandle() {
  if (view) view->attached = false;
}

HardwareViewPtr strong_view(HardwareView& view) {
  HardwareViewPtr strong = view.self_ref.lock();
  if (!strong) {
    std::fputs("hardware view\n", stderr);
    std::abort();
  }
  return strong;
}

Json host_facts(const HardwareView& view) {
  JsonValuePtr host = view.context.model->host();
  return host ? *host : Json();
}

std::string effective_qemu_install(const HardwareView& view) {
  return effective_install(view.config, host_facts(view));
}

const Json& view_caps(const HardwareView& view) {
  static const Json kNone;
  auto it = view.caps_by_install.find(effective_qemu_install(view));
  return it == view.caps_by_install.end() ? kNone : it->second;
}

bool known_caps(HardwareView& view, const std::string& engine, const std::string& install) {
  if (view.caps_by_install.count(install)) return true;
  KeptCaps& kept = kept_caps(view);
  auto it = kept.by_build.find({engine, install});
  if (it == kept.by_build.end()) return false;
  view.caps_by_install[install] = it->second;
  return true;
}

void keep_caps(HardwareView& view, const std::string& engine, const std::string& install, Json caps) {
  kept_caps(view).by_build[{engine, install}] = caps;
  view.caps_by_install[install] = std::move(caps);
}

HardwareViewPtr build_hardware_page(const PageContext& context, const VmSummary& summary,
                                    std::optional<std::string> reveal) {
  auto view = std::make_shared<HardwareView>();
  view->context = context;
  view->summary = summary;
  view->vm_id = summary.id;
  view->running = !summary.state.is_off();
  view->vz = summary.engine && *summary.engine == "vz";
  view->pending_reveal = std::move(reveal);

  view->page_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  view->notice_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  view->page_box->append(*view->notice_box);
  if (view->running) {
    Gtk::Box* banner = notice_widget(NoticeKind::Info, "", kRunningBanner);
    banner->set_margin_bottom(12);
    view->page_box->append(*banner);
  }
  view->devices_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  view->page_box->append(*view->devices_box);
  view->content_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->set_spinning(true);
  spinner->set_halign(Gtk::Align::START);
  spinner->set_margin_top(12);
  view->content_box->append(*spinner);
  view->page_box->append(*view->content_box);

  view->command_label = Gtk::make_managed<Gtk::Label>();
  view->command_label->add_css_class("monospace");
  view->command_label->add_css_class("caption");
  make_selectable(*view->command_label);
  view->command_label->set_xalign(0);
  view->command_label->set_yalign(0);
  auto* command_scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  command_scroll->set_child(*view->command_label);
  command_scroll->set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::NEVER);
  command_scroll->set_propagate_natural_height(true);
  command_scroll->add_css_class("cv-command-line");
  view->command_messages = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  view->command_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  view->command_box->set_margin_top(6);
  view->command_box->append(*command_scroll);
  view->command_box->append(*view->command_messages);
  view->command_box->reference();
  view->command_hold = Glib::make_refptr_for_instance<Gtk::Widget>(view->command_box);

  view->root = scrolled_clamp(*view->page_box);
  // Sections further down are built as the view comes near them.
  auto adjustment = view->root->get_vadjustment();
  auto follow = [weak = HardwareViewWeak(view)] {
    if (auto v = weak.lock()) follow_scrolling(*v);
  };
  adjustment->signal_value_changed().connect(follow);
  adjustment->signal_changed().connect(follow);
  view->root->reference();
  view->root_hold = Glib::make_refptr_for_instance<Gtk::Widget>(view->root);
  view->config = Json();
  view->shown = Json();
  view->queue = RequestQueue::for_machine(view->vm_id);
  view->self_ref = view;
  spawn_hardware_load(*view);
  return view;
}

void reload_in_turn(const HardwareViewPtr& view, RequestQueue::Done done) {
  FinishGuard guard(std::move(done));
  if (!view->attached) return;
  std::optional<EngineClient> client = view->context.model->engine();
  if (!client) return;  // whatever the content shows stays
  run_on_worker(
      [client = std::move(*client), path = vm_path(view->vm_id)]() mutable {
        return fetch_vm_call(std::move(client), std::move(path));
      },
      [view, finish = guard.release()](Result<VmWithClient> result) {
        on_hardware_config_loaded(view, std::move(result), finish);
      });
}

void queue_request(HardwareView& view, std::function<void(const HardwareViewPtr&, RequestQueue::Done)> run) {
  auto op = std::make_shared<RequestQueue::Op>();
  op->owner = &view;
  op->run = [view = strong_view(view), run = std::move(run)](RequestQueue::Op&, RequestQueue::Done done) {
    run(view, std::move(done));
  };
  view.queue->push(std::move(op));
}

void spawn_hardware_load(HardwareView& view) {
  if (view.attached) queue_request(view, &reload_in_turn);
}

void follow_host_facts(HardwareView& view) {
  if (!view.attached || view.config.is_null()) return;  // the first load reads them anyway
  JsonValuePtr host = view.context.model->host();
  if (host == view.host_seen) return;
  const bool same = host && view.host_seen && *host == *view.host_seen;
  view.host_seen = host;
  if (!same) spawn_hardware_load(view);
}

void follow_machine(HardwareView& view, const VmSummary& next) {
  follow_host_facts(view);
  if (!view.attached || view.summary.forwards == next.forwards) return;
  view.summary.forwards = next.forwards;
  if (!view.config.is_null()) build_devices_summary(view);
}

// The steps of a rebuild still to run. A step's own later steps go right after it,
// before the sections that follow.
struct BuildSteps {
  std::deque<std::function<void(HardwareView&)>> waiting;
  std::size_t insert_at = 0;
  // A row asked for (a reveal): built up to it, wherever the view is.
  std::optional<std::string> until_key;
  bool ticking = false;
  // The first screen is laid out and drawn alone before anything more is built.
  bool first_frame_drawn = false;
  // Once the window has been idle a while, the rest is built anyway, a step a frame:
  // every control is then there without scrolling (the automation modes and other
  // subsystems find them), and no step blocks the window.
  bool in_background = false;
  bool background_planned = false;
};

namespace {

// How much building one frame takes on before it is laid out and drawn: the layout
// of what was built costs a few times as much again.
constexpr std::chrono::microseconds kFrameBuildBudget{3000};
// How long the tab waits, once it shows what it needs, before building the rest.
constexpr std::chrono::milliseconds kBackgroundAfter{2000};

void run_next_step(HardwareView& view, BuildSteps& steps) {
  std::function<void(HardwareView&)> step = std::move(steps.waiting.front());
  steps.waiting.pop_front();
  steps.insert_at = 0;
  step(view);
}

// Puts the scroll position back once the new sections are laid out (the
// adjustment clamps it to the new range).
void restore_position_later(HardwareView& view, double position) {
  struct Restore {
    HardwareViewWeak view;
    double position;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* restore = static_cast<Restore*>(data);
        if (auto v = restore->view.lock(); v && v->attached) v->root->get_vadjustment()->set_value(restore->position);
        return G_SOURCE_REMOVE;
      },
      new Restore{view.self_ref, position}, [](gpointer data) { delete static_cast<Restore*>(data); });
}

// Whether more sections are wanted now: the window was idle long enough, a row was
// asked for that isn't built, or what is built ends less than a quarter of a screen
// below the bottom of the view (as laid out in the last frame).
bool wants_more(HardwareView& view, const BuildSteps& steps) {
  if (steps.in_background) return true;
  if (steps.until_key && !view.sections.count(*steps.until_key)) return true;
  auto adjustment = view.root->get_vadjustment();
  const double page = adjustment->get_page_size();
  if (page <= 0) return true;
  double x = 0, bottom = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view.content_box->gobj()), GTK_WIDGET(view.page_box->gobj()), 0,
                                        view.content_box->get_height(), &x, &bottom))
    return true;
  return bottom < adjustment->get_value() + 1.25 * page;
}

void build_as_frames_come(HardwareView& view);

// After the first screen, the rest waits for an idle window.
void plan_background_build(HardwareView& view, const std::shared_ptr<BuildSteps>& steps) {
  if (std::exchange(steps->background_planned, true)) return;
  Glib::signal_timeout().connect_once(
      [weak = view.self_ref, steps] {
        auto v = weak.lock();
        if (!v || !v->attached || v->build_steps != steps) return;
        steps->in_background = true;
        build_as_frames_come(*v);
      },
      kBackgroundAfter.count(), Glib::PRIORITY_LOW);
}

// One frame's share of the steps, from the frame clock's update phase, so that
// what it builds is laid out and drawn in the same frame. It stops once the view
// has what it shows; scrolling on starts it again.
bool build_on_frame(const HardwareViewWeak& weak, const std::shared_ptr<BuildSteps>& steps) {
  auto v = weak.lock();
  if (!v || !v->attached || v->build_steps != steps) return false;
  // The first screen is laid out and drawn alone.
  if (!std::exchange(steps->first_frame_drawn, true)) return true;
  if (!wants_more(*v, *steps)) {
    steps->ticking = false;
    plan_background_build(*v, steps);
    return false;
  }
  // Below the first screen, with nobody waiting for it, a step a frame: the layout of
  // a frame's steps costs several times their build, and no frame may stall the window.
  const auto until = std::chrono::steady_clock::now() + kFrameBuildBudget;
  do {
    run_next_step(*v, *steps);
  } while (!steps->in_background && !steps->waiting.empty() && std::chrono::steady_clock::now() < until);
  if (!steps->waiting.empty()) return true;
  v->build_steps.reset();
  return false;
}

void build_as_frames_come(HardwareView& view) {
  std::shared_ptr<BuildSteps> steps = view.build_steps;
  if (!steps || steps->ticking) return;
  steps->ticking = true;
  view.root->add_tick_callback(
      [weak = view.self_ref, steps](const Glib::RefPtr<Gdk::FrameClock>&) { return build_on_frame(weak, steps); });
}

// Builds what is waiting up to `key`'s row, at once.
void build_up_to(HardwareView& view, const std::string& key) {
  std::shared_ptr<BuildSteps> steps = view.build_steps;
  while (steps && view.build_steps == steps && !steps->waiting.empty() && !view.sections.count(key))
    run_next_step(view, *steps);
  if (steps && view.build_steps == steps && steps->waiting.empty()) view.build_steps.reset();
}

}  // namespace

void later_step(HardwareView& view, std::function<void(HardwareView&)> step) {
  if (!view.build_steps) {
    step(view);
    return;
  }
  BuildSteps& steps = *view.build_steps;
  steps.waiting.insert(steps.waiting.begin() + static_cast<std::ptrdiff_t>(steps.insert_at++), std::move(step));
}

void later_row(HardwareView& view, Gtk::ListBoxRow& expander, std::function<Gtk::Widget*(HardwareView&)> make) {
  // The steps go with the rebuild that made the expander, so it outlives them.
  later_step(view, [&expander, make = std::move(make)](HardwareView& v) { adw::expander_row_add_row(expander, *make(v)); });
}

void later_section_row(HardwareView& view, Gtk::Widget& group, std::function<Gtk::Widget*(HardwareView&)> make) {
  later_step(view, [&group, make = std::move(make)](HardwareView& v) { adw::group_add(group, *make(v)); });
}

void finish_rebuild(HardwareView& view) {
  // Held: a step may start a rebuild of its own, which replaces the pointer.
  std::shared_ptr<BuildSteps> steps = view.build_steps;
  while (steps && view.build_steps == steps && !steps->waiting.empty()) run_next_step(view, *steps);
  if (view.build_steps == steps) view.build_steps.reset();
}

void follow_scrolling(HardwareView& view) {
  if (view.attached && view.build_steps && wants_more(view, *view.build_steps)) build_as_frames_come(view);
}

void rebuild_hardware_view(HardwareView& view) {
  if (!view.attached) return;
  view.host_seen = view.context.model->host();
  auto adjustment = view.root->get_vadjustment();
  const double position = adjustment->get_value();
  // The old sections leave the screen now and are let go once the new ones are
  // drawn: releasing thousands of widgets is not work a click should wait for.
  auto old = std::make_shared<std::vector<Glib::RefPtr<Gtk::Widget>>>();
  while (Gtk::Widget* child = view.content_box->get_first_child()) {
    child->reference();
    old->push_back(Glib::make_refptr_for_instance<Gtk::Widget>(child));
    view.content_box->remove(*child);
  }
  for (auto& [key, widget] : view.sections) old->push_back(std::move(widget));
  view.sections.clear();
  Glib::signal_idle().connect_once([old] { old->clear(); }, Glib::PRIORITY_LOW);
  view.shown = shown_config(view);

  auto steps = std::make_shared<BuildSteps>();
  view.build_steps = steps;
  // The first screen: the devices summary; the sections follow on the next frames.
  build_devices_summary(view);
  auto step = [&](void (*builder)(HardwareView&)) { steps->waiting.emplace_back(builder); };
  step(&build_general_section);
  step(&build_processor_section);
  step(&build_memory_section);
  if (!view.vz) {
    step(&build_firmware_section);
    step(&build_disks_section);
    step(&build_cdrom_section);
    step(&build_network_section);
    step(&build_display_section);
    step(&build_usb_section);
    step(&build_boot_section);
    step(&build_extras_section);
  }
  step(&build_behaviour_section);
  if (!view.vz) step(&build_command_section);
  step(&build_delete_section);
  steps->insert_at = 0;

  // The rebuild never scrolls. A tab that was built before builds everything now,
  // so that the place it is scrolled to is there to go back to; so does a tab in
  // no window, which has no frames to build on.
  const bool opening = !std::exchange(view.built, true);
  if (!opening || position > 0 || !view.root->get_root()) {
    finish_rebuild(view);
    restore_position_later(view, position);
    return;
  }
  build_as_frames_come(view);
}

Gtk::Widget* add_section(HardwareView& view, const std::string& key, const std::string& title,
                         const std::string& description, Gtk::Widget* header_suffix) {
  Gtk::Widget* group = preferences_group(title, description);
  group->set_margin_top(24);
  if (header_suffix) {
    header_suffix->set_valign(Gtk::Align::CENTER);
    adw::group_set_header_suffix(*group, header_suffix);
  }
  view.content_box->append(*group);
  register_row(view, key, *group);
  return group;
}

void register_row(HardwareView& view, const std::string& key, Gtk::Widget& widget) {
  widget.reference();
  view.sections[key] = Glib::make_refptr_for_instance<Gtk::Widget>(&widget);
}

namespace {

// reveal_row's work; the scroll position it set, or none when the row isn't
// laid out yet (or isn't there: then it is remembered).
std::optional<double> place_row(HardwareView& view, const std::string& key) {
  if (!view.attached) return std::nullopt;
  auto it = view.sections.find(key);
  if (it == view.sections.end()) {
    if (view.build_steps) {
      // Still to be built: the frames that follow build up to it.
      view.build_steps->until_key = key;
      build_as_frames_come(view);
    } else {
      view.pending_reveal = key;
    }
    return std::nullopt;
  }
  Gtk::Widget* widget = it->second.get();
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget->gobj(), expander_row_type())) {
    adw::expander_row_set_expanded(*static_cast<Gtk::ListBoxRow*>(widget), true);
  }
  double x = 0, y = 0;
  if (!widget->get_mapped() || widget->get_height() <= 0 ||
      !gtk_widget_translate_coordinates(widget->gobj(), GTK_WIDGET(view.page_box->gobj()), 0, 0, &x, &y))
    return std::nullopt;
  auto adjustment = view.root->get_vadjustment();
  const double highest = std::max(adjustment->get_upper() - adjustment->get_page_size(), 0.0);
  // The clamp's top margin of 20, less 8, so the row sits just below the top.
  const double value = std::clamp(y + 20 - 8, 0.0, highest);
  adjustment->set_value(value);
  return value;
}

}  // namespace

void reveal_row(HardwareView& view, const std::string& key) {
  // A row still to be built is placed once it is, frame by frame.
  if (view.attached && view.build_steps && !view.sections.count(key)) {
    schedule_view_step(view, key);
    return;
  }
  place_row(view, key);
}

void build_row_now(HardwareView& view, const std::string& key) { build_up_to(view, key); }

void schedule_view_step(HardwareView& view, const std::string& key) {
  // The sections are laid out over several frames, later on a busy computer: the
  // row is placed again on each frame until it has stayed put for a few.
  struct Settling {
    double last = -1;
    int still = 0;
    int frames = 0;
  };
  auto settling = std::make_shared<Settling>();
  HardwareViewWeak weak = view.self_ref;
  view.root->add_tick_callback([weak, key, settling](const Glib::RefPtr<Gdk::FrameClock>&) {
    auto v = weak.lock();
    if (!v || !v->attached) return false;
    const std::optional<double> placed = place_row(*v, key);
    settling->still = placed && *placed == settling->last ? settling->still + 1 : 0;
    if (placed) settling->last = *placed;
    return settling->still < 3 && ++settling->frames < 600;
  });
}

void scroll_to_top(HardwareView& view) {
  if (view.attached) view.root->get_vadjustment()->set_value(0);
}

void show_view_notice(HardwareView& view, NoticeKind kind, const std::string& heading, const std::string& body,
                      bool to_top) {
  if (!view.attached) return;
  set_single_notice(*view.notice_box, kind, heading, body);
  if (to_top) scroll_to_top(view);
}

}  // namespace cv
