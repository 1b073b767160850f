/*
 * Installs QEMU from either of two places, the settings window or a button on a card, along one
 * path: fetch an offer, show it in a dialog, start the job when it is accepted, then follow the
 * job. An InstallOrigin travels through all the steps and says where to report: with `settings`
 * set, progress and errors go into the settings state, and without it they go to the held card
 * button. Engine calls go through run_on_worker and the next step starts in the reply handler.
 * Whichever step ends the flow early must hand the card button back if it was changed.
 */
#include "pages/settings/qemu_install.hpp"

#include <gtk/gtk.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/button.h>
#include <gtkmm/window.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/records/job.hpp"
#include "pages/settings/qemu_page.hpp"
#include "pages/settings/qemu_texts.hpp"
#include "shell/job_follower.hpp"
#include "shell/launchers.hpp"
#include "ui/dialogs.hpp"
#include "ui/widget_hold.hpp"

namespace cv {

namespace {

constexpr const char* kCouldntInstall = "Corrivan couldn't install QEMU";

// Undoes what follow_install_from_card does to the button; it is also called on failures before
// that point, where it changes nothing the user would notice.
void give_card_button_back(const Glib::RefPtr<Gtk::Button>& button) {
  button->set_sensitive(true);
  button->set_label("Install QEMU");
}

// GLib calls this when the signal handler's closure is released, which makes the closure the owner
// of the InstallOrigin passed as its data.
void release_origin(gpointer data, GClosure*) { delete static_cast<InstallOrigin*>(data); }

// Closing a message dialog emits "response" again; the handler goes first, so the
// dialog's own close does not come back to it.
void close_answered(GtkDialog* dialog, gpointer data) {
  // Matches on the data pointer alone. Each dialog gets its own newly allocated InstallOrigin, so
  // no other handler is caught.
  g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
  gtk_window_close(GTK_WINDOW(dialog));
}

void close_dialog_on_response(GtkDialog* dialog, int, gpointer data) { close_answered(dialog, data); }

// The origin is copied before the dialog is closed, because the rest of the flow needs it after
// the handler and its data are gone.
void on_install_offer_response(GtkDialog* dialog, int response, gpointer data) {
  InstallOrigin origin = *static_cast<InstallOrigin*>(data);  // closing frees `data`
  close_answered(dialog, data);
  if (response != GTK_RESPONSE_ACCEPT) return;
  // The engine is asked for again, since the dialog may have been open for a long time and the
  // connection may have ended meanwhile.
  std::optional<EngineClient> client = origin.context.page.model->engine();
  if (!client) return;
  run_qemu_install(std::move(origin), std::move(*client));
}

void follow_install_from_settings(const SettingsStatePtr& state, const Job& job) {
  // Shown before following begins, so the page says something even before the job's first update.
  set_qemu_activity(state, QemuActivity{"Installing QEMU\u2026", std::nullopt});
  follow_job(
      state->context.page.model, job, [state](const Job& update) { show_installing_qemu(state, update); },
      [state](const Job& ended) { on_qemu_install_done(state, ended); });
}

// Two things watch the install: the presence check started here and the job's own end. Both may
// change the button, so they are kept from overlapping by leaving a successful end to the check.
void follow_install_from_card(const SettingsContext& context, const Glib::RefPtr<Gtk::Button>& button, const Job& job) {
  button->set_sensitive(false);
  button->set_label("Installing\u2026");
  spawn_qemu_check(*button, "Install QEMU", 200);
  // The presence check would wait its ten minutes after a failed or cancelled job;
  // the job's own end gives the button back at once and says why.
  follow_job(context.page.model, job, nullptr, [button, shell = context.page.shell](const Job& ended) {
    // After a successful job the button stays as it is, and the presence check decides what
    // becomes of it.
    if (ended.state == "done") return;
    give_card_button_back(button);
    show_error_dialog(shell_window(shell), kCouldntInstall, install_failure_text(ended));
  });
}

}  // namespace

void on_install_qemu_clicked(SettingsStatePtr state) {
  std::optional<EngineClient> client = state->context.page.model->engine();
  if (!client) return;
  // Copied out first, because `state` is moved into the origin on the next line and could no
  // longer be read for its context.
  SettingsContext context = state->context;
  offer_qemu_install(InstallOrigin{std::move(state), {}, std::move(context)}, std::move(*client));
}

void on_card_install_qemu_clicked(const SettingsContext& context, Gtk::Button& button) {
  std::optional<EngineClient> client = context.page.model->engine();
  if (!client) return;
  // Held: a library rebuild may drop the card before the replies come.
  offer_qemu_install(InstallOrigin{nullptr, hold_widget(&button), context}, std::move(*client));
}

// The offer is only fetched here; nothing is installed until the dialog is accepted. A failed
// fetch goes to the settings notice or gives the card button back, depending on the origin.
void offer_qemu_install(InstallOrigin origin, EngineClient client) {
  run_on_worker([client = std::move(client)] { return fetch_install_offer_call(client); },
                [origin = std::move(origin)](Result<nlohmann::json> offer) {
                  if (offer.ok()) {
                    present_install_offer(origin, offer.value());
                  } else if (origin.settings) {
                    store_install_error(origin.settings, offer.error().message);
                  } else {
                    give_card_button_back(origin.card_button);
                  }
                });
}

void present_install_offer(const InstallOrigin& origin, const nlohmann::json& offer) {
  // From the card a missing window is tolerated and the dialog opens without a parent. From the
  // settings it ends the flow, as the check below shows.
  Gtk::Window* parent = origin.settings ? origin.settings->window : shell_window(origin.context.page.shell);
  if (origin.settings && !parent) return;  // the settings window closed meanwhile
  const InstallOfferText text = install_offer_text(read_install_setup(offer));
  // The property list is read as C variable arguments, so it has to end with the null pointer.
  // GObject copies the strings, which lets `text` go when this function returns.
  GtkWidget* dialog = GTK_WIDGET(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "transient-for",
                                              parent ? parent->gobj() : nullptr, "modal", TRUE, "text",
                                              text.text.c_str(), "secondary-text", text.secondary.c_str(), nullptr));
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), text.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_widget_add_css_class(accept, "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Only an offer that can run gets the handler that starts the install. Otherwise each response,
  // the accept button included, just closes the dialog.
  if (text.can_run) {
    // The dialog outlives this call and `origin` is only a reference, so the handler gets its own
    // copy, freed by release_origin.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_install_offer_response), new InstallOrigin(origin),
                          &release_origin, GConnectFlags(0));
  } else {
    // Its own data marks the handler, so closing can disconnect exactly it.
    g_signal_connect_data(dialog, "response", G_CALLBACK(close_dialog_on_response), new InstallOrigin(),
                          &release_origin, GConnectFlags(0));
  }
  gtk_window_present(GTK_WINDOW(dialog));
}

