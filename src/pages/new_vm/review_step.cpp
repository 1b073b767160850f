// The Review step: what will be created, the engine's command line and
// warnings, and the creation job that ends on the new machine's page.

#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_integer.hpp"
#include "format/format.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/new_vm/wizard_rules.hpp"
#include "shell/job_follower.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

// Shows what the form would create, asks the engine for a preview of it, then starts the creation
// job and follows it to its end. A click on Review goes through validate() to show_review(), which
// draws at once and again when the preview reply arrives; Create sends its own request and hands
// the job to a follower. Engine calls run on a worker, and their callbacks update preview_text,
// creating and notice_box. render_review() rebuilds the whole step from that state and the live
// form widgets, so a change shows only after another call to it.
constexpr const char* kCreateFailed = "Corrivan couldn't create the virtual machine";

// The hint is added only when a field was marked; otherwise nothing on the Configure step would
// show the user what to change.
std::string with_go_back(const std::string& message, bool marked) {
  return marked ? message + " Go back to change it." : message;
}

}  // namespace

void NewVmWizard::show_notice_error(const std::string& heading, const std::string& body) {
  set_single_notice(notice_box, NoticeKind::Error, heading, body);
}

// When the check fails, validate() has already marked the fields, and the user stays on the
// Configure step.
void NewVmWizard::on_review_clicked() {
  if (validate()) show_review();
}

void NewVmWizard::show_review() {
  set_step(3);
  // Forgets the previous preview before the first draw, so that a command line for older values
  // isn't shown while the new one is on its way.
  preview_text.reset();
  remove_all_children(notice_box);
  render_review(std::nullopt);
  std::optional<EngineClient> client = model_->engine();
  // The tiles are already drawn, so without an engine client the step still shows the form's
  // values and only the preview is skipped.
  if (!client) return;
  // Two quick reviews get, say, 1 and 2; the late reply to 1 no longer equals preview_sequence and
  // is dropped.
  const std::uint64_t sequence = ++preview_sequence;
  // The request is built in the capture list, on the calling thread, so the worker gets finished
  // JSON and reads no widgets. The reply handler's self keeps the wizard alive until then.
  run_on_worker(
      [client = std::move(*client), request = build_create_request()] { return preview_new_vm_call(client, request); },
      [self = shared_from_this(), sequence](Result<Json> outcome) {
        // A reply to an earlier Review must not overwrite the newer one's.
        if (sequence != self->preview_sequence) return;
        if (outcome.ok()) {
          self->preview_text = new_vm::preview_command_line(outcome.value());
          const std::string warnings = new_vm::preview_warnings(outcome.value());
          if (!warnings.empty()) set_single_notice(self->notice_box, NoticeKind::Warning, "Worth knowing", warnings);
        } else {
          const EngineError& error = outcome.error();
          // The reason takes the place of the command line, so the waiting text doesn't stay up
          // after a refusal.
          self->preview_text = "The command line isn't available: " + error.message;
          // Marking comes before the notice, because its result decides whether the notice ends
          // with the hint to go back.
          const bool marked = self->apply_engine_field_error(error);
          self->show_notice_error("This virtual machine can't be created as it is", with_go_back(error.message, marked));
        }
        self->render_review(std::nullopt);
      });
}

