/*
 * Builds the import page's widgets and carries out two ways in: importing a virtual machine folder
 * found by a scan, and importing an exported folder through a follow-up job. Engine calls go
 * through run_on_worker as a pair of closures, one making the call and one applying its result to
 * the page. A found folder goes from scan to card to import_found, while an exported folder goes
 * from chooser to review to job. Both share the importing flag, so one import runs at a time, and
 * both end in open_imported on success. build must run first, since the other methods use the
 * boxes it creates.
 */
#include "pages/import/import_page.hpp"

#include <giomm/file.h>
#include <gtkmm.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/import/import_rules.hpp"
#include "shell/job_follower.hpp"
#include "ui/accessible.hpp"
#include "ui/glyph_icon.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/tile_grid.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

// Shared heading for the ways a folder import can fail: an unusable path, a refused review, a
// refused start and a job that ends badly.
constexpr const char* kFolderImportFailed = "Corrivan couldn't import that folder";

Gtk::Box* way_in_tile(const std::string& icon, const std::string& heading, const std::string& description) {
  Gtk::Box* tile = styled_box();
  tile->set_spacing(6);
  // A width of -1 leaves the width to the layout; only the height gets a minimum, so short tiles
  // don't shrink below 120 pixels.
  tile->set_size_request(-1, 120);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  top->append(*glyph_icon(icon));
  top->append(*heading_label(heading));
  tile->append(*top);
  Gtk::Label* text = dim_label(description);
  // The description takes up the tile's spare height, which pushes whatever the caller appends
  // next, such as the button, to the bottom edge.
  text->set_vexpand(true);
  text->set_valign(Gtk::Align::START);
  tile->append(*text);
  set_accessible_label(*tile, heading);
  return tile;
}

Gtk::Button* tile_button(const std::string& label) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->set_halign(Gtk::Align::START);
  button->set_margin_top(8);
  return button;
}

// A check box whose label wraps inside a card; its text is also its accessible name.
Gtk::CheckButton* wrapping_check(const std::string& text) {
  // The check box gets its own label as a child because the wrapping is set on a Gtk::Label.
  auto* check = Gtk::make_managed<Gtk::CheckButton>();
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_wrap(true);
  // WORD_CHAR may break inside a word, so a long address can't force the card wider than its
  // column.
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  check->set_child(*label);
  set_accessible_label(*check, text);
  return check;
}

}  // namespace

ImportPage::ImportPage(PageContext context)
    : model_(std::move(context.model)), shell_(std::move(context.shell)) {}

void ImportPage::show_error(const std::string& heading, const std::string& body) {
  set_single_notice(*notice_box, NoticeKind::Error, heading, body);
}

// Creates the boxes in the order they appear on the page and leaves several of them empty for
// later steps to fill. Must be called once the page is owned by a shared_ptr, because
// weak_from_this gives an empty pointer before that and the buttons would do nothing.
void ImportPage::build() {
  std::weak_ptr<ImportPage> weak = weak_from_this();
  content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  content->append(*dim_label("Bring virtual machines you already have into Corrivan."));
  notice_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  content->append(*notice_box);
  found_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  content->append(*found_box);
  other_ways_heading = section_heading("From a folder or a command line");
  content->append(*other_ways_heading);

  TileGrid ways = tile_grid(300);
  set_accessible_label(*ways.flow_box, "From a folder or a command line");
  Gtk::Box* folder = way_in_tile(
      "folder-symbolic", "An exported virtual machine",
      "A folder Corrivan exported, from this computer or another. Its disks are copied into the library.");
  folder_progress_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  folder->append(*folder_progress_box);
  choose_folder_button = tile_button("Choose folder…");
  // Handlers on the page's own widgets hold it weakly. A strong pointer would form a cycle, page
  // to widget to handler and back to page, and the page would never be freed.
  choose_folder_button->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->choose_exported_folder();
  });
  folder->append(*choose_folder_button);
  flow_box_append(ways, "folder", *folder);

  Gtk::Box* command = way_in_tile(
      "utilities-terminal-symbolic", "A QEMU command line",
      "Paste the command that starts it. Corrivan turns it into a virtual machine and lists anything it couldn't map.");
  Gtk::Button* paste = tile_button("Paste a command line…");
  paste->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->show_command_line_form();
  });
  command->append(*paste);
  flow_box_append(ways, "command", *command);
  content->append(*ways.flow_box);
  folder_review_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  content->append(*folder_review_box);

  auto* link = Gtk::make_managed<Gtk::LinkButton>("", "Create a new virtual machine from a template instead");
  link->add_css_class("cv-link");
  link->set_halign(Gtk::Align::START);
  link->set_margin_top(8);
  // Connected with after set to false so it runs before the default handler; returning true marks
  // the click as handled, so GTK doesn't try to open the button's URI. It captures the shell
  // alone, so the page needn't be locked.
  link->signal_activate_link().connect(
      [shell = shell_] {
        shell->show(Route::new_vm());
        return true;
      },
      false);
  content->append(*link);

  command_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  content->append(*command_box);
  review_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  content->append(*review_box);

  Gtk::ScrolledWindow* scrolled = scrolled_clamp(*content);
  scrolled->set_vexpand(true);
  root_box.append(*scrolled);
  // Without an engine this does nothing and leaves scan_started false, which lets on_engine_ready
  // start the first scan.
  scan();
}