// Success here only means that the engine answered. The answer must still read as a job before
// there is anything to follow.
void run_qemu_install(InstallOrigin origin, EngineClient client) {
  run_on_worker([client = std::move(client)] { return start_qemu_install_call(client); },
                [origin = std::move(origin)](Result<nlohmann::json> started) {
                  if (!started.ok()) {
                    // A refused start is shown in a dialog over the main window for both origins,
                    // then also recorded where the install was started from.
                    show_error_dialog(shell_window(origin.context.page.shell), kCouldntInstall, started.error().message);
                    if (origin.settings) {
                      store_install_error(origin.settings, started.error().message);
                    } else {
                      give_card_button_back(origin.card_button);
                    }
                    return;
                  }
                  // The reply's value is moved into the job, so `started` must not be read after
                  // this.
                  ReadResult<Job> job = job_from_value(std::move(started.value()));
                  if (!job.ok()) {
                    if (origin.settings) {
                      store_install_error(origin.settings, job.error().message);
                    } else {
                      give_card_button_back(origin.card_button);
                    }
                    return;
                  }
                  if (origin.settings) {
                    follow_install_from_settings(origin.settings, job.value());
                  } else {
                    follow_install_from_card(origin.context, origin.card_button, job.value());
                  }
                });
}

// Job updates that would show the same activity are dropped, so the page isn't refreshed for
// nothing.
void show_installing_qemu(const SettingsStatePtr& state, const Job& job) {
  QemuActivity activity = installing_activity(job);
  if (same_activity(state->qemu_activity, activity)) return;
  set_qemu_activity(state, std::move(activity));
}

// Called when the job has ended, whether it worked or not; install_end_notice words the outcome.
// Notice and activity are both settled before the reload, so the rebuilt pages show the result and
// no longer the running install.
void on_qemu_install_done(const SettingsStatePtr& state, const Job& job) {
  state->notice = install_end_notice(job);
  state->qemu_activity.reset();
  // The callback is optional, and calling an empty std::function would throw.
  if (state->context.refresh_engine) state->context.refresh_engine();
  reload_settings(state);
}

// For an install that never became a job: there is no activity to clear, only a notice to store
// and show through a reload.
void store_install_error(SettingsStatePtr state, std::string message) {
  set_notice_and_reload(std::move(state), SettingsNotice{"QEMU wasn't installed", NoticeKind::Error, std::move(message)});
}

}  // namespace cv
