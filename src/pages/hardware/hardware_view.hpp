#pragma once
// The Hardware tab of one machine: its widgets, the configuration it edits, the
// host capabilities of the machine's QEMU build, and the frame every section
// builds into. The tab is rebuilt from data: each load, and each save that asks
// for it, throws the sections away and builds them again.
//
// Lifetimes: the machine page holds the view while it shows the tab; the view
// holds its widget tree. Widget handlers hold the view weakly; queued requests
// and their follow-ups hold it strongly, and once the machine page has let go
// (`attached` false) they still finish their requests but touch no widget.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <glibmm/refptr.h>
#include <nlohmann/json.hpp>

#include "engine/records/vm_summary.hpp"
#include "pages/hardware/config_edit.hpp"
#include "shell/page_context.hpp"
#include "ui/notice.hpp"

namespace Gtk {
class Box;
class Label;
class ScrolledWindow;
class Widget;
}  // namespace Gtk

namespace cv {

class RequestQueue;
struct DevicesShown;
struct BuildSteps;

struct HardwareView {
  // The model (engine, host facts, settings) and the shell (dialogs' parent, the
  // view after a deletion) the machine page handed the tab.
  PageContext context;
  VmSummary summary;  // as the tab was built; not refreshed
  std::string vm_id;

  Gtk::ScrolledWindow* root = nullptr;
  Glib::RefPtr<Gtk::Widget> root_hold;
  Gtk::Box* page_box = nullptr;
  Gtk::Box* notice_box = nullptr;
  Gtk::Box* devices_box = nullptr;
  std::shared_ptr<DevicesShown> devices;  // the summary's cards as last built
  Gtk::Box* content_box = nullptr;

  // The command line's widgets, made once and moved into each rebuilt section.
  Gtk::Label* command_label = nullptr;
  Gtk::Box* command_box = nullptr;
  Gtk::Box* command_messages = nullptr;
  Glib::RefPtr<Gtk::Widget> command_hold;
  std::string command_text;  // what Copy puts on the clipboard
  std::uint64_t preview_serial = 0;  // only the newest preview's outcome is shown
  // One preview request at a time: asks made meanwhile become one more request,
  // sent with the configuration of its turn (a held spin button asks on every step).
  bool preview_in_flight = false;
  bool preview_again = false;

  // The configuration the engine last confirmed (null until the first load).
  Json config;
  // What the sections were last built from: `config` with the changes still
  // waiting in the queue applied, so a rebuild never shows a pending change undone.
  Json shown;
  // Capabilities by QEMU build id; a build whose request failed has none.
  std::map<std::string, Json> caps_by_install;
  // The engine's host facts as of the last rebuild: the builds offered and the
  // default one come from them.
  std::shared_ptr<const Json> host_seen;

  std::map<std::string, Glib::RefPtr<Gtk::Widget>> sections;  // sections and item rows by key
  // While a rebuild lays the sections below the first screen out over the next
  // frames: the steps still to run (none once every section is built).
  std::shared_ptr<BuildSteps> build_steps;
  bool built = false;  // the sections were built once: later rebuilds build them all at once
  std::map<std::string, bool> expanded;                     // item rows' remembered state
  std::optional<std::string> pending_reveal;

  bool running = false;
  bool vz = false;
  bool attached = true;

  std::shared_ptr<RequestQueue> queue;
  std::weak_ptr<HardwareView> self_ref;
};

using HardwareViewPtr = std::shared_ptr<HardwareView>;
using HardwareViewWeak = std::weak_ptr<HardwareView>;

// The body of every failure a request without an engine gets.
inline constexpr const char* kNoEngineText = "Corrivan isn't connected to its engine.";

// Builds the skeleton and queues the first load; `reveal` is shown once built.
HardwareViewPtr build_hardware_page(const PageContext& context, const VmSummary& summary,
                                    std::optional<std::string> reveal);
// What the machine page keeps: it lets the view go (`attached` false) when released.
struct HardwareTabHandle {
  HardwareViewPtr view;
  ~HardwareTabHandle();
};

// A strong reference from the view's own weak one; a view without one is a program error.
HardwareViewPtr strong_view(HardwareView& view);

// Expands and scrolls to a registered row or section, or remembers the key.
void reveal_row(HardwareView& view, const std::string& key);
// reveal_row on each frame until the row has stayed at one place for a few frames.
void schedule_view_step(HardwareView& view, const std::string& key);
// Queues a load of the configuration (and of the capabilities it lacks), then a rebuild.
void spawn_hardware_load(HardwareView& view);
// Clears and rebuilds every section from `config` and the waiting changes. On
// opening, the first screen is built at once and the sections below as they come
// near the bottom of the view (scrolled to, or revealed), a few milliseconds of
// work a frame, so that opening the tab costs what it shows and the window keeps
// answering; two seconds after the view has what it shows, the rest is built the
// same way. Later rebuilds, and a tab in no window, build everything at once.
void rebuild_hardware_view(HardwareView& view);
// A part of a section a builder leaves for later: during a rebuild it runs once
// the steps before it have, on a later frame; otherwise at once.
void later_step(HardwareView& view, std::function<void(HardwareView&)> step);
// Builds whatever a rebuild has left for later, at once.
void finish_rebuild(HardwareView& view);
// Builds at once what a rebuild has left for later up to the row or section
// `key` (a form a click opens).
void build_row_now(HardwareView& view, const std::string& key);
// The view moved or its range changed: builds on while the bottom comes near.
void follow_scrolling(HardwareView& view);
// Whether capabilities of `install` on the engine at `engine` are known: held by
// the view, or fetched by an earlier tab under the same host facts (then copied
// into the view).
bool known_caps(HardwareView& view, const std::string& engine, const std::string& install);
// Holds capabilities fetched for `install`, in the view and for later tabs.
void keep_caps(HardwareView& view, const std::string& engine, const std::string& install, Json caps);
// Loads again when the engine's host facts changed since the last rebuild (they
// come with the machine list, which may be later than the tab).
void follow_host_facts(HardwareView& view);
// Follows a new summary of the machine: the host facts as above, and the live
// forwards' host ports (read back after QEMU started) into the devices summary.
void follow_machine(HardwareView& view, const VmSummary& next);
// The stored configuration with the changes still waiting applied in order; a
// change that cannot be applied is left out, as its save will be.
Json shown_config(const HardwareView& view);
// A preferences group appended to the content and registered under `key`.
Gtk::Widget* add_section(HardwareView& view, const std::string& key, const std::string& title,
                         const std::string& description, Gtk::Widget* header_suffix);
// Registers a widget under a key, releasing what was there.
void register_row(HardwareView& view, const std::string& key, Gtk::Widget& widget);

// The build the stored configuration runs on (part of every caps lookup), or "".
std::string effective_qemu_install(const HardwareView& view);
// The capabilities of that build, or null.
const Json& view_caps(const HardwareView& view);
// The engine's host facts (null when none).
Json host_facts(const HardwareView& view);

// The notice at the top of the tab; `to_top` scrolls there.
void show_view_notice(HardwareView& view, NoticeKind kind, const std::string& heading, const std::string& body,
                      bool to_top);
void scroll_to_top(HardwareView& view);

}  // namespace cv
