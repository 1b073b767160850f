/*
 * Builds one catalogue tile: a header with logo, name and chips, a body that depends on the
 * download, and a footer with the source link and the action. catalogue_tile decides once whether
 * a job is active and passes that on, so the body and the action agree. The returned struct keeps
 * pointers to the progress bar and its caption, so show_download_progress can later update the
 * figures in place. A change from active to failed, or to downloaded, needs a new tile.
 */
#include "pages/images/catalogue_tile.hpp"

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/progressbar.h>

#include "engine/records/image_entry.hpp"
#include "engine/records/job.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/images/catalogue_rules.hpp"
#include "shell/library_order.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

// The icon is decoration beside a text that says the same, so screen readers skip it.
Gtk::Image* icon(const char* name) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name);
  hide_from_screen_readers(*image);
  return image;
}

Gtk::Label* tile_caption(const std::string& text) {
  Gtk::Label* label = dim_label(text);
  label->add_css_class("caption");
  return label;
}

// Shows at most one thing, in this order: progress of an active job, the failure of a failed one,
// or a manual entry's guide note. `bar` and `progress` are set only in the first case.
void append_body(CatalogueTile& made, const CatalogEntry& entry, const Job* job, bool active) {
  Gtk::Box& tile = *made.box;
  if (active) {
    made.bar = Gtk::make_managed<Gtk::ProgressBar>();
    tile.append(*made.bar);
    // Starts empty, as show_download_progress below fills in the text and the bar together; both
    // must exist before that call.
    made.progress = tile_caption("");
    made.progress->add_css_class("numeric");
    tile.append(*made.progress);
    // `active` is true only when there is a job, so the pointer can be followed here.
    show_download_progress(made, entry, *job);
  } else if (job && job->state == "failed") {
    Gtk::Label* failure = tile_caption(download_failure_text(*job));
    // The caption comes dimmed; that class is taken off so the error style shows at full strength.
    failure->remove_css_class("dim-label");
    failure->add_css_class("error");
    tile.append(*failure);
  } else if (entry.kind == "manual" && entry.notes) {
    if (auto note = guide_note(*entry.notes)) {
      Gtk::Label* text = tile_caption(*note);
      text->set_lines(3);
      text->set_ellipsize(Pango::EllipsizeMode::END);
      tile.append(*text);
    }
  }
}

// The order of the checks decides the result: Cancel for an active job even if the image is
// already in the library, then "Downloaded", then nothing for a manual entry, and otherwise a
// button to start or try again.
Gtk::Widget* action_widget(const CatalogEntry& entry, const Job* job, bool active, bool in_library,
                           const CatalogueTileActions& actions) {
  if (active) {
    auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
    set_accessible_label(*cancel, "Cancel downloading " + entry.label);
    // The signal keeps its own copy of the handler, so `actions` need not outlive this call.
    cancel->signal_clicked().connect(actions.cancel);
    return cancel;
  }
  if (in_library) {
    auto* done = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    done->add_css_class("dim-label");
    done->append(*icon("object-select-symbolic"));
    done->append(*tile_caption("Downloaded"));
    return done;
  }
  // A manual entry has no download to start; the caller leaves its footer without an action.
  if (entry.kind == "manual") return nullptr;
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* inside = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  inside->append(*icon("folder-download-symbolic"));
  inside->append(*Gtk::make_managed<Gtk::Label>(job && job->state == "failed" ? "Try again" : "Download"));
  button->set_child(*inside);
  set_accessible_label(*button, "Download " + entry.label);
  button->signal_clicked().connect(actions.download);
  return button;
}

}  // namespace

// Meant to be called again for the same tile as the job moves on; it touches only the bar and the
// caption. On a tile built without an active job it returns at once.
void show_download_progress(const CatalogueTile& tile, const CatalogEntry& entry, const Job& job) {
  if (!tile.bar || !tile.progress) return;
  if (job.progress && job.state != "queued") {
    tile.bar->set_fraction(*job.progress);
  } else {
    // Used while queued or when the job gives no fraction. Each call moves the block one step, so
    // the bar moves only as often as this function is called.
    tile.bar->pulse();
  }
  const std::string text = download_progress_text(job, entry);
  // The label is written only when the wording differs, so repeated calls with the same figures
  // leave it alone.
  if (std::string(tile.progress->get_text()) != text) tile.progress->set_text(text);
}

// `job` may be null, which stands for no download.
CatalogueTile catalogue_tile(const CatalogEntry& entry, const Job* job, bool in_library, CatalogueTileActions actions) {
  const bool active = job && job_is_active(*job);
  CatalogueTile made;
  made.box = styled_box();
  Gtk::Box* tile = made.box;
  set_accessible_label(*tile, entry.label);
  tile->set_spacing(12);
  // -1 leaves the width to the layout; 110 is a minimum height, so taller contents still fit.
  tile->set_size_request(-1, 110);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  header->append(*os_logo(lower_name(entry.label), catalogue_logo_family(entry.os_family), 36));
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  titles->set_hexpand(true);
  Gtk::Label* label = heading_label(entry.label);
  label->set_lines(2);
  label->set_ellipsize(Pango::EllipsizeMode::END);  // without it GTK ignores the line limit
  titles->append(*label);
  titles->append(*chips_flow(catalogue_chips(entry)));
  header->append(*titles);
  tile->append(*header);

  append_body(made, entry, job, active);

  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  // The footer takes the spare height and sits at its bottom end, which puts links and buttons at
  // the foot of the tile however short the body is.
  footer->set_vexpand(true);
  footer->set_valign(Gtk::Align::END);
  if (entry.homepage) {
    // A homepage without "://" gives no host and so no link. Otherwise the button shows just the
    // host, and the tooltip the full target.
    if (auto host = link_host(*entry.homepage)) {
      auto* link = Gtk::make_managed<Gtk::LinkButton>(*entry.homepage, *host);
      link->add_css_class("cv-link");
      link->add_css_class("caption");
      link->set_tooltip_text(*entry.homepage);
      footer->append(*link);
    }
  }
  // An empty box that takes the spare width, pushing the action to the far end whether or not
  // there is a link before it.
  auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  spacer->set_hexpand(true);
  footer->append(*spacer);
  if (Gtk::Widget* action = action_widget(entry, job, active, in_library, actions)) footer->append(*action);
  tile->append(*footer);
  return made;
}

}  // namespace cv
