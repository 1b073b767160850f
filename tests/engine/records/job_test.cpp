/*
 * Checks what a job record holds after reading: its defaults, its free-form result and its
 * transfer figures. It also pins down which state words count as active and that copies of a job
 * share nothing. Most input goes through the text reader, and the result test also compares it
 * with the reader for parsed values.
 */
#include <gtest/gtest.h>

#include "engine/records/job.hpp"
#include "outcome.hpp"

namespace cv {
namespace {

TEST(Job, OnlyIdAndState) {
  auto read = job_from_text(R"({"id":"j-1","state":"queued"})");
  ASSERT_TRUE(read.ok());
  Job expected;
  expected.id = "j-1";
  expected.state = "queued";
  EXPECT_EQ(read.value(), expected);
}

// Each literal is spliced into a job text and read on both roads. Values such as false and {} must
// count as a present result, because only null means there is none.
TEST(Job, ResultKeepsAnyValueAndNullIsAbsent) {
  const char* results[] = {R"({"id":"vm-7"})", R"([1,"two",{"three":3}])", R"("text")", "4.25", "-3", "false", "{}"};
  for (const char* result : results) {
    std::string text = std::string(R"({"id":"j","state":"done","result":)") + result + "}";
    auto from_text = job_from_text(text);
    auto from_value = job_from_value(nlohmann::json::parse(text));
    // Stops the test before value() is asked of a failed reading.
    ASSERT_TRUE(from_text.ok()) << result;
    ASSERT_TRUE(from_value.ok()) << result;
    EXPECT_EQ(*from_text.value().result, nlohmann::json::parse(result)) << result;
    EXPECT_EQ(from_text.value(), from_value.value()) << result;
  }
  EXPECT_FALSE(job_from_text(R"({"id":"j","state":"done","result":null})").value().result.has_value());
  // The array form has fourteen elements and result is the last, so the closing null is the one
  // under test.
  EXPECT_FALSE(job_from_value(nlohmann::json::parse(R"(["j","","","done",null,null,null,null,null,null,null,null,null,null])"))
                   .value()
                   .result.has_value());
}

TEST(Job, ProgressAndTransferFigures) {
  auto read = job_from_text(R"({"id":"j","state":"running","progress":0.5,"bytes_done":10,"bytes_total":20})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().progress, 0.5);
  EXPECT_EQ(read.value().bytes_done, 10);
  EXPECT_EQ(read.value().bytes_total, 20);
}

// The state is matched exactly. A capital letter, a trailing blank or an unfamiliar word such as
// paused makes the job count as finished.
TEST(Job, FinishedUnlessQueuedOrRunning) {
  struct Case {
    const char* state;
    bool active;
  };
  const Case cases[] = {{"queued", true},     {"running", true},   {"done", false},
                        {"failed", false},    {"cancelled", false}, {"paused", false},
                        {"", false},          {"Running", false},   {"running ", false}};
  for (const auto& c : cases) {
    Job job;
    job.state = c.state;
    EXPECT_EQ(job_is_active(job), c.active) << c.state;
  }
}

// The changes reach inside the nested JSON, by growing an inner list and erasing a key, so a copy
// that shared its result with the source would fail here.
TEST(Job, CopyIsIndependent) {
  Job job = job_from_text(R"({"id":"j","title":"Scan","state":"done","result":{"found":[1,2],"folders":[]}})").value();
  Job copy = job;
  job.title += " again";
  (*job.result)["found"].push_back(3);
  job.result->erase("folders");
  EXPECT_EQ(copy.title, "Scan");
  EXPECT_EQ(*copy.result, nlohmann::json::parse(R"({"found":[1,2],"folders":[]})"));
}

}  // namespace
}  // namespace cv
