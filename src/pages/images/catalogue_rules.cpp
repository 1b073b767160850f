/*
 * Turns catalogue entries and jobs into the order, texts and keys that the tiles are built from.
 * Everything here is computed from the arguments, with no state kept between calls. For a render,
 * download_jobs_of picks the jobs that matter, find_download_job then assigns one to an entry, and
 * the two key functions turn that job into text to compare with an earlier render. The state key
 * follows each step of progress; the shape key changes only when the tile's widgets would.
 */
#include "pages/images/catalogue_rules.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "format/labels.hpp"
#include "format/sizes.hpp"
#include "format/text_transforms.hpp"
#include "pages/images/image_list_rules.hpp"

namespace cv {
namespace {

// "[text](target)" becomes "text"; a "[" that opens no such link stays.
std::string drop_link_targets(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('[', pos);
    if (open == std::string::npos) break;
    const std::size_t middle = text.find("](", open + 1);
    const std::size_t close = middle == std::string::npos ? std::string::npos : text.find(')', middle + 2);
    if (close == std::string::npos) {
      // Copies up to and including the "[" and searches on right after it, so the loop always
      // moves forward.
      out.append(text, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    // For "See [docs](page) now" this adds "See ", the next line adds "docs", and the search goes
    // on after the ")"; the final append brings " now".
    out.append(text, pos, open - pos);
    out.append(text, open + 1, middle - open - 1);
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Used for comparing, not for display: two different progress values must not round to the same
// text.
std::string exact_number(double value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);  // shortest text that reads back the same
  return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

// "running" becomes "7:running". The length marks where the text ends, so a state containing key
// characters can't be mistaken for the fields that follow.
std::string length_prefixed(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

}  // namespace

int catalogue_arch_rank(const std::optional<std::string>& arch, std::string_view own_arch) {
  if (!arch || *arch == own_arch) return 0;
  if (*arch == "any") return 1;
  return 2;
}

// Sorts positions and leaves `entries` untouched. The sort must be stable to keep the engine's
// order within a rank: ranks 2, 0, 1, 0 give the positions 1, 3, 2, 0.
std::vector<std::size_t> catalogue_display_order(const std::vector<CatalogEntry>& entries, std::string_view own_arch) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return catalogue_arch_rank(entries[a].arch, own_arch) < catalogue_arch_rank(entries[b].arch, own_arch);
  });
  return order;
}

// An unset or unlisted family gives an empty string, not an error.
std::string catalogue_logo_family(const std::optional<std::string>& os_family) {
  if (!os_family) return {};
  if (*os_family == "windows") return "windows";
  if (*os_family == "linux") return "linux-cloud";
  if (*os_family == "macos") return "macos";
  return {};
}

// An entry that isn't emulated gets the plain architecture name, or no chip if it has none. An
// emulated one always gets a chip, down to the bare "Emulated".
std::optional<std::string> catalogue_arch_chip(const CatalogEntry& entry) {
  std::optional<std::string> name = arch_display_name(entry.arch);
  if (!entry.emulated) return name;
  if (entry.arch && *entry.arch == "x86_64") return std::string("x86-64, emulated");
  if (name && !name->empty()) return *name + ", emulated";
  return std::string("Emulated");
}

std::optional<std::int64_t> catalogue_size(const CatalogEntry& entry) {
  return entry.bytes ? entry.bytes : entry.approx_bytes;
}

std::optional<std::string> catalogue_size_chip(const CatalogEntry& entry) {
  const std::optional<std::int64_t> size = catalogue_size(entry);
  // An unknown, zero or negative size gives no chip.
  if (!size || *size <= 0) return std::nullopt;
  return format_bytes(*size);
}

std::vector<std::string> catalogue_chips(const CatalogEntry& entry) {
  std::vector<std::string> chips;
  chips.emplace_back(image_kind_label(entry.kind));
  if (auto arch = catalogue_arch_chip(entry)) chips.push_back(std::move(*arch));
  if (auto size = catalogue_size_chip(entry)) chips.push_back(std::move(*size));
  if (entry.support_note && !entry.support_note->empty()) chips.push_back(*entry.support_note);
  return chips;
}

// The order of steps matters. Links go first, so a full stop inside a target can't end the
// sentence, and line breaks become spaces before the search for ". ". "**Get** it.\nThen wait"
// turns into "Get it. Then wait", the stop is found at 6, and the result is "Get it.".
std::optional<std::string> guide_note(const std::string& notes) {
  std::string text(trim_white_space(notes));
  if (text.empty()) return std::nullopt;
  text = drop_link_targets(text);
  remove_every(text, "**");
  remove_every(text, "`");
  std::replace(text.begin(), text.end(), '\n', ' ');
  text = std::string(trim_white_space(text));
  // The cut drops the full stop with the rest, so it is added back. Text without ". " is kept
  // whole.
  if (const std::size_t stop = text.find(". "); stop != std::string::npos) text = text.substr(0, stop) + ".";
  return text;
}

std::optional<std::string> link_host(const std::string& homepage) {
  const std::size_t scheme = homepage.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string host = homepage.substr(scheme + 3);
  // Cuts at the first "/" or the next "://", whichever comes first. With neither, both searches
  // give npos and the whole rest stays; a port number is kept as part of the text.
  host = host.substr(0, std::min(host.find('/'), host.find("://")));
  while (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host;
}

// Jobs started from this page are taken in any state, so a failed one can still be shown; the
// others only while active. A job found both ways is entered once, as emplace leaves an existing
// key alone.
DownloadJobs download_jobs_of(const std::map<std::string, Job>& jobs,
                              const std::map<std::string, std::string>& catalogue_jobs) {
  DownloadJobs out;
  for (const auto& [entry_id, job_id] : catalogue_jobs)
    if (auto it = jobs.find(job_id); it != jobs.end()) out.emplace(job_id, it->second);
  for (const auto& [id, job] : jobs)
    if (job.kind == "download" && job_is_active(job)) out.emplace(id, job);
  return out;
}

// The page's own mapping wins, whatever state that job is in; the title is tried only for active
// downloads. The pointer leads into `jobs` and is valid only as long as that map keeps the job.
const Job* find_download_job(const CatalogEntry& entry, const std::map<std::string, std::string>& catalogue_jobs,
                             const DownloadJobs& jobs) {
  if (auto mapped = catalogue_jobs.find(entry.id); mapped != catalogue_jobs.end())
    if (auto it = jobs.find(mapped->second); it != jobs.end()) return &it->second;
  for (const auto& [id, job] : jobs)
    if (job.kind == "download" && job_is_active(job) && job.title.find(entry.label) != std::string::npos) return &job;
  return nullptr;
}

// A running job at half with 1024 bytes done gives "j7:runningp0.5b1024;". Missing figures are
// written as "p-" and "b-", which keeps them apart from zero, and no job at all gives "-;".
std::string download_state_key(const Job* job) {
  if (!job) return "-;";
  std::string key = "j" + length_prefixed(job->state);
  key += job->progress ? "p" + exact_number(*job->progress) : std::string("p-");
  key += job->bytes_done ? "b" + std::to_string(*job->bytes_done) : std::string("b-");
  return key + ";";
}

std::string download_shape_key(const Job* job) {
  // The closing ";" ends each key, so keys of several tiles can be joined without running
  // together.
  if (!job) return "-;";
  // Queued and running show the same bar and Cancel.
  if (job_is_active(*job)) return "a;";
  return "j" + length_prefixed(job->state) + ";";
}

std::string download_progress_text(const Job& job, const CatalogEntry& entry) {
  if (job.state == "queued") return "Waiting to start";
  // The job's own total is preferred; the catalogue's size, possibly approximate, stands in until
  // the job has one.
  const std::optional<std::int64_t> total = job.bytes_total ? job.bytes_total : catalogue_size(entry);
  return transfer_progress_text(job.bytes_done.value_or(0), total, job.rate_bps);
}

std::string download_failure_text(const Job& job) {
  return as_sentence(job.message && !job.message->empty() ? *job.message : std::string("The download failed"));
}

}  // namespace cv