// Clears the step and builds it again on each call. The job is used only while creating is set, to
// feed the progress card; callers with no job pass nullopt.
void NewVmWizard::render_review(const std::optional<Job>& job) {
  if (!form) return;
  // The box is reused between redraws, and GTK won't append a widget that still has a parent, so
  // it is taken out of the old one first.
  if (auto* parent = notice_box.get_parent()) {
    if (auto* box = dynamic_cast<Gtk::Box*>(parent)) box->remove(notice_box);
  }
  remove_all_children(*review_box);
  review_box->append(notice_box);
  review_box->append(*section_heading("What will be created"));

  TileGrid grid = tile_grid(200);
  set_accessible_label(*grid.flow_box, "What will be created");
  const auto add = [&grid](const std::string& key, Gtk::Box* tile) { flow_box_append(grid, key, *tile); };
  const TemplateDef& def = form->def;
  add("tpl", titled_block("Template", def.label, std::nullopt, os_logo(logo_key_for_family(def), def.id, 16), false, {}));
  // Trimmed as in build_create_request(), so the tile shows the name that is sent.
  const std::string name(trim_white_space(std::string(form->name_entry->get_text())));
  add("name", titled_block("Name", name, std::nullopt, nullptr, false, {}));
  add("cpu", titled_block("Processor", vcpu_count_text(saturating_integer(form->vcpus_spin->get_value())),
                          std::nullopt, nullptr, false, {}));
  add("mem", titled_block("Memory", format_mib(gib_value_to_mib(form->memory_spin->get_value())), std::nullopt, nullptr,
                          false, {}));
  const std::int64_t disk = saturating_integer(form->disk_spin->get_value());
  // Zero stands for no disk: 0 shows "None", while 40 shows "40 GiB" with the note on growth.
  add("disk", disk > 0 ? titled_block("Disk", std::to_string(disk) + " GiB", std::string("Grows as it's used"), nullptr,
                                      false, {})
                       : titled_block("Disk", "None", std::nullopt, nullptr, false, {}));
  for (const FieldInput& input : form->fields) {
    const std::string& label = input.field.label;
    if (input.input == FieldInput::Input::Switch) {
      add(input.field.key, titled_block(label, input.toggle->get_active() ? "On" : "Off", std::nullopt, nullptr, false, {}));
    } else if (input.input == FieldInput::Input::Select) {
      // A position past the end of the choices, as when nothing is selected, adds no tile.
      const unsigned position = adw::combo_row_selected(*input.combo);
      if (position < input.choices.size())
        add(input.field.key, titled_block(label, input.choices[position].second, std::nullopt, nullptr, false, {}));
    } else if (auto text = new_vm::field_tile_text(input.field.kind, read_field_value(input))) {
      // field_tile_text() decides whether the field is worth a tile; with no result the field is
      // left out.
      add(input.field.key, titled_block(label, text->value, text->detail, nullptr, text->monospace, {}));
    }
  }
  if (form->install_row) {
    const unsigned position = adw::combo_row_selected(*form->install_row);
    // "Default" has an empty value, so this tile appears only when a particular install was
    // picked.
    if (position < form->install_choices.size() && !form->install_choices[position].first.empty())
      add("install", titled_block("QEMU install", form->install_choices[position].second, std::nullopt, nullptr, false, {}));
  }
  review_box->append(*grid.flow_box);

  auto* expander = Gtk::make_managed<Gtk::Expander>("Command line");
  set_accessible_label(*expander, "Command line");
  expander->set_margin_top(12);
  expander->set_expanded(false);
  auto* line_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  line_box->set_margin_top(8);
  Gtk::Label* line = mono_label(preview_text.value_or("Working it out…"));
  line->add_css_class("caption");
  line->set_hexpand(true);
  line_box->append(*line);
  auto* copy = Gtk::make_managed<Gtk::Button>("Copy");
  copy->set_valign(Gtk::Align::START);
  copy->set_sensitive(preview_text.has_value());
  set_accessible_label(*copy, "Copy the command line");
  // The text is captured when the button is made. A later preview redraws the step, which brings a
  // new button with the new text.
  copy->signal_clicked().connect([line, text = preview_text.value_or("")] { copy_to_clipboard(text, *line); });
  line_box->append(*copy);
  expander->set_child(*line_box);
  review_box->append(*expander);

  if (creating) {
    Gtk::Box* card = styled_box();
    card->set_spacing(8);
    card->set_margin_top(12);
    card->append(*heading_label("Creating " + name));
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    // Right after the click there is no job yet, so the bar pulses; a job that reports progress
    // sets the fraction.
    if (job && job->progress)
      bar->set_fraction(*job->progress);
    else
      bar->pulse();
    card->append(*bar);
    Gtk::Label* caption = dim_label(job && job->message ? *job->message : "");
    caption->add_css_class("caption");
    card->append(*caption);
    review_box->append(*card);
  }
}

void NewVmWizard::on_create_clicked() {
  std::optional<EngineClient> client = model_->engine();
  // creating also acts as a lock: a second click while a creation is starting or running ends
  // here.
  if (!client || creating) return;
  creating = true;
  remove_all_children(notice_box);
  set_step(3);
  render_review(std::nullopt);
  run_on_worker(
      [client = std::move(*client), request = build_create_request()] { return start_vm_creation_call(client, request); },
      [self = shared_from_this()](Result<Job> outcome) {
        // Only a failure to start the job lands here; a job that starts and fails later goes
        // through on_create_job_done().
        if (!outcome.ok()) {
          const EngineError& error = outcome.error();
          const bool marked = self->apply_engine_field_error(error);
          self->creating = false;
          self->show_notice_error(kCreateFailed, with_go_back(error.message, marked));
          self->render_review(std::nullopt);
          self->set_step(self->step);
          return;
        }
        // The follower keeps the wizard until the job ends, so a creation the
        // user walked away from still opens its machine.
        follow_job(
            self->model_, outcome.value(), [self](const Job& job) { self->render_review(job); },
            [self](const Job& job) { self->on_create_job_done(job); });
      });
}

// Runs once the job has ended, well or badly. creating is cleared first, so the redraw after a
// failure drops the progress card and Create can be used again.
void NewVmWizard::on_create_job_done(const Job& job) {
  creating = false;
  if (job.state == "done") {
    // A finished job that names no machine still counts as a success, so the user goes to the home
    // page and sees no error.
    if (auto id = new_vm::created_machine_id(job))
      shell_->open_vm_tab(*id, "overview");
    else
      shell_->show(Route::home());
    return;
  }
  show_notice_error(kCreateFailed, new_vm::creation_failure_body(job));
  render_review(std::nullopt);
  set_step(step);
}

}  // namespace cv
