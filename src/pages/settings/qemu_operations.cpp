/*
 * Sends the engine requests behind the QEMU page's buttons and brings their outcome back into the
 * shared settings state. Each request takes the engine client from the page model, moves it into a
 * worker call, and has its completion handler write any notice before reload_settings. Without a
 * client, nothing is sent and nothing is reported. Adding a program takes two steps: the chooser's
 * response goes to on_add_qemu_chosen, which sends the path. recheck_qemu uses no settings state
 * and just hands a button back to its caller.
 */
#include "pages/settings/qemu_operations.hpp"

#include <gtkmm/listboxrow.h>
#include <gtkmm/button.h>
#include <gtkmm/filechoosernative.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "pages/settings/qemu_page.hpp"
#include "pages/settings/qemu_texts.hpp"
#include "shell/launchers.hpp"
#include "ui/dialogs.hpp"
#include "ui/handlers.hpp"

namespace cv {

void remove_qemu_install(const std::string& id, SettingsStatePtr state) {
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  // The path is computed now because id refers to a string owned by the Remove button's handler,
  // which a rebuild can destroy before the worker runs.
  run_on_worker([client = std::move(*client), path = install_delete_path(id)] { return delete_call(client, path); },
                [state = std::move(state)](Result<nlohmann::json> removed) {
                  if (!removed.ok())
                    state->notice = SettingsNotice{"That QEMU wasn't removed", NoticeKind::Error, removed.error().message};
                  // Reloads after success and failure alike; success leaves the stored notice as
                  // it was.
                  reload_settings(state);
                });
}

void look_for_qemu(SettingsStatePtr state) {
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  // Set before the request starts, so the rebuilt page shows the spinner and disables its header
  // buttons meanwhile.
  set_qemu_activity(state, QemuActivity{
                               "Looking for QEMU\u2026 Corrivan checks each emulator it finds, which can take a minute.",
                               std::nullopt});
  run_on_worker([client = std::move(*client)] { return rescan_installs_call(client); },
                [state = std::move(state)](Result<nlohmann::json> rescanned) {
                  // Cleared on both outcomes and before the reload, or the page would stay busy.
                  state->qemu_activity.reset();
                  if (!rescanned.ok())
                    state->notice =
                        SettingsNotice{"Corrivan couldn't look for QEMU", NoticeKind::Error, rescanned.error().message};
                  if (state->context.refresh_engine) state->context.refresh_engine();
                  reload_settings(state);
                });
}

void choose_qemu_program(SettingsStatePtr state) {
  Gtk::Window* main = shell_window(state->context.page.shell);
  if (!main) return;
  auto chooser = Gtk::FileChooserNative::create("Choose a qemu-system program", *main,
                                                Gtk::FileChooser::Action::OPEN, "Open", "Cancel");
  chooser->set_modal(true);
  // The handler holds the chooser until its first response, then lets it go.
  auto connection = std::make_shared<sigc::connection>();
  *connection = chooser->signal_response().connect([chooser, connection, state](int response) {
    // The path is read while the dialog still exists; other responses just close it.
    if (response == GTK_RESPONSE_ACCEPT) on_add_qemu_chosen(state, chooser_file_path(chooser->get_file()));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->gobj()));
    // Comes last: the slot owns both the chooser and this connection, a cycle that only
    // disconnecting breaks.
    connection->disconnect();
  });
  chooser->show();
}

void on_add_qemu_chosen(const SettingsStatePtr& state, const Result<std::string, std::string>& chosen) {
  if (!chosen.ok()) {
    // An empty error text ends the flow without a dialog.
    if (!chosen.error().empty()) {
      const PageShellPtr& shell = state->context.page.shell;
      show_error_dialog(shell_window(shell), chosen.error(), "");
    }
    return;
  }
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  run_on_worker([client = std::move(*client), path = chosen.value()] { return add_install_call(client, path); },
                [state](Result<nlohmann::json> added) {
                  // Assigned even when there is no notice, which clears an earlier one.
                  state->notice = added.ok() ? added_qemu_notice(added.value())
                                             : SettingsNotice{"That QEMU wasn't added", NoticeKind::Error,
                                                              added.error().message};
                  reload_settings(state);
                });
}

void recheck_qemu(EngineClient client, std::uint32_t tries, bool resave, Glib::RefPtr<Gtk::Button> button,
                  std::string label, std::function<void()> then) {
  run_on_worker(
      [client = std::move(client), tries, resave] { return check_qemu_installs_call(client, tries, resave); },
      [button = std::move(button), label = std::move(label), then = std::move(then)](Result<Unit>) {
        // A failed check says nothing: the button comes back all the same.
        button->set_sensitive(true);
        button->set_label(label);
        // Runs after the button is restored, so the callback may change it again; an empty
        // callback is skipped.
        if (then) then();
      });
}

}  // namespace cv
