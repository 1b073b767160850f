#pragma once
// The Images page of the Images route: the images the engine knows on this
// computer with kind toggles and a search, the scan panel, and the catalogue with
// its downloads. The page follows its model's job signal, not each job on its own,
// and draws its scan panel and download tiles from the model's job map.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glibmm/refptr.h>
#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_error.hpp"
#include "engine/records/image_entry.hpp"
#include "pages/images/catalogue_tile.hpp"
#include "pages/images/image_list_rules.hpp"
#include "pages/images/scan_findings.hpp"
#include "shell/page.hpp"
#include "shell/page_context.hpp"
#include "shell/signal.hpp"
#include "ui/tile_grid.hpp"

namespace Gio {
class File;
}
namespace Gtk {
class Box;
class Button;
class Label;
class ListBox;
class ListBoxRow;
class MenuButton;
class ScrolledWindow;
class SearchEntry;
class ToggleButton;
}  // namespace Gtk

namespace cv {

struct ScanDialog;
struct UrlDialog;

class ImagesPage final : public Page, public std::enable_shared_from_this<ImagesPage> {
 public:
  // Use build_images_page: loading needs the page's shared handle.
  explicit ImagesPage(PageContext context);
  ~ImagesPage() override;

  Gtk::Widget& widget() override;
  std::string title() const override { return "Images"; }
  std::vector<Gtk::Widget*> header_widgets() override;
  void on_engine_ready() override;

  // The image library.
  void load_images();
  void render_image_library();
  // Folders and scans.
  void choose_image_folder();
  // The folder chooser's answer: a usable folder is added, a name that can't be
  // sent is refused with a message.
  void image_folder_chosen(const Glib::RefPtr<Gio::File>& folder);
  void add_image_folder(const std::string& path);
  void show_image_scan_dialog();
  void start_image_scan(nlohmann::json body);
  void render_scan_results();
  // The catalogue and downloads.
  void load_catalogue();
  void render_catalogue(bool force);
  void show_url_download_dialog();
  // After the engine started a download for a catalogue entry.
  void catalogue_download_started(const std::string& entry_id, const std::string& job_id);

  // For tests: how many image-list requests this page started, whether every one
  // has been answered, and its open dialogs.
  std::size_t image_requests_started() const { return image_requests_; }
  bool image_list_settled() const { return image_replies_ == image_requests_; }
  std::shared_ptr<ScanDialog> scan_dialog() const { return scan_dialog_.lock(); }
  std::shared_ptr<UrlDialog> url_dialog() const { return url_dialog_.lock(); }

 private:
  friend PagePtr build_images_page(PageContext context);
  void start();
  // Every job update the model signals.
  void on_job(const Job& job);
  void on_images_listed(Result<std::vector<ImageEntry>> reply);
  void on_image_folder_added(const std::string& path, bool ok, const std::string& message);
  void on_catalogue_loaded(Result<std::vector<CatalogEntry>> reply);
  void on_scan_job(const Job& job);
  void on_image_filter_toggled(const std::string& key);
  void build_summary();
  void build_image_rows();
  void build_header_widgets();

  AppModelPtr model_;
  PageShellPtr shell_;
  Connection job_watch_;
  Glib::RefPtr<Gtk::ScrolledWindow> root_;
  Gtk::Box* notice_box_ = nullptr;  // the page's own outcome (the list failed)
  Gtk::Box* summary_box_ = nullptr;
  Gtk::Box* scan_box_ = nullptr;
  Gtk::Box* library_box_ = nullptr;
  Gtk::Label* catalogue_caption_ = nullptr;
  TileGrid catalogue_grid_;
  Gtk::SearchEntry* search_entry_ = nullptr;
  Gtk::Box* filter_bar_ = nullptr;
  std::vector<Gtk::ToggleButton*> toggle_buttons_;
  Glib::RefPtr<Gtk::Button> scan_button_;
  Glib::RefPtr<Gtk::MenuButton> add_button_;

  // The rows of the current image list in display order, with what the filters
  // compare; filters and search only show and hide them.
  Gtk::ListBox* image_rows_box_ = nullptr;
  Gtk::Label* no_match_label_ = nullptr;
  std::vector<Gtk::ListBoxRow*> image_rows_;
  std::vector<ImageSearchKey> row_keys_;

  std::optional<std::vector<ImageEntry>> image_list_;
  std::optional<std::vector<CatalogEntry>> catalogue_;
  std::string filter_key_{kEveryKind};
  std::string scan_job_id_;
  std::optional<ScanFindings> scan_result_;
  std::set<std::string> added_folders_;
  std::map<std::string, std::string> catalogue_jobs_;  // catalogue id -> download job id
  std::set<std::string> handled_downloads_;
  std::string catalogue_signature_;  // what the tiles hold (download_shape_key of each)
  std::map<std::string, CatalogueTile> catalogue_tiles_;  // by catalogue id, as last built
  std::size_t image_requests_ = 0;
  std::size_t image_replies_ = 0;
  bool catalogue_requested_ = false;
  std::weak_ptr<ScanDialog> scan_dialog_;
  std::weak_ptr<UrlDialog> url_dialog_;
};

// The Images page, already loading its image list and catalogue.
PagePtr build_images_page(PageContext context);

}  // namespace cv
