#pragma once
// The Jobs button and the Jobs list in the sidebar's popover, drawn from the model's
// job map (shell/job_map.hpp).

#include <string>

#include "engine/records/job.hpp"
#include "shell/app_model.hpp"

namespace Gtk {
class Box;
class Button;
class Label;
class MenuButton;
}  // namespace Gtk

namespace cv {

// What the button and the list are drawn from and into (the shell's widgets).
struct JobsView {
  AppModelPtr model;
  Gtk::MenuButton* button = nullptr;  // its popover holds the list
  Gtk::Label* count = nullptr;        // the number of active jobs on the button
  Gtk::Box* list = nullptr;
};

// The state's jobs_changed hook: the button, and the list while it is open (an
// open list left empty closes).
void refresh_jobs_view(const JobsView& view);
void update_jobs_badge(const JobsView& view);
void fill_jobs_popover(const JobsView& view);
void cancel_job_from_list(const AppModel& model, Gtk::Button& button, const std::string& job_id);
const char* job_icon_name(const std::string& kind);

}  // namespace cv

#include <cstdint>
#include <vector>

namespace cv {

// The status line of an active row ("Waiting to start", transfer, "{} %", stage, "Working").
std::string job_status_text(const Job& job);
// "just now", "{} min ago", "{} h ago" or "{} d ago".
std::string job_age_text(std::int64_t age_seconds);
// "Failed", "Done" or "Cancelled", with " · {age}" when the job has finished.
std::string job_outcome_text(const Job& job, std::int64_t now_seconds);
// Running before queued, oldest created first.
void sort_active_jobs(std::vector<Job>& jobs);
// Latest finished (or created) first.
void sort_finished_jobs(std::vector<Job>& jobs);

}  // namespace cv
