#pragma once
// The job map and the Jobs list in the sidebar's popover.

#include <string>

#include "engine/records/job.hpp"

namespace Gtk {
class Box;
class Button;
}  // namespace Gtk

namespace cv {

// The only way a Job enters the job map: subscribers first, then the map, the
// Jobs button, the open list and the page on screen.
void apply_job_update(const Job& job);
void update_jobs_badge();
void fill_jobs_popover(Gtk::Box& jobs_list);
void clear_finished_jobs();
void cancel_job_from_list(Gtk::Button& button, const std::string& job_id);
// POST "api/jobs/{id}/cancel"; a failure shows "Corrivan couldn't cancel that".
void cancel_job(const std::string& job_id);
const char* job_icon_name(const std::string& kind);

}  // namespace cv
