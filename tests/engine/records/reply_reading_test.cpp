/*
 * Checks how the text of an engine reply becomes records, and what a failed reading says. The
 * readers that take reply text put the reply's path and a colon before the reading error; two of
 * them get that path as an argument. The reader of a started job takes JSON that is already
 * parsed, so its error has neither path nor position. Both outcomes pass through one small helper
 * that turns a result into a string to compare.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/records/image_entry.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"
#include "engine/records/reply_reading.hpp"
#include "engine/records/template_def.hpp"
#include "engine/records/vm_snapshot.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {
namespace {

// An unexpected success shows up as "ok" in the mismatch. The error here is itself a text, with no
// message member to ask for.
template <typename T>
std::string failure(const ReplyResult<T>& result) {
  return result.ok() ? "ok" : result.error();
}

TEST(ReplyReading, FailuresNameThePathThenTheReadingError) {
  // The path is repeated as given, so %20 stays encoded. Column 12 is the closing brace, where the
  // reader first knows that `state` won't come.
  EXPECT_EQ(failure(job_from_reply("api/jobs/j%201", R"({"id":"j 1"})")),
            "api/jobs/j%201: missing field `state` at line 1 column 12");
  EXPECT_EQ(failure(image_entries_from_reply(R"({"path":"p"})")),
            "api/images: invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(failure(catalog_entries_from_reply("[{}]")), "api/catalog: missing field `id` at line 1 column 3");
  EXPECT_EQ(failure(template_defs_from_reply(R"([{"id":"c","label":"C"}])")),
            "api/templates: missing field `defaults` at line 1 column 23");
  EXPECT_EQ(failure(vm_snapshots_from_reply("api/vms/a%2Fb/snapshots", "{}")),
            "api/vms/a%2Fb/snapshots: invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(failure(import_candidates_from_reply(R"({"found":[]})")),
            "api/import/scan: invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(failure(vm_summaries_from_reply("[1]")),
            "api/vms: invalid type: integer `1`, expected struct VmSummary at line 1 column 2");
  // Finding the prefix at position 0 means "starts with"; the rest of the parser's wording is left
  // open.
  EXPECT_EQ(failure(jobs_from_reply("")).rfind("api/jobs: syntax error", 0), 0u);
  EXPECT_EQ(failure(template_defs_from_reply("<html>")).rfind("api/templates: ", 0), 0u);
}

TEST(ReplyReading, StartedJobFailureIsTheReadingErrorAlone) {
  EXPECT_EQ(failure(started_job_from_value(nlohmann::json::object())), "missing field `id`");
  EXPECT_EQ(failure(started_job_from_value(nlohmann::json::parse(R"({"id":"j","state":1})"))),
            "invalid type: integer `1`, expected a string");
}

TEST(ReplyReading, SuccessGivesTheRecords) {
  // An integer progress is accepted and read as the double 1.0.
  auto job = job_from_reply("api/jobs/j", R"({"id":"j","state":"running","progress":1})");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job.value().progress, 1.0);
  auto started = started_job_from_value(nlohmann::json::parse(R"({"id":"j","state":"queued"})"));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value().state, "queued");
  auto images = image_entries_from_reply("[]");
  ASSERT_TRUE(images.ok());
  EXPECT_TRUE(images.value().empty());
  auto vms = vm_summaries_from_reply(R"([{"id":"b","name":"B","state":"stopped"},{"id":"a","name":"A","state":"running"}])");
  ASSERT_TRUE(vms.ok());
  EXPECT_EQ(vms.value().at(0).id, "b");  // the reply's order, not sorted
}

}  // namespace
}  // namespace cv
