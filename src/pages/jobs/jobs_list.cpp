/*
 * Draws the jobs button and its popover from the model's job map, and turns job records into the
 * texts and the order shown there. A change goes through refresh_jobs_view, which updates the
 * button first and rebuilds the popover's rows only while it is open. fill_jobs_popover throws
 * away the old widgets, splits copied jobs into active and finished, sorts both groups and builds
 * the rows. The buttons act on the model or the engine: Clear redraws at once, while a cancel
 * shows its result through a later job update.
 */
#include "pages/jobs/jobs_list.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinner.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
#include "glyphs/glyphs.hpp"
#include "ui/accessible.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/tiles.hpp"

namespace cv {

namespace {

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Gtk::Image* job_icon(const Job& job) {
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(job_icon_name(job.kind));
  icon->set_valign(Gtk::Align::START);
  hide_from_screen_readers(*icon);  // the row's text names the job
  return icon;
}

Gtk::Widget* active_row(const AppModelPtr& model, const Job& job) {
  Gtk::Box* card = styled_box();
  card->add_css_class("cv-job");
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  line->append(*job_icon(job));

  auto* details = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  details->set_hexpand(true);
  details->append(*ellipsized_label(job.title, {"heading"}));
  // A queued job that already carries a progress value still gets the spinner, because the bar
  // needs the running state as well.
  const bool bar = job.state == "running" && job.progress.has_value();
  if (bar) {
    auto* progress = Gtk::make_managed<Gtk::ProgressBar>();
    progress->set_fraction(*job.progress);
    details->append(*progress);
  }
  auto* status = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  if (!bar) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    status->append(*spinner);
  }
  auto* status_label = dim_label(job_status_text(job));
  status_label->add_css_class("caption");
  status_label->add_css_class("numeric");
  status->append(*status_label);
  details->append(*status);
  if (job.message && !job.message->empty()) {
    auto* message = dim_label(*job.message);
    message->add_css_class("caption");
    message->set_lines(2);
    message->set_ellipsize(Pango::EllipsizeMode::END);
    details->append(*message);
  }
  line->append(*details);

  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  cancel->set_valign(Gtk::Align::START);
  cancel->set_tooltip_text("Cancel " + job.title);
  // The id is captured by value because job refers to an element of a vector that
  // fill_jobs_popover drops when it returns.
  cancel->signal_clicked().connect([model, cancel, id = job.id] { cancel_job_from_list(*model, *cancel, id); });
  line->append(*cancel);
  card->append(*line);
  return card;
}

Gtk::Widget* finished_header(const JobsView& view) {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  header->set_margin_top(8);
  auto* label = dim_label("Finished");
  label->add_css_class("caption");
  label->set_hexpand(true);
  auto* clear = Gtk::make_managed<Gtk::Button>("Clear");
  clear->add_css_class("flat");
  clear->set_tooltip_text("Clear finished jobs");
  // Finished jobs' later updates stay out of the map; the button and list redraw.
  clear->signal_clicked().connect([view] {
    view.model->clear_finished_jobs();
    refresh_jobs_view(view);
  });
  header->append(*label);
  header->append(*clear);
  return header;
}

// The caller reads the clock once and passes it in, so the ages in one fill are measured from the
// same moment.
Gtk::Widget* finished_row(const Job& job, std::int64_t now) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  row->set_margin_start(12);
  row->set_margin_end(12);
  row->set_margin_top(4);
  row->set_margin_bottom(4);
  auto* icon = job_icon(job);
  icon->add_css_class("dim-label");
  row->append(*icon);
  auto* details = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  details->set_hexpand(true);
  details->append(*ellipsized_label(job.title, {"dim-label"}));
  auto* outcome = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  outcome->append(*status_dot(job.state));
  auto* outcome_label = dim_label(job_outcome_text(job, now));
  outcome_label->add_css_class("caption");
  outcome->append(*outcome_label);
  details->append(*outcome);
  if (job.state == "failed" && job.message && !job.message->empty()) {
    auto* message = dim_label(*job.message);
    message->add_css_class("caption");
    message->remove_css_class("dim-label");
    message->add_css_class("error");
    message->set_lines(2);
    message->set_ellipsize(Pango::EllipsizeMode::END);
    details->append(*message);
  }
  row->append(*details);
  return row;
}

bool popover_visible(const JobsView& view) {
  Gtk::Popover* popover = view.button->get_popover();
  return popover && popover->get_visible();
}

}  // namespace

// The first fact that applies wins: byte counts before a fraction, a fraction before a stage name.
// A total of 0 counts as unknown, so the text falls back to the bytes done when they are above 0.
// A fraction of 0.426 becomes 42.6, is rounded to 43 and reads "43 %".
std::string job_status_text(const Job& job) {
  if (job.state == "queued") return "Waiting to start";
  if (job.bytes_total && *job.bytes_total > 0)
    return transfer_progress_text(job.bytes_done.value_or(0), job.bytes_total, job.rate_bps);
  if (job.bytes_done && *job.bytes_done > 0) return transfer_progress_text(*job.bytes_done, std::nullopt, job.rate_bps);
  if (job.progress) return std::to_string(static_cast<long long>(std::round(*job.progress * 100.0))) + " %";
  if (job.stage && !job.stage->empty()) return capitalise_first(*job.stage);
  return "Working";
}