// Once a scan has been started, by build or by an earlier call, a further ready signal doesn't
// start another one.
void ImportPage::on_engine_ready() {
  if (!scan_started) scan();
}

// Asks the engine for candidates in the background and hands the outcome to on_scan_done. It can
// be repeated: the cards from the last scan stay in place until a successful answer replaces them.
void ImportPage::scan() {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;  // scanned once the engine is there (on_engine_ready)
  scan_started = true;
  // The worker closure owns its client and doesn't touch the page. The reply closure holds the
  // page strongly, which is no lasting cycle because it goes away once the answer has been
  // delivered.
  run_on_worker([client = std::move(*client)] { return fetch_import_candidates_call(client); },
                [self = shared_from_this()](Result<std::vector<ImportCandidate>> outcome) {
                  self->on_scan_done(std::move(outcome));
                });
}

// Rebuilds the list of found machines from scratch. On an error it returns before clearing
// anything, so cards from an earlier scan remain usable below the notice.
void ImportPage::on_scan_done(Result<std::vector<ImportCandidate>> outcome) {
  if (!outcome.ok()) {
    show_error("Corrivan couldn't look for virtual machines on this computer", outcome.error().message);
    return;
  }
  std::vector<ImportCandidate> candidates = std::move(outcome.value());
  remove_all_children(*found_box);
  // The heading depends on whether a found list stands above it: "Other ways in" makes sense only
  // after a first way. With no candidates found_box stays empty, without a heading or a "Scan
  // again" button.
  other_ways_heading->set_text(candidates.empty() ? "From a folder or a command line" : "Other ways in");
  if (candidates.empty()) return;
  import::sort_import_candidates(candidates);

  std::weak_ptr<ImportPage> weak = weak_from_this();
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  Gtk::Label* heading = section_heading("Found on this computer");
  heading->set_hexpand(true);
  top->append(*heading);
  auto* again = Gtk::make_managed<Gtk::Button>("Scan again");
  again->set_valign(Gtk::Align::END);
  again->signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->scan();
  });
  top->append(*again);
  found_box->append(*top);
  found_box->append(*dim_label(
      "Virtual machine folders from the import folders in Settings. Corrivan uses them where they are; nothing is copied."));

  TileGrid grid = tile_grid(300);
  set_accessible_label(*grid.flow_box, "Virtual machines found");
  for (const ImportCandidate& candidate : candidates) {
    Gtk::Box* card = styled_box();
    card->set_size_request(-1, 120);
    set_accessible_label(*card, candidate.name);
    card->append(*ellipsized_label(candidate.name, {"heading"}));
    card->append(*chips_flow({import::candidate_source_chip(candidate.source)}));
    Gtk::Label* summary = dim_label(candidate.summary);
    summary->add_css_class("caption");
    card->append(*summary);
    card->append(*ellipsized_label(candidate.path, {"caption", "dim-label", "monospace"}));
    // What the import would bring beyond the summary, seen before the click.
    const import::KeptExtras extras = import::candidate_extras(candidate);
    for (const std::string& line : import::card_extra_lines(extras)) {
      Gtk::Label* label = dim_label(line);
      label->remove_css_class("dim-label");  // a warning, read in full
      label->add_css_class("caption");
      label->add_css_class("warning");
      label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
      card->append(*label);
    }
    // Stays null when the candidate has no open forwards; the click handler then passes false.
    Gtk::CheckButton* keep_open = nullptr;
    if (!extras.open_forwards.empty()) {
      keep_open = wrapping_check(import::open_forwards_label(extras.open_forwards));
      keep_open->add_css_class("caption");
      card->append(*keep_open);
    }
    auto* bottom = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    bottom->set_margin_top(8);
    // The row claims the leftover height and sits at its end, so the buttons of cards with
    // different amounts of text line up along the bottom.
    bottom->set_vexpand(true);
    bottom->set_valign(Gtk::Align::END);
    if (!candidate.importable && candidate.reason) {
      Gtk::Label* reason = dim_label(*candidate.reason);
      reason->add_css_class("caption");
      bottom->append(*reason);
    }
    // The expanding spacer keeps the button at the right edge whether or not a reason was added
    // before it.
    auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    spacer->set_hexpand(true);
    bottom->append(*spacer);
    auto* button = Gtk::make_managed<Gtk::Button>(candidate.importable ? "Import" : "Can't import");
    button->set_sensitive(candidate.importable);
    // Buttons on different cards carry the same visible text, so the accessible name adds the
    // machine's name to tell them apart.
    set_accessible_label(*button, "Import " + candidate.name);
    // The candidate is copied because the vector it comes from ends with this method. keep_open
    // can be a plain pointer: the check box lies in the same card as the button and is removed
    // together with it.
    button->signal_clicked().connect([weak, candidate, keep_open] {
      if (auto self = weak.lock()) self->import_found(candidate, keep_open && keep_open->get_active());
    });
    bottom->append(*button);
    card->append(*bottom);
    flow_box_append(grid, candidate.path, *card);
  }
  found_box->append(*grid.flow_box);
}

