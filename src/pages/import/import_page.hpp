#pragma once
// The Import page: machine folders found on this computer, an exported folder
// copied in as a job, and a pasted QEMU command line reviewed before it is saved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glibmm/refptr.h>
#include <gtkmm/box.h>
#include <nlohmann/json.hpp>

#include "engine/client/engine_error.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"
#include "shell/page.hpp"
#include "shell/page_context.hpp"

namespace Gio {
class File;
}
namespace Gtk {
class Button;
class Entry;
class Label;
class ProgressBar;
class TextView;
}  // namespace Gtk

namespace cv {

// The widgets of the open command-line form.
struct CommandLineForm {
  Gtk::Entry* name_entry = nullptr;
  Gtk::Entry* dir_entry = nullptr;
  Gtk::TextView* command_view = nullptr;
  Gtk::Label* hint_label = nullptr;
  Gtk::Button* preview_button = nullptr;
};

class ImportPage final : public Page, public std::enable_shared_from_this<ImportPage> {
 public:
  explicit ImportPage(PageContext context);

  Gtk::Widget& widget() override { return root_box; }
  std::string title() const override { return "Import"; }
  void on_engine_ready() override;

  void build();
  void scan();
  void on_scan_done(Result<std::vector<ImportCandidate>> outcome);
  void import_found(const ImportCandidate& candidate, bool keep_open_forwards);

  // Exported folders.
  void choose_exported_folder();
  // The folder chooser's accepted file (tests call it directly: there is no portal).
  void import_exported_folder(const Glib::RefPtr<Gio::File>& folder);
  void on_import_job_done(const Job& job);
  // The new machine's page, with a notice when the engine had to rename it.
  void open_imported(const nlohmann::json& reply, const std::string& asked_name);
  void reset_folder_tile();
  // What the export would leave out and asks for beyond that, before the copy.
  void show_folder_review(const std::string& path, const nlohmann::json& reply);
  // The tile's pulsed bar and "Importing {}" caption.
  std::pair<Gtk::ProgressBar*, Gtk::Label*> show_folder_progress(const std::string& path);
  // POST api/import/folder with `body` and the tile following its job.
  void start_folder_import(const std::string& path, const nlohmann::json& body);

  // The command line.
  void show_command_line_form();
  void cancel_command_import();
  void preview_command_import();
  void on_command_parsed(Result<nlohmann::json> outcome);
  void build_import_review(const nlohmann::json& reply);
  void save_imported_config(const nlohmann::json& config, const std::string& program);

  void show_error(const std::string& heading, const std::string& body);

  // Holds the scrolled clamp around the content box.
  Gtk::Box root_box{Gtk::Orientation::VERTICAL, 0};
  Gtk::Box* content = nullptr;
  Gtk::Box* notice_box = nullptr;
  Gtk::Box* found_box = nullptr;
  Gtk::Label* other_ways_heading = nullptr;
  Gtk::Box* folder_progress_box = nullptr;
  Gtk::Box* command_box = nullptr;
  Gtk::Box* review_box = nullptr;
  // An exported folder's review, under the ways-in tiles; empty unless one is shown.
  Gtk::Box* folder_review_box = nullptr;
  Gtk::Button* choose_folder_button = nullptr;
  std::optional<CommandLineForm> command_form;
  bool importing = false;
  AppModelPtr model_;
  PageShellPtr shell_;
  bool scan_started = false;  // the found folders were asked for (a client was there)
  // Counts resets of the folder tile, so late job updates know their widgets are gone.
  std::uint64_t folder_run = 0;
  std::string folder_import_name;  // the export's name, as its review gave it
};

PagePtr build_import_page(PageContext context);

}  // namespace cv