// Division drops the remainder, so ages round down: 3599 s reads "59 min ago" and 7199 s reads "1
// h ago". A negative age, from a finish time ahead of this computer's clock, reads "just now".
std::string job_age_text(std::int64_t age) {
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(age / 60) + " min ago";
  if (age < 86400) return std::to_string(age / 3600) + " h ago";
  return std::to_string(age / 86400) + " d ago";
}

// A state other than failed and done reads as Cancelled, so this suits only jobs that are no
// longer active.
std::string job_outcome_text(const Job& job, std::int64_t now) {
  std::string word = job.state == "failed" ? "Failed" : job.state == "done" ? "Done" : "Cancelled";
  if (!job.finished) return word;
  return word + " · " + job_age_text(now - *job.finished);
}

// A job with no created time counts as 0 and so leads its group; equal jobs keep the order they
// came in.
void sort_active_jobs(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    const bool a_running = a.state == "running", b_running = b.state == "running";
    if (a_running != b_running) return a_running;
    return a.created.value_or(0) < b.created.value_or(0);
  });
}

// Without a finished time the created time stands in: a job finished at 500 comes after one that
// has only a created time of 600. A job with neither counts as 0 and sinks to the end.
void sort_finished_jobs(std::vector<Job>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    return a.finished.value_or(a.created.value_or(0)) > b.finished.value_or(b.created.value_or(0));
  });
}

// A kind outside the table gets the general system icon, so a new kind needs no entry to be drawn.
const char* job_icon_name(const std::string& kind) {
  static const std::pair<const char*, const char*> kIcons[] = {
      {"disk", "drive-harddisk-symbolic"},        {"scan", "edit-find-symbolic"},
      {"clone", "edit-copy-symbolic"},            {"import", "document-open-symbolic"},
      {"export", "document-send-symbolic"},       {"download", "folder-download-symbolic"},
      {"snapshot", "camera-photo-symbolic"},      {"create-vm", "list-add-symbolic"},
      {"install-qemu", "folder-download-symbolic"},
  };
  for (const auto& [name, icon] : kIcons)
    if (kind == name) return icon;
  return "emblem-system-symbolic";
}

void refresh_jobs_view(const JobsView& view) {
  update_jobs_badge(view);
  // A closed popover keeps its old rows, so fill_jobs_popover has to run again before the list is
  // shown.
  if (!popover_visible(view)) return;
  fill_jobs_popover(view);
  if (view.model->jobs().empty()) view.button->get_popover()->popdown();
}

void update_jobs_badge(const JobsView& view) {
  std::size_t active = 0, total = 0;
  {
    const auto& jobs = view.model->jobs();
    total = jobs.size();
    for (const auto& [id, job] : jobs)
      if (job_is_active(job)) ++active;
  }
  view.button->set_visible(total > 0);
  // With only finished jobs the button stays visible, so they can still be looked up, but it
  // carries no number.
  view.count->set_text(active > 0 ? std::to_string(active) : std::string());
  view.button->set_tooltip_text(active > 0 ? "Jobs, " + std::to_string(active) + " running" : "Jobs");
}

void fill_jobs_popover(const JobsView& view) {
  Gtk::Box& jobs_list = *view.list;
  remove_all_children(jobs_list);
  jobs_list.set_margin_top(12);
  jobs_list.set_margin_bottom(12);
  jobs_list.set_margin_start(12);
  jobs_list.set_margin_end(12);
  auto* title = Gtk::make_managed<Gtk::Label>("Jobs");
  title->set_xalign(0);
  title->set_wrap(true);
  title->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  title->set_max_width_chars(30);
  title->add_css_class("title-4");
  jobs_list.append(*title);

  // The jobs are copied out, so sorting leaves the model's map as it is and the rows don't depend
  // on it.
  std::vector<Job> active, finished;
  {
    const auto& jobs = view.model->jobs();
    for (const auto& [id, job] : jobs) (job_is_active(job) ? active : finished).push_back(job);
  }
  if (active.empty() && finished.empty()) {
    jobs_list.append(*dim_label("Downloads, disk operations and new virtual machines show their progress here."));
    return;
  }
  sort_active_jobs(active);
  sort_finished_jobs(finished);
  for (const Job& job : active) jobs_list.append(*active_row(view.model, job));
  if (!finished.empty()) {
    jobs_list.append(*finished_header(view));
    const std::int64_t now = now_seconds();
    // The list is sorted newest first, so the limit of 8 drops the oldest; they stay in the map
    // and still count towards showing the button.
    for (std::size_t i = 0; i < finished.size() && i < 8; ++i) jobs_list.append(*finished_row(finished[i], now));
  }
}

void cancel_job_from_list(const AppModel& model, Gtk::Button& button, const std::string& job_id) {
  // Set before the request goes out so a second click can't send another; the button stays
  // insensitive until a redraw replaces the row.
  button.set_sensitive(false);
  std::optional<EngineClient> client = model.engine();
  if (!client) return;
  // The outcome is not shown: the cancelled state arrives as a job update.
  run_on_worker([client = std::move(*client), path = job_cancel_path(job_id)] { return cancel_call(client, path); },
                [](Result<Json>) {});
}

}  // namespace cv
