// The Snapshots tab's order, subtitles and proposed names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <glib.h>

#include "pages/vm_tools/snapshot_rows.hpp"

namespace {

// Local time is read from TZ; each case sets its own zone.
class InZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change. An unset TZ is stored as an empty string.
  explicit InZone(const char* tz) : old_(std::getenv("TZ") ? std::getenv("TZ") : "") {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the earlier zone, and calls tzset again so that the C library picks it up. An empty
  // old value means unsetting the variable.
  ~InZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// Takes the date before the size, the reverse of the order in VmSnapshot, so that most cases can
// omit the size.
cv::VmSnapshot snap(std::string tag, std::optional<std::string> date, std::optional<std::int64_t> size = {}) {
  return cv::VmSnapshot{std::move(tag), size, std::move(date)};
}

TEST(SnapshotRows, DatedNewestFirstThenUndatedInEngineOrder) {
  const auto sorted = cv::snapshots_newest_first({snap("none-1", std::nullopt), snap("jan", "2025-01-05T10:00:00Z"),
                                                  snap("none-2", std::nullopt), snap("mar", "2025-03-05T14:07:00Z")});
  std::vector<std::string> tags;
  for (const auto& s : sorted) tags.push_back(s.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"mar", "jan", "none-1", "none-2"}));
}

TEST(SnapshotRows, DatesWithAZoneShowInLocalTime) {
  struct Case {
    const char* zone;
    const char* date;
    const char* shown;
  };
  // In a POSIX TZ string the offset is what must be added to reach UTC, so "XST-2" is two hours
  // ahead of it and 14:07 becomes 16:07. A time stamped +01:00 is 13:07 in UTC.
  const Case cases[] = {
      {"UTC0", "2025-03-05T14:07:00Z", "5 Mar 2025, 14:07"},
      {"XST-2", "2025-03-05T14:07:00Z", "5 Mar 2025, 16:07"},       // two hours east
      {"UTC0", "2025-03-05T14:07:00+01:00", "5 Mar 2025, 13:07"},
      {"UTC0", "2025-03-05T14:07:00", "2025-03-05T14:07:00"},       // no zone: as it is
      {"UTC0", "yesterday", "yesterday"},
      {"UTC0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    InZone zone(c.zone);
    EXPECT_EQ(cv::snapshot_date_text(c.date), c.shown);
  }
}

TEST(SnapshotRows, SubtitleAddsSavedMemory) {
  InZone zone("UTC0");
  EXPECT_EQ(cv::snapshot_subtitle(snap("a", "2025-03-05T14:07:00Z", 1610612736)),
            "5 Mar 2025, 14:07 \u00b7 with memory (1.5 GiB)");
  // A size of 0 means no saved memory, the same as a missing size.
  EXPECT_EQ(cv::snapshot_subtitle(snap("a", "2025-03-05T14:07:00Z", 0)), "5 Mar 2025, 14:07");
  EXPECT_EQ(cv::snapshot_subtitle(snap("a", std::nullopt)), "");
  EXPECT_EQ(cv::snapshot_subtitle(snap("a", std::nullopt, 2048)), " \u00b7 with memory (2 KiB)");
}

TEST(SnapshotRows, DefaultNameFromTheTime) {
  // The seconds are dropped, and month, day, hour and minute are padded to two digits. The test
  // keeps ownership of the time and releases it after the call.
  GDateTime* t = g_date_time_new_local(2026, 1, 9, 7, 5, 30);
  EXPECT_EQ(cv::default_snapshot_name(t), "snapshot-20260109-0705");
  g_date_time_unref(t);
  EXPECT_EQ(cv::default_snapshot_name(nullptr), "snapshot");
}

}  // namespace
