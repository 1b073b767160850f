#pragma once
// The Jobs button and the Jobs list in the sidebar's popover, drawn from the job map
// (shell/job_map.hpp).

#include <string>

#include "engine/records/job.hpp"

namespace Gtk {
class Box;
class Button;
}  // namespace Gtk

namespace cv {

// The state's jobs_changed hook: the button, and the list while it is open (an
// open list left empty closes).
void refresh_jobs_view();
void update_jobs_badge();
void fill_jobs_popover(Gtk::Box& jobs_list);
void cancel_job_from_list(Gtk::Button& button, const std::string& job_id);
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
