/*
 * Links routes to the functions that build their pages, and gives the shell hooks for the settings
 * window and the automation modes. Both tables are built once, on first use, and hold no AppState:
 * builders get it through the context, and the settings hooks look up what they need when called.
 */
#include "app/page_builders.hpp"
#include "automation/automation.hpp"
#include "pages/images/images_page.hpp"
#include "pages/import/import_page.hpp"
#include "pages/machines/machines_page.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/settings/settings_window.hpp"
#include "pages/vm/vm_page.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"

// Pages register here: include the page's header and add one line to the table.

namespace cv {

const std::vector<PageBuilderEntry>& page_builder_table() {
  static const std::vector<PageBuilderEntry> table = {
      {Route::Kind::Home, [](const Route&, const PageContext& c) { return build_machines_page(c); }},
      {Route::Kind::Vm, [](const Route& r, const PageContext& c) { return build_vm_page(c, r.id, r.tab); }},
      {Route::Kind::Images, [](const Route&, const PageContext& c) { return build_images_page(c); }},
      {Route::Kind::Import, [](const Route&, const PageContext& c) { return build_import_page(c); }},
      {Route::Kind::NewVm, [](const Route& r, const PageContext& c) { return build_new_vm_page(c, r.argument); }},
  };
  return table;
}

// The pointer goes into the static table, which is not changed after it is built, so callers may
// keep it. An entry with an empty builder counts as not registered.
const PageBuilder* find_page_builder(Route::Kind kind) {
  for (const auto& entry : page_builder_table())
    if (entry.kind == kind && entry.build) return &entry.build;
  return nullptr;
}

}  // namespace cv

namespace cv {

SettingsContext settings_context(AppState& state) {
  // The refresh callback asks for the installed state at call time instead of capturing this one,
  // and does nothing when there is none.
  return SettingsContext{page_context(state), [] {
                           if (has_app()) spawn_engine_refresh(*app());
                         },
                         state.automation};
}

const ShellHooks& shell_hooks() {
  // open_settings_window dereferences app(), so a state must be installed before it is called.
  static const ShellHooks hooks = {
      /* open_settings_window */ [] { open_settings_window(settings_context(*app())); },
      /* run_automation */ run_automation,
      /* load_open_settings_window */
      [] {
        if (SettingsStatePtr open = current_settings_window()) reload_settings(open);
      },
  };
  return hooks;
}

}  // namespace cv
