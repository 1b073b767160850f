/*
 * Runs the page in two phases: the constructor builds the fixed widgets, then start connects the
 * handlers, watches the model's jobs and requests the image list and the catalogue. A list reply
 * goes to on_images_listed, which stores it and redraws the parts that depend on it. Filter and
 * search changes don't rebuild rows; they set the visibility of existing ones through
 * render_image_library. A download that finishes leads from on_job back to load_images, so the
 * list is fetched again.
 */
#include "pages/images/images_page.hpp"

#include <giomm/menu.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/spinner.h>
#include <gtkmm/togglebutton.h>
#include <nlohmann/json.hpp>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "format/labels.hpp"
#include "pages/images/image_row.hpp"
#include "pages/images/url_download_dialog.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/widget_hold.hpp"

namespace cv {
namespace {

constexpr const char* kCatalogueCaption =
    "Downloads are checked against their publishers' checksums and resume if interrupted. Windows and macOS "
    "media come with a guide instead.";

// A closure on a widget reaches the page through this: once the page is gone it does nothing.
template <typename F>
auto with_page(std::weak_ptr<ImagesPage> weak, F f) {
  // The closure takes any arguments and drops them, so one helper serves signals and menu actions
  // alike. The locked pointer keeps the page alive until f returns.
  return [weak = std::move(weak), f = std::move(f)](auto&&...) {
    if (auto page = weak.lock()) f(*page);
  };
}

}  // namespace

// Makes no connections that need the page's weak handle, because weak_from_this is still empty
// while the object is being constructed; start does that work.
ImagesPage::ImagesPage(PageContext context)
    : model_(std::move(context.model)), shell_(std::move(context.shell)), catalogue_grid_(tile_grid(260)) {
  set_accessible_label(*catalogue_grid_.flow_box, "Catalogue");
  auto* outer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  summary_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  // Shown until the first list reply, when build_summary clears the box.
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  spinner->set_halign(Gtk::Align::START);
  spinner->set_margin_top(12);
  summary_box_->append(*spinner);
  scan_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  filter_bar_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  filter_bar_->set_margin_top(8);
  library_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Label* heading = section_heading("Catalogue");
  heading->set_margin_top(24);
  catalogue_caption_ = dim_label(kCatalogueCaption);
  set_accessible_label(*catalogue_grid_.flow_box, "Catalogue");
  // The list's failure above the summary; empty, it takes no room and no spacing.
  notice_box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  head->append(*notice_box_);
  head->append(*summary_box_);
  outer->append(*head);
  outer->append(*scan_box_);
  outer->append(*filter_bar_);
  outer->append(*library_box_);
  outer->append(*heading);
  outer->append(*catalogue_caption_);
  outer->append(*catalogue_grid_.flow_box);
  root_ = hold_widget(scrolled_clamp(*outer));

  search_entry_ = Gtk::make_managed<Gtk::SearchEntry>();
  // GTK 4.8 has no setter for a search entry's placeholder; the property is there.
  g_object_set(search_entry_->gobj(), "placeholder-text", "Search images", nullptr);
  set_accessible_label(*search_entry_, "Search images");
  search_entry_->set_hexpand(true);
  search_entry_->set_halign(Gtk::Align::END);
  gtk_editable_set_width_chars(GTK_EDITABLE(search_entry_->gobj()), 24);

  auto* toggles = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  toggles->add_css_class("linked");
  set_accessible_label(*toggles, "Show");
  Gtk::ToggleButton* first = nullptr;
  std::vector<Gtk::ToggleButton*> buttons;
  for (std::string_view key : kKindToggleKeys) {
    const std::string label(key == kEveryKind ? "All" : image_kind_label(key));
    auto* toggle = Gtk::make_managed<Gtk::ToggleButton>(label);
    if (first) {
      toggle->set_group(*first);
    } else {
      first = toggle;
      // The first toggle leads the group and starts active, matching filter_key_'s initial
      // kEveryKind. No handler is connected yet, so this triggers no filtering.
      toggle->set_active(true);
    }
    toggles->append(*toggle);
    buttons.push_back(toggle);
  }
  filter_bar_->append(*toggles);
  filter_bar_->append(*search_entry_);
  // Kept in the order of kKindToggleKeys, since start pairs button i with key i.
  toggle_buttons_ = std::move(buttons);
}

ImagesPage::~ImagesPage() = default;

// Must run once a shared pointer owns the page: the handlers below take a weak handle and
// load_images takes a shared one.
void ImagesPage::start() {
  std::weak_ptr<ImagesPage> weak = weak_from_this();
  for (std::size_t i = 0; i < toggle_buttons_.size(); ++i) {
    Gtk::ToggleButton* toggle = toggle_buttons_[i];
    toggle->signal_toggled().connect([weak, toggle, key = std::string(kKindToggleKeys[i])] {
      auto page = weak.lock();
      // A switch from one toggle to another signals both, the one going off and the one coming on.
      // Acting on the active one filters once, with the new key.
      if (page && toggle->get_active()) page->on_image_filter_toggled(key);
    });
  }
  search_entry_->signal_search_changed().connect(with_page(weak, [](ImagesPage& p) { p.render_image_library(); }));
  build_header_widgets();

  // Downloads that finished before the page opened are marked as handled, so a later update about
  // them doesn't reload the list; the load below already asks for the current one.
  for (const auto& [id, job] : model_->jobs())
    if (job.state == "done") handled_downloads_.insert(id);
  // Cut with the page: `this` is never reached late.
  job_watch_ = model_->job_changed.connect([this](const Job& job) { on_job(job); });
  load_images();
  load_catalogue();
}

Gtk::Widget& ImagesPage::widget() { return *root_; }

void ImagesPage::build_header_widgets() {
  std::weak_ptr<ImagesPage> weak = weak_from_this();
  auto menu = Gio::Menu::create();
  // The "images." prefix refers to the action group inserted on the popover below, so the two
  // names have to agree.
  menu->append("Download from URL…", "images.url");
  menu->append("Add folder…", "images.folder");
  auto group = Gio::SimpleActionGroup::create();
  group->add_action("url", with_page(weak, [](ImagesPage& p) { p.show_url_download_dialog(); }));
  group->add_action("folder", with_page(weak, [](ImagesPage& p) { p.choose_image_folder(); }));
  auto* add = Gtk::make_managed<Gtk::MenuButton>();
  add->set_label("Add");
  add->set_menu_model(menu);
  // On the menu itself: the header moves the button when its widgets change, and
  // a popover whose button moved no longer finds the button's action groups.
  add->get_popover()->insert_action_group("images", group);
  add->set_tooltip_text("Add images");
  set_accessible_label(*add, "Add images");
  // While its menu is open the tooltip would be drawn over the menu's first item.
  add->get_popover()->signal_show().connect([add] { add->set_has_tooltip(false); });
  add->get_popover()->signal_closed().connect([add] { add->set_has_tooltip(true); });
  add_button_ = hold_widget(add);

  auto* scan = Gtk::make_managed<Gtk::Button>("Scan for images…");
  scan->signal_clicked().connect(with_page(weak, [](ImagesPage& p) { p.show_image_scan_dialog(); }));
  scan_button_ = hold_widget(scan);
}

std::vector<Gtk::Widget*> ImagesPage::header_widgets() {
  std::vector<Gtk::Widget*> widgets;
  // Before the first reply, and while the list is empty, the header has no scan button; the empty
  // summary offers its own.
  if (image_list_ && !image_list_->empty()) {
    bool scanning = false;
    if (!scan_job_id_.empty()) {
      const auto& jobs = model_->jobs();
      // A scan id absent from the job map counts as not scanning, which leaves the button usable.
      if (auto it = jobs.find(scan_job_id_); it != jobs.end()) scanning = job_is_active(it->second);
    }
    scan_button_->set_sensitive(!scanning);
    widgets.push_back(scan_button_.get());
  }
  widgets.push_back(add_button_.get());
  return widgets;
}

void ImagesPage::load_images() {
  std::optional<EngineClient> client = model_->engine();
  // Returning before the count leaves image_requests_ at zero, so on_engine_ready can make the
  // first request later.
  if (!client) return;
  std::shared_ptr<ImagesPage> page = shared_from_this();
  ++image_requests_;
  // The request keeps the page until its reply is handled, even off screen.
  run_on_worker([client = std::move(*client)] { return fetch_images_call(client); },
                [page](Result<std::vector<ImageEntry>> reply) { page->on_images_listed(std::move(reply)); });
}

void ImagesPage::on_images_listed(Result<std::vector<ImageEntry>> reply) {
  // Counted for failures too, since image_list_settled compares replies with requests.
  ++image_replies_;
  if (reply.ok()) {
    image_list_ = std::move(reply.value());
    remove_all_children(*notice_box_);
  } else {
    // A failed reload keeps the list already shown. If the first load fails, an empty list is
    // stored, because the code below dereferences image_list_ unconditionally.
    if (!image_list_) image_list_.emplace();
    set_single_notice(*notice_box_, NoticeKind::Error, "Corrivan couldn't list the images", reply.error().message);
    if (Gtk::Widget* shown = notice_box_->get_first_child()) shown->set_margin_bottom(12);
  }
  build_summary();
  filter_bar_->set_visible(!image_list_->empty());
  // New rows start out visible, so render_image_library has to follow to apply the current toggle
  // and search text.
  build_image_rows();
  render_scan_results();
  render_image_library();
  render_catalogue(true);
  // The header depends on whether the list is empty and so must be refreshed after the list
  // changes.
  shell_->refresh_header();
}

// Needs image_list_ to hold a value, even an empty one; on_images_listed ensures that before
// calling.
void ImagesPage::build_summary() {
  remove_all_children(*summary_box_);
  if (!image_list_->empty()) {
    summary_box_->append(*dim_label(image_count_line(*image_list_)));
    return;
  }
  std::weak_ptr<ImagesPage> weak = weak_from_this();
  auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  empty->set_margin_top(24);
  empty->set_margin_bottom(24);
  empty->append(*dim_label(
      "No images yet. Scan this computer for ISOs and disk images you already have, add a folder you know about, "
      "or download one from the catalogue below."));
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* add = Gtk::make_managed<Gtk::Button>("Add folder…");
  add->signal_clicked().connect(with_page(weak, [](ImagesPage& p) { p.choose_image_folder(); }));
  auto* scan = Gtk::make_managed<Gtk::Button>("Scan for images…");
  scan->add_css_class("suggested-action");
  scan->signal_clicked().connect(with_page(weak, [](ImagesPage& p) { p.show_image_scan_dialog(); }));
  buttons->append(*add);
  buttons->append(*scan);
  empty->append(*buttons);
  summary_box_->append(*empty);
}

void ImagesPage::build_image_rows() {
  remove_all_children(*library_box_);
  // Clearing the box drops its widgets, so the pointers to them are reset before the early return.
  // A null image_rows_box_ then tells render_image_library that there is nothing to filter.
  image_rows_box_ = nullptr;
  no_match_label_ = nullptr;
  image_rows_.clear();
  row_keys_.clear();
  if (!image_list_ || image_list_->empty()) return;

  std::vector<ImageSearchKey> keys;
  keys.reserve(image_list_->size());
  for (const auto& image : *image_list_) keys.push_back(image_search_key(image));
  auto* list = Gtk::make_managed<Gtk::ListBox>();
  list->add_css_class("boxed-list");
  list->set_selection_mode(Gtk::SelectionMode::NONE);
  set_accessible_label(*list, "Images on this computer");
  for (std::size_t i : image_display_order(keys)) {
    Gtk::ListBoxRow* row = image_row((*image_list_)[i], shell_);
    list->append(*row);
    image_rows_.push_back(row);
    // Rows and keys are pushed together, so index i means the same image in both. Moving the key
    // is fine here: the order is already computed and names each position once.
    row_keys_.push_back(std::move(keys[i]));
  }
  no_match_label_ = dim_label("No images match.");
  library_box_->append(*list);
  library_box_->append(*no_match_label_);
  image_rows_box_ = list;
}

void ImagesPage::render_image_library() {
  if (!image_rows_box_) return;  // no list, or an empty one: the summary tells
  const std::string query = image_search_query(std::string(search_entry_->get_text()));
  bool any = false;
  for (std::size_t i = 0; i < image_rows_.size(); ++i) {
    const bool keep = image_passes(row_keys_[i], filter_key_, query);
    // Visibility is set where it differs, so typing another letter leaves unaffected rows alone.
    if (image_rows_[i]->get_visible() != keep) image_rows_[i]->set_visible(keep);
    any = any || keep;
  }
  // The list and the "No images match." label take turns, so an empty frame isn't left on screen.
  image_rows_box_->set_visible(any);
  no_match_label_->set_visible(!any);
}

void ImagesPage::on_image_filter_toggled(const std::string& key) {
  filter_key_ = key;
  render_image_library();
}

void ImagesPage::on_job(const Job& job) {
  const bool download = job.kind == "download";
  // insert reports true the first time an id is added, so repeated "done" updates for one download
  // cause a single reload.
  if (download && job.state == "done" && handled_downloads_.insert(job.id).second) load_images();
  if (!scan_job_id_.empty() && job.id == scan_job_id_) on_scan_job(job);
  // Runs for every download update, whatever its state, and without forcing, unlike the call after
  // a list reply.
  if (download) render_catalogue(false);
}

void ImagesPage::on_engine_ready() {
  // Tests whether a request was ever started, not whether it succeeded, so a list that failed
  // isn't requested again from here.
  if (image_requests_ == 0) load_images();
  if (!catalogue_requested_) load_catalogue();
}

// The cv:: prefix is needed because the member of the same name hides the free function. The
// result is stored in a weak pointer, so the page doesn't keep the dialog alive.
void ImagesPage::show_url_download_dialog() { url_dialog_ = cv::show_url_download_dialog({model_, shell_}); }

PagePtr build_images_page(PageContext context) {
  // The shared pointer has to exist before start runs, which is why loading isn't part of
  // construction.
  auto page = std::make_shared<ImagesPage>(std::move(context));
  page->start();
  return page;
}

}  // namespace cv
