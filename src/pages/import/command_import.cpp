// The Import page's pasted command line: the form, the engine's reading of it,
// the review of what it found and the save as a new machine.

#include <gtkmm.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_members.hpp"
#include "format/text_transforms.hpp"
#include "pages/import/import_page.hpp"
#include "pages/import/import_rules.hpp"
#include "ui/accessible.hpp"
#include "ui/clipboard.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

// Used when the form is built and again to restore the hint after the "Paste a QEMU command line
// first." error.
constexpr const char* kDefaultHint =
    "Line continuations (\\, ^ and `) are fine. Nothing is saved until you choose to.";

Gtk::Label* field_label(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_halign(Gtk::Align::START);
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label->set_max_width_chars(30);
  return label;
}

// {"a", "b"} with " " gives "a b", and an empty list gives an empty text. The separator is left
// out as long as nothing has been written, so empty strings at the front add none.
std::string join_lines(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : separator) + line;
  return out;
}

}  // namespace

// Does nothing while a form is open, so a second call can't wipe what the user has typed. An
// engaged command_form is the mark of an open form, and the other methods test it before touching
// the form's widgets.
void ImportPage::show_command_line_form() {
  if (command_form) return;
  std::weak_ptr<ImportPage> weak = weak_from_this();
  remove_all_children(*command_box);
  command_box->append(*section_heading("From a QEMU command line"));
  Gtk::Box* tile = styled_box();
  tile->set_spacing(12);

  // Collects plain pointers to the widgets as they are made. The widgets belong to the tile they
  // are appended to, so the pointers hold only until command_box is emptied.
  CommandLineForm f;
  auto* fields = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  auto* name_column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  name_column->set_hexpand(true);
  name_column->append(*field_label("Name"));
  f.name_entry = Gtk::make_managed<Gtk::Entry>();
  f.name_entry->set_placeholder_text("e.g. macOS Sequoia");
  set_accessible_label(*f.name_entry, "Name");
  name_column->append(*f.name_entry);
  auto* dir_column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  dir_column->set_hexpand(true);
  dir_column->append(*field_label("Working directory (optional)"));
  auto* dir_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  f.dir_entry = Gtk::make_managed<Gtk::Entry>();
  f.dir_entry->set_placeholder_text("Resolves relative paths, e.g. ~/Virtual machines/macos-seq");
  f.dir_entry->set_hexpand(true);
  set_accessible_label(*f.dir_entry, "Working directory");
  dir_row->append(*f.dir_entry);
  auto* choose = Gtk::make_managed<Gtk::Button>("Choose…");
  set_accessible_label(*choose, "Choose the working directory");
  // The entry is captured directly, as f is local to this method and gone by the time of the
  // click.
  choose->signal_clicked().connect([entry = f.dir_entry, shell = shell_] {
    auto chooser = Gtk::FileChooserNative::create("Choose the working directory", *shell->window(),
                                                  Gtk::FileChooser::Action::SELECT_FOLDER, "Choose", "");
    chooser->set_modal(true);
    file_chooser_to_entry(chooser, *entry);
    chooser->show();
  });
  dir_row->append(*choose);
  dir_column->append(*dir_row);
  fields->append(*name_column);
  fields->append(*dir_column);
  tile->append(*fields);

  tile->append(*field_label("Command line"));
  TextArea area = text_area("", true, 140);
  f.command_view = area.view;
  f.command_view->set_tooltip_text(
      "qemu-system-x86_64 -machine q35 -accel kvm -m 8G -smp 4 -drive file=disk.qcow2,if=virtio …");
  set_accessible_label(*f.command_view, "Command line");
  tile->append(*area.scrolled);
  f.hint_label = dim_label(kDefaultHint);
  f.hint_label->add_css_class("caption");
  tile->append(*f.hint_label);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::END);
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  cancel->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->cancel_command_import();
  });
  buttons->append(*cancel);
  f.preview_button = Gtk::make_managed<Gtk::Button>("Preview virtual machine");
  f.preview_button->add_css_class("suggested-action");
  f.preview_button->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->preview_command_import();
  });
  buttons->append(*f.preview_button);
  tile->append(*buttons);
  command_box->append(*tile);
  // Stored only when each pointer is set, so no handler can meet a half-filled form.
  command_form = f;
  // Focus is asked for last because the view must already sit in the window's widget tree to take
  // it.
  f.command_view->grab_focus();
}

// Emptying the boxes takes away the widgets command_form points to, so it has to be reset with
// them. An engine reply still under way finds it empty and leaves the form alone.
void ImportPage::cancel_command_import() {
  remove_all_children(*command_box);
  remove_all_children(*review_box);
  command_form.reset();
}

// Checks that something was pasted, then asks the engine to read it and hands the reply to
// on_command_parsed. Nothing is saved on this path.
void ImportPage::preview_command_import() {
  if (!command_form) return;
  const CommandLineForm& f = *command_form;
  const std::string command_line = text_view_text(*f.command_view);
  // Trimming serves this test alone; the text goes to the engine as it was pasted.
  if (trim_white_space(command_line).empty()) {
    f.hint_label->set_text("Paste a QEMU command line first.");
    f.hint_label->add_css_class("error");
    return;
  }
  // Undoes the error look a previous empty attempt may have left.
  f.hint_label->remove_css_class("error");
  f.hint_label->set_text(kDefaultHint);
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;
  // Changed only after the engine check, because the reply is what restores the button. Set
  // earlier, a return without an engine would leave it stuck on "Reading…".
  f.preview_button->set_label("Reading…");
  f.preview_button->set_sensitive(false);
  // The old review belongs to an earlier reading, and its save button would store that one.
  remove_all_children(*review_box);
  // The body is built while the lambda is created, before the worker runs, so the entries are read
  // here and the worker gets plain data and touches no widget.
  run_on_worker(
      [client = std::move(*client),
       body = import::command_request(std::string(f.name_entry->get_text()), command_line, std::string(f.dir_entry->get_text()))] {
        return preview_command_line_call(client, body);
      },
      [self = shared_from_this()](Result<Json> outcome) { self->on_command_parsed(std::move(outcome)); });
}