// Imports a found folder in place, in a single call without a job. A click while another import is
// running, or while an exported folder waits in review, is dropped without a message.
void ImportPage::import_found(const ImportCandidate& candidate, bool keep_open_forwards) {
  if (importing) return;
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;
  importing = true;
  run_on_worker([client = std::move(*client), path = candidate.path,
                 keep_open_forwards] { return import_found_vm_call(client, path, keep_open_forwards); },
                [self = shared_from_this(), name = candidate.name](Result<Json> outcome) {
                  // Cleared before the outcome is looked at, so a failure also leaves the page
                  // ready for another import.
                  self->importing = false;
                  if (!outcome.ok()) {
                    self->show_error("Corrivan couldn't import " + name, outcome.error().message);
                    // The folder may have changed since the last scan, so the cards are refreshed
                    // after a failure.
                    self->scan();
                    return;
                  }
                  self->open_imported(outcome.value(), name);
                });
}

// Opens the new machine's overview tab. When renamed_notice finds that the reply's name differs
// from the asked one, it goes through show_with_notice instead, so that the explanation appears on
// the page being opened.
void ImportPage::open_imported(const Json& reply, const std::string& asked_name) {
  const std::string id = import::reply_id(reply).value_or("");
  auto renamed = import::renamed_notice(asked_name, reply);
  if (!renamed) return shell_->open_vm_tab(id, "overview");
  shell_->show_with_notice(Route::vm(id, "overview"),
                           ViewNotice{NoticeKind::Info, renamed->first, renamed->second, std::nullopt});
}

