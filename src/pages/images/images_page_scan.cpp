// The scan job of the Images page and its panel: running, cancelled, failed, or
// the findings with a way to add each folder found.
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <nlohmann/json.hpp>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/images/images_page.hpp"
#include "pages/images/scan_dialog.hpp"
#include "shell/job_map.hpp"
#include "ui/accessible.hpp"
#include "ui/dialogs.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

// The small maximum width keeps a long text from asking for a wide panel, and WORD_CHAR lets a
// path or other word without spaces break inside.
Gtk::Label* wrapping_line(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_wrap(true);
  label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label->set_max_width_chars(30);
  return label;
}

}  // namespace

// The cv:: prefix is needed: inside the class the plain name finds this method, not the free
// function that builds the dialog.
void ImagesPage::show_image_scan_dialog() {
  scan_dialog_ = cv::show_image_scan_dialog(weak_from_this(), *shell_->window());
}

// Sends the scan's options and, once the engine accepts, makes the new job the one the panel
// follows. Page and shell are locked separately, so a failed start is still told when only the
// page has gone.
void ImagesPage::start_image_scan(nlohmann::json body) {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;
  std::weak_ptr<ImagesPage> weak = weak_from_this();
  run_on_worker([client = std::move(*client), body = std::move(body)] { return start_image_scan_call(client, body); },
                [weak, shell = std::weak_ptr<PageShell>(shell_)](Result<Job> reply) {
                  auto held = shell.lock();
                  if (!reply.ok()) {
                    if (held) show_error_dialog(held->window(), "Corrivan couldn't start the scan", reply.error().message);
                    return;
                  }
                  auto page = weak.lock();
                  if (!page) return;
                  page->scan_job_id_ = reply.value().id;
                  // The old findings must go before the new job reports: on_scan_job stores a
                  // result only while scan_result_ is empty, so a leftover would stand in for the
                  // new scan's findings.
                  page->scan_result_.reset();
                  page->render_scan_results();
                  if (held) held->refresh_header();
                });
}

// Takes an update of the scan job and brings header, findings and panel in line with it. The job's
// id isn't compared with scan_job_id_ here, so the caller has to pass the job the panel follows.
void ImagesPage::on_scan_job(const Job& job) {
  if (job_is_active(job)) {
    // The header's scan button waits while the scan runs, also when the job
    // reached the map only after the engine's answer to the start.
    shell_->refresh_header();
    render_scan_results();
    return;
  }
  // Once findings are stored, a repeated "done" update neither decodes the result nor reloads the
  // images again.
  if (job.state == "done" && !scan_result_) {
    if (job.result) scan_result_ = scan_findings_from_result(*job.result);
    load_images();
  }
  shell_->refresh_header();
  render_scan_results();
}

// Rebuilds the whole panel from three things: the id being followed, that job's state in the
// model, and the decoded findings. Emptying the box first means that each early return leaves an
// empty panel.
void ImagesPage::render_scan_results() {
  remove_all_children(*scan_box_);
  if (scan_job_id_.empty()) return;
  // Only what the panel shows is read: the job's result may list thousands of images.
  std::string state;
  std::optional<std::string> message;
  {
    const auto& jobs = model_->jobs();
    auto it = jobs.find(scan_job_id_);
    // The start's answer can arrive before the job is in the model's map. The panel then stays
    // empty until on_scan_job renders it again.
    if (it == jobs.end()) return;
    state = it->second.state;
    message = it->second.message;
  }
  const bool active = job_state_is_active(state);
  std::weak_ptr<ImagesPage> weak = weak_from_this();

  Gtk::Box* card = styled_box();
  card->set_spacing(8);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  Gtk::Label* heading = heading_label(active ? "Scanning for images" : "Scan results");
  heading->set_hexpand(true);
  head->append(*heading);
  if (active) {
    auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
    // The id is copied, so the button cancels the scan it was drawn for even if scan_job_id_
    // changes later.
    cancel->signal_clicked().connect(
        [context = PageContext{model_, shell_}, id = scan_job_id_] { cancel_job(context, id); });
    head->append(*cancel);
  } else {
    auto* dismiss = Gtk::make_managed<Gtk::Button>("Dismiss");
    dismiss->signal_clicked().connect([weak] {
      auto page = weak.lock();
      if (!page) return;
      // With the id cleared, the render that follows stops right after emptying the box, which is
      // how the panel disappears.
      page->scan_job_id_.clear();
      page->scan_result_.reset();
      page->render_scan_results();
    });
    head->append(*dismiss);
  }
  card->append(*head);

  if (state == "cancelled") {
    card->append(*dim_label("Scan cancelled. Anything found before you stopped it wasn't kept."));
  } else if (active) {
    auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
    // Pulsing puts the bar in activity mode, where it shows no fraction. Since the bar is new at
    // each render, one pulse per update is made.
    bar->pulse();
    card->append(*bar);
    card->append(*ellipsized_label(message && !message->empty() ? *message : std::string("Starting…"),
                                   {"caption", "dim-label"}));
  } else if (state == "failed") {
    Gtk::Label* failure = wrapping_line(scan_failure_text(message));
    failure->add_css_class("error");
    card->append(*failure);
  } else if (scan_result_) {
    // Reached only for a job that is neither active, cancelled nor failed. When its result didn't
    // decode, this branch is skipped and the card holds just its heading and "Dismiss".
    const ScanFindings& findings = *scan_result_;
    card->append(*wrapping_line(scan_findings_line(findings)));
    if (findings.stopped_early)
      card->append(*notice_widget(NoticeKind::Warning, "",
                                  "The scan stopped at its time limit, so there may be more. Scan one folder at a "
                                  "time to go deeper."));
    if (findings.folders.empty())
      card->append(*dim_label("Nothing that looks like an ISO, cloud image, disk image or firmware file turned up."));
    for (const ScanFolder& folder : findings.folders) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
      row->set_margin_top(6);
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name("folder-symbolic");
      hide_from_screen_readers(*icon);
      row->append(*icon);
      auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
      text->set_hexpand(true);
      text->append(*ellipsized_label(folder.path, {}));
      Gtk::Label* caption = dim_label(scan_folder_caption(folder));
      caption->add_css_class("caption");
      text->append(*caption);
      row->append(*text);
      // The scan's own flag tells what was known when it ran; added_folders_ covers the folders
      // added from this page since.
      if (folder.known || added_folders_.count(folder.path)) {
        row->append(*dim_label("In the library"));
      } else {
        auto* add = Gtk::make_managed<Gtk::Button>("Add folder");
        set_accessible_label(*add, "Add folder " + folder.path);
        // The path is copied because folder lives inside scan_result_, which "Dismiss" or a new
        // scan resets.
        add->signal_clicked().connect([weak, path = folder.path] {
          if (auto page = weak.lock()) page->add_image_folder(path);
        });
        row->append(*add);
      }
      card->append(*row);
    }
  }
  scan_box_->append(*card);
}

}  // namespace cv
