#pragma once
// The router's builders table: one builder per route variant. A variant
// without a builder shows the Home view until its page exists.

#include <functional>
#include <vector>

#include "shell/page.hpp"
#include "shell/page_context.hpp"
#include "shell/route.hpp"

namespace cv {

// Builds the route's page, already filled as far as it can be without waiting,
// against the model and shell of the context.
using PageBuilder = std::function<PagePtr(const Route& route, const PageContext& context)>;

struct PageBuilderEntry {
  Route::Kind kind;
  PageBuilder build;
};

// The table itself, in page_builders.cpp (one line per page).
const std::vector<PageBuilderEntry>& page_builder_table();

// The builder for a route kind, or null when none is registered.
const PageBuilder* find_page_builder(Route::Kind kind);

}  // namespace cv

#include "automation/automation.hpp"

namespace cv {

struct AppState;
struct SettingsContext;

// What the settings window and the QEMU-missing card's install run against: the
// state's model and shell, its engine refresh and its automation flag.
SettingsContext settings_context(AppState& state);

// Windows and modes of other subsystems that the shell starts. An entry left
// empty means that part is not in this build: its menu entry is disabled, or
// its start option is ignored.
struct ShellHooks {
  std::function<void()> open_settings_window;
  std::function<void(AutomationRun run)> run_automation;
  // The engine connection came while the settings window was open: it loads now.
  std::function<void()> load_open_settings_window;
};

const ShellHooks& shell_hooks();

}  // namespace cv