void ImportPage::choose_exported_folder() {
  if (importing) return;
  auto chooser = Gtk::FileChooserNative::create("Choose a folder Corrivan exported.", *shell_->window(),
                                                Gtk::FileChooser::Action::SELECT_FOLDER, "Choose", "");
  chooser->set_modal(true);
  std::weak_ptr<ImportPage> weak = weak_from_this();
  // The handler holds the chooser until its response; disconnecting frees it.
  auto connection = std::make_shared<sigc::connection>();
  *connection = chooser->signal_response().connect([chooser, connection, weak](int response) {
    // The chosen file is read before the native dialog is destroyed below. Any other response,
    // such as cancelling, only cleans up.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (auto self = weak.lock()) self->import_exported_folder(chooser->get_file());
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->gobj()));
    connection->disconnect();
  });
  chooser->show();
}

// Checks the path, locks the tile and asks the engine for a review. An export with nothing to
// decide goes straight on to the copy; otherwise show_folder_review waits for the user.
void ImportPage::import_exported_folder(const Glib::RefPtr<Gio::File>& folder) {
  Result<std::string, std::string> path = chooser_file_path(folder);
  if (!path.ok()) {
    // JSON cannot carry a path that is not UTF-8 unchanged, so it is not sent.
    if (!path.error().empty()) show_error(kFolderImportFailed, path.error());
    return;
  }
  std::optional<EngineClient> client = model_->engine();
  // Checked again although choose_exported_folder did so, because another import may have started
  // while the chooser was open.
  if (!client || importing) return;
  // From here the flag stays set through the review and the job, until reset_folder_tile clears
  // it. Every way out of the flow therefore has to go through that method, or both kinds of import
  // stay blocked.
  importing = true;
  choose_folder_button->set_sensitive(false);
  show_folder_progress(path.value());
  // The engine says first what it would leave out and what the export asks for beyond that.
  run_on_worker([client = std::move(*client), folder_path = path.value()] { return review_folder_import_call(client, folder_path); },
                [self = shared_from_this(), folder_path = path.value()](Result<Json> outcome) {
                  if (!outcome.ok()) {
                    self->reset_folder_tile();
                    self->show_error(kFolderImportFailed, outcome.error().message);
                    return;
                  }
                  const import::FolderReview review = import::folder_review(outcome.value());
                  // Kept for on_import_job_done, which compares it with the name the engine
                  // finally gave the machine.
                  self->folder_import_name = review.name;
                  if (import::review_is_empty(review))
                    self->start_folder_import(folder_path, import::folder_import_body(folder_path, review, false, false));
                  else
                    self->show_folder_review(folder_path, outcome.value());
                });
}

// Replaces whatever the tile showed before with a fresh bar and caption. The returned pointers are
// valid only until folder_progress_box is emptied again, by another call or by a reset.
std::pair<Gtk::ProgressBar*, Gtk::Label*> ImportPage::show_folder_progress(const std::string& path) {
  remove_all_children(*folder_progress_box);
  auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
  bar->pulse();
  folder_progress_box->append(*bar);
  Gtk::Label* caption = dim_label(import::importing_caption(path));
  caption->add_css_class("caption");
  folder_progress_box->append(*caption);
  return {bar, caption};
}