// The button is restored first, whatever the outcome, so a failed reading can be tried again. An
// error is shown even if the form was cancelled meanwhile, but a good reading is then dropped,
// since there is no form left to review it under.
void ImportPage::on_command_parsed(Result<Json> outcome) {
  // The form may have been cancelled while the engine read the line.
  if (command_form) {
    command_form->preview_button->set_label("Preview virtual machine");
    command_form->preview_button->set_sensitive(true);
  }
  if (!outcome.ok()) {
    show_error("Corrivan couldn't read that command line", outcome.error().message);
    return;
  }
  if (!command_form) return;
  // The review brings its own suggested button, "Save as virtual machine"; taking the style off
  // here leaves one main action on the page.
  command_form->preview_button->remove_css_class("suggested-action");
  build_import_review(outcome.value());
}

// Fills review_box from the reply in a fixed order: the facts found, the extra devices, the notes,
// the unrecognised arguments and the two buttons. The middle three appear only when they have
// something to list.
void ImportPage::build_import_review(const Json& reply) {
  remove_all_children(*review_box);
  const Json* found = json_member(reply, "config");
  // A copy, because the save button needs the configuration long after reply is gone. Without a
  // "config" member it is a null value and the review is still built from it.
  Json config = found ? *found : Json();
  const std::string program = json_text_or_empty(reply, "program");

  review_box->append(*section_heading("What Corrivan found"));
  TileGrid grid = tile_grid(220);
  set_accessible_label(*grid.flow_box, "What Corrivan found");
  for (const import::FactTile& fact : import::review_tiles(config)) {
    // An empty caption is passed on as no caption at all.
    std::optional<std::string> caption;
    if (!fact.caption.empty()) caption = fact.caption;
    flow_box_append(grid, fact.key, *titled_block(fact.title, fact.value, caption, nullptr, fact.monospace, fact.chips));
  }
  review_box->append(*grid.flow_box);

  const std::vector<std::string> extras = import::extra_lines(config);
  if (!extras.empty()) {
    const std::string kept = "Kept as extra devices (" + std::to_string(extras.size()) + ")";
    auto* expander = Gtk::make_managed<Gtk::Expander>(kept);
    set_accessible_label(*expander, kept);
    expander->set_expanded(false);
    Gtk::Label* lines = mono_label(join_lines(extras, "\n"));
    lines->add_css_class("caption");
    expander->set_child(*lines);
    review_box->append(*expander);
  }
  const std::vector<std::string> notes = json_text_items(reply, "notes");
  if (!notes.empty()) {
    review_box->append(*notice_widget(NoticeKind::Info, "Notes", import::bulleted(notes)));
  }
  const std::vector<std::string> unrecognised = json_text_items(reply, "unrecognised");
  if (!unrecognised.empty()) {
    // Joined with spaces for the clipboard, so the arguments paste as one command line; the notice
    // itself lists them one per line.
    const std::string joined = join_lines(unrecognised, " ");
    auto copy = std::make_shared<std::function<void()>>();
    // A local copy of the pointer lets the copy action capture the box without capturing the page.
    Gtk::Box* box = review_box;
    *copy = [box, joined] { copy_to_clipboard(joined, *box); };
    review_box->append(*notice_widget(NoticeKind::Warning, import::unrecognised_heading(unrecognised.size()),
                                      "They're kept as extra arguments, so the virtual machine still gets them. Review "
                                      "them in its hardware.\n\n" +
                                          join_lines(unrecognised, "\n"),
                                      NoticeAction{"Copy", copy}));
  }

  std::weak_ptr<ImportPage> weak = weak_from_this();
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::END);
  buttons->set_margin_top(12);
  auto* discard = Gtk::make_managed<Gtk::Button>("Discard");
  // Takes away the review alone: the form and the pasted text stay, so the line can be changed and
  // previewed again.
  discard->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) remove_all_children(*self->review_box);
  });
  buttons->append(*discard);
  auto* save = Gtk::make_managed<Gtk::Button>("Save as virtual machine");
  save->add_css_class("suggested-action");
  // Configuration and program are stored in the handler, so what is saved is the reading under
  // review, even if the pasted text has been edited since.
  save->signal_clicked().connect([weak, config, program] {
    if (auto self = weak.lock()) self->save_imported_config(config, program);
  });
  buttons->append(*save);
  review_box->append(*buttons);
}

// Sends the reviewed configuration as a new machine and, when the engine has saved it, opens that
// machine's hardware tab. On failure the review stays on the page, so saving can be tried again.
void ImportPage::save_imported_config(const Json& config, const std::string& program) {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;
  // The name is read now, so one typed after the preview still counts.
  const std::string typed = command_form ? std::string(command_form->name_entry->get_text()) : std::string();
  run_on_worker(
      [client = std::move(*client), body = import::save_body(config, program, typed)] {
        return save_imported_config_call(client, body);
      },
      [self = shared_from_this()](Result<Json> outcome) {
        if (!outcome.ok()) {
          self->show_error("Corrivan couldn't save the virtual machine", outcome.error().message);
          return;
        }
        // A reply that carries no id opens the tab with an empty one.
        self->shell_->open_vm_tab(import::reply_id(outcome.value()).value_or(""), "hardware");
      });
}

}  // namespace cv
