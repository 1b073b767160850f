/*
 * Orders snapshots for the list and writes their dates, subtitles and default names as text,
 * falling back to simpler text where GLib can't read or format a date.
 */
#include "pages/vm_tools/snapshot_rows.hpp"

#include <algorithm>

#include <glib.h>

#include "format/sizes.hpp"
#include "pages/vm_tools/display_text.hpp"

namespace cv {

std::vector<VmSnapshot> snapshots_newest_first(std::vector<VmSnapshot> snapshots) {
  // Two undated snapshots, or two with equal dates, count as equal, and the stable sort then
  // leaves them in the order they came.
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const VmSnapshot& a, const VmSnapshot& b) {
    if (a.date && b.date) return *a.date > *b.date;
    return a.date.has_value() && !b.date.has_value();
  });
  return snapshots;
}

std::string snapshot_date_text(std::string_view date) {
  const std::string raw = display_text(date);
  // No default time zone is passed, so a date without its own zone fails to parse and is shown as
  // it came.
  GDateTime* parsed = g_date_time_new_from_iso8601(raw.c_str(), nullptr);
  if (!parsed) return raw;
  GDateTime* local = g_date_time_to_local(parsed);
  // Each GLib object is released before the next check, so the early returns leak nothing.
  g_date_time_unref(parsed);
  if (!local) return raw;
  gchar* text = g_date_time_format(local, "%-d %b %Y, %H:%M");
  g_date_time_unref(local);
  if (!text) return raw;
  std::string out = text;
  g_free(text);
  return out;
}

std::string snapshot_subtitle(const VmSnapshot& snapshot) {
  std::string text = snapshot.date ? snapshot_date_text(*snapshot.date) : std::string();
  if (snapshot.vm_size && *snapshot.vm_size > 0)
    text += " \u00b7 with memory (" + format_bytes(*snapshot.vm_size) + ")";
  return text;
}

std::string default_snapshot_name(GDateTime* now) {
  if (!now) return "snapshot";
  gchar* text = g_date_time_format(now, "snapshot-%Y%m%d-%H%M");
  if (!text) return "snapshot";
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace cv