// Shows what the import would leave out and offers to keep it. The bar goes away, but importing
// stays set and the folder button stays disabled until the user cancels or the import ends.
void ImportPage::show_folder_review(const std::string& path, const Json& reply) {
  const import::FolderReview review = import::folder_review(reply);
  remove_all_children(*folder_progress_box);
  remove_all_children(*folder_review_box);
  folder_review_box->append(*section_heading("Before Corrivan imports " + review.name));
  if (!review.notes.empty()) {
    folder_review_box->append(*notice_widget(NoticeKind::Info, "Notes", import::bulleted(review.notes)));
  }
  // The check boxes exist only when there is something to keep. A null pointer counts as not
  // ticked, so extras are left out unless the user opts in.
  Gtk::CheckButton* keep_extras = nullptr;
  const std::vector<std::string> lines = import::extra_argument_lines(review.extras);
  if (!lines.empty()) {
    folder_review_box->append(*notice_widget(NoticeKind::Warning, import::extra_arguments_heading(lines.size()),
                                             import::extra_arguments_body(review.extras)));
    keep_extras = Gtk::make_managed<Gtk::CheckButton>("Keep them");
    set_accessible_label(*keep_extras, "Keep the extra arguments");  // "them" alone says nothing out of context
    folder_review_box->append(*keep_extras);
  }
  Gtk::CheckButton* keep_open = nullptr;
  if (!review.extras.open_forwards.empty()) {
    keep_open = wrapping_check(import::open_forwards_label(review.extras.open_forwards));
    folder_review_box->append(*keep_open);
  }

  std::weak_ptr<ImportPage> weak = weak_from_this();
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_halign(Gtk::Align::END);
  buttons->set_margin_top(12);
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  cancel->signal_clicked().connect([weak] {
    auto self = weak.lock();
    if (!self) return;
    remove_all_children(*self->folder_review_box);
    // Cancelling has to unlock the tile as well as clear the review, since importing has been set
    // since the folder was chosen.
    self->reset_folder_tile();
  });
  buttons->append(*cancel);
  auto* import_button = Gtk::make_managed<Gtk::Button>("Import");
  import_button->add_css_class("suggested-action");
  // The path and review are copied into the handler because the click comes long after this method
  // has returned.
  import_button->signal_clicked().connect([weak, path, review, keep_extras, keep_open] {
    auto self = weak.lock();
    if (!self) return;
    Json body = import::folder_import_body(path, review, keep_extras && keep_extras->get_active(),
                                           keep_open && keep_open->get_active());
    remove_all_children(*self->folder_review_box);  // the check boxes go with it: read first
    self->start_folder_import(path, body);
  });
  buttons->append(*import_button);
  folder_review_box->append(*buttons);
}

// Starts the copy and follows its job in the tile. Expects importing to be set already, and undoes
// that through reset_folder_tile if the engine is gone or refuses.
void ImportPage::start_folder_import(const std::string& path, const Json& body) {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return reset_folder_tile();
  auto [bar, caption] = show_folder_progress(path);
  run_on_worker(
      [client = std::move(*client), body] { return start_folder_import_call(client, body); },
      [self = shared_from_this(), bar = bar, caption = caption, run = folder_run](Result<Job> outcome) {
        if (!outcome.ok()) {
          self->reset_folder_tile();
          self->show_error(kFolderImportFailed, outcome.error().message);
          return;
        }
        // The bar and caption live until the tile is reset; a poll answered after
        // that must not reach them.
        follow_job(
            self->model_, outcome.value(),
            [self, bar, caption, run](const Job& job) {
              if (run != self->folder_run) return;
              // A job that reports no progress figure gets a moving bar instead of a fraction.
              if (job.progress)
                bar->set_fraction(*job.progress);
              else
                bar->pulse();
              // An empty message leaves the previous caption in place.
              if (job.message && !job.message->empty()) caption->set_text(*job.message);
            },
            [self](const Job& job) { self->on_import_job_done(job); });
      });
}

// Ends a folder import, however it ended, and makes both kinds of import possible again. The
// counter goes up along with removing the widgets, since that is how late job updates notice the
// removal.
void ImportPage::reset_folder_tile() {
  importing = false;
  ++folder_run;
  remove_all_children(*folder_progress_box);
  choose_folder_button->set_sensitive(true);
}

// Unlocks the tile first, whatever the final state. A cancelled job ends without a notice. A job
// that is done but whose result has no id can't be opened, so it falls through to the error along
// with failed ones.
void ImportPage::on_import_job_done(const Job& job) {
  reset_folder_tile();
  if (job.state == "cancelled") return;
  if (job.state == "done" && job.result) {
    if (import::reply_id(*job.result)) return open_imported(*job.result, folder_import_name);
  }
  show_error(kFolderImportFailed, import::folder_import_failure_body(job));
}

// Creation takes two steps because build and scan need a shared_ptr owner, which doesn't exist
// while the constructor runs.
PagePtr build_import_page(PageContext context) {
  auto page = std::make_shared<ImportPage>(std::move(context));
  page->build();
  return page;
}

}  // namespace cv
