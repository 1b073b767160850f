/*
 * Checks how jobs are worded, sorted, listed and followed, in three settings. The JobTexts tests
 * call plain functions on hand-made Job values. The JobsWindow tests open the real window with no
 * engine behind it and feed the model through apply_job_update, so each state arrives exactly when
 * the test says. The last test starts a real engine on a prepared jobs file. Followers complete
 * from the main loop, so those tests must pump it before they look.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>

#include "app/main_window.hpp"
#include "app/shell_fixture.hpp"
#include "pages/jobs/jobs_list.hpp"
#include "shell/job_follower.hpp"
#include "shell/job_map.hpp"
#include "support/main_loop.hpp"

namespace cv {
namespace {

using cvtest::pump_for;
using cvtest::pump_until;

// The title is made from the id, so a test can find a job in the list's text by its id. Fields not
// set here keep their defaults, and the status and outcome tests rely on that for "not given".
Job job(const std::string& id, const std::string& state, std::int64_t created = 0) {
  Job j;
  j.id = id;
  j.kind = "download";
  j.title = "Downloading " + id;
  j.state = state;
  j.created = created;
  return j;
}

TEST(JobTexts, StatusLineTakesTheFirstRuleThatApplies) {
  Job queued = job("q", "queued");
  // A queued job says that it waits even when it has progress.
  queued.progress = 0.5;
  Job bar = job("p", "running");
  // 42.6 % is rounded to the nearest whole number, 43.
  bar.progress = 0.426;
  Job half = job("h", "running");
  half.progress = 0.005;  // 0.5 % rounds away from zero
  Job staged = job("s", "running");
  // A total of 0 counts as no total, so the stage is shown, with a capital first letter.
  staged.bytes_total = 0;
  staged.stage = "copying";
  Job bytes = job("b", "running");
  bytes.bytes_done = 512;
  bytes.bytes_total = 1024;
  // Bytes with a total win over progress, which would read "50 %" here.
  bytes.progress = 0.5;
  Job done_only = job("d", "running");
  // With no total, the amount done stands alone: 2048 bytes are 2 KiB.
  done_only.bytes_done = 2048;
  const std::vector<std::pair<Job, std::string>> cases = {
      {queued, "Waiting to start"},
      {bar, "43 %"},
      {half, "1 %"},
      {staged, "Copying"},
      {bytes, "512 bytes of 1 KiB"},
      {done_only, "2 KiB"},
      {job("w", "running"), "Working"},
  };
  for (const auto& [j, expected] : cases) {
    SCOPED_TRACE(j.id);
    EXPECT_EQ(job_status_text(j), expected);
  }
}

TEST(JobTexts, OutcomeAndAge) {
  const std::int64_t now = 1'000'000;
  Job failed = job("f", "failed");
  failed.finished = now - 90;
  Job done = job("d", "done");
  // Two days and one hour: ages are cut down to whole units, so this reads "2 d".
  done.finished = now - (2 * 86400 + 3600);
  // An ended state other than the known ones reads as "Cancelled", and with no finish time there
  // is no age after it.
  Job other = job("o", "stopped-somehow");
  Job future = job("x", "done");
  // A finish time 30 seconds ahead of now gives a negative age, which must read "just now" and not
  // a minus number.
  future.finished = now + 30;
  EXPECT_EQ(job_outcome_text(failed, now), "Failed · 1 min ago");
  EXPECT_EQ(job_outcome_text(done, now), "Done · 2 d ago");
  EXPECT_EQ(job_outcome_text(other, now), "Cancelled");
  EXPECT_EQ(job_outcome_text(future, now), "Done · just now");
  // The values on both sides of each change of unit: 3599 s is still 59 whole minutes, 3600 s is
  // the first full hour, and 86399 s is 23 hours.
  const std::vector<std::pair<std::int64_t, std::string>> ages = {
      {59, "just now"}, {60, "1 min ago"}, {3599, "59 min ago"}, {3600, "1 h ago"}, {86399, "23 h ago"},
      {86400, "1 d ago"}};
  for (const auto& [age, text] : ages) EXPECT_EQ(job_age_text(age), text) << age;
}

TEST(JobTexts, OrderOfTheTwoSections) {
  // Running jobs come before queued ones, and the older first among them: r1 (10), then r2 (20).
  // q1 was created first of all and still comes last.
  std::vector<Job> active = {job("q1", "queued", 1), job("r2", "running", 20), job("r1", "running", 10)};
  sort_active_jobs(active);
  EXPECT_EQ(active[0].id, "r1");
  EXPECT_EQ(active[1].id, "r2");
  EXPECT_EQ(active[2].id, "q1");

  std::vector<Job> finished = {job("old", "done", 5), job("new", "failed", 1), job("mid", "done", 7)};
  // "new" has the lowest created time but goes first through its finish time of 100. The other two
  // have none and are ordered by created, 7 before 5.
  finished[1].finished = 100;  // finished beats created
  sort_finished_jobs(finished);
  EXPECT_EQ(finished[0].id, "new");
  EXPECT_EQ(finished[1].id, "mid");
  EXPECT_EQ(finished[2].id, "old");
  EXPECT_STREQ(job_icon_name("create-vm"), "list-add-symbolic");
  // An unknown kind still gets an icon.
  EXPECT_STREQ(job_icon_name("mystery"), "emblem-system-symbolic");
}

// The window without an engine: the program's path leads nowhere, so the jobs in the model are
// those a test puts there.
class JobsWindow : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    use_engine_program(root_ + "/no-engine-here");
    open_window();
    // Waiting for the error means that the failed start is over before the test body begins.
    ASSERT_TRUE(pump_until([] { return app()->model->engine_error().has_value(); }));
  }
  // Fills the popover anew before reading, so the text reflects the model at the time of the call.
  std::string list_text() {
    fill_jobs_popover(jobs_view(*app()));
    return joined_label_texts(*app()->jobs_list);
  }
};

TEST_F(JobsWindow, ButtonAndListFollowAJobToItsEnd) {
  EXPECT_FALSE(app()->jobs_button->get_visible());
  EXPECT_NE(list_text().find("Downloads, disk operations and new virtual machines show their progress here."),
            std::string::npos);

  Job download = job("j1", "running", 100);
  download.progress = 0.25;
  apply_job_update(*app(), download);
  EXPECT_TRUE(app()->jobs_button->get_visible());
  EXPECT_EQ(app()->jobs_count->get_text(), "1");
  EXPECT_EQ(app()->jobs_button->get_tooltip_text(), "Jobs, 1 running");
  EXPECT_NE(list_text().find("Downloading j1\n25 %"), std::string::npos);

  // The same id again, so this replaces the running entry. The button stays for the finished job,
  // but its count goes empty because only active jobs are counted.
  download.state = "done";
  download.finished = 100;
  apply_job_update(*app(), download);
  EXPECT_TRUE(app()->jobs_button->get_visible());
  EXPECT_EQ(app()->jobs_count->get_text(), "");
  EXPECT_EQ(app()->jobs_button->get_tooltip_text(), "Jobs");
  const std::string text = list_text();
  EXPECT_NE(text.find("Finished"), std::string::npos);
  EXPECT_NE(text.find("Downloading j1\nDone · "), std::string::npos);

  // Clear: the map empties and a repeated final update of the cleared job is ignored,
  // while its subscribers still hear of it.
  int heard = 0;
  (*app()->model->job_subscribers.write())["j1"].push_back(
      std::make_shared<std::function<void(const Job&)>>([&](const Job&) { ++heard; }));
  clear_finished_jobs(*app());
  EXPECT_TRUE(app()->model->jobs().empty());
  EXPECT_FALSE(app()->jobs_button->get_visible());
  // The late repeat must not bring the cleared job back: the subscriber hears it once and the map
  // stays empty.
  apply_job_update(*app(), download);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(app()->model->jobs().empty());
  // The subscriber refers to the local heard, so it is taken out before this frame ends.
  app()->model->job_subscribers.write()->clear();
}

TEST_F(JobsWindow, ListShowsTheEightLatestFinishedJobs) {
  // Finish times run from 1000 to 1011, so the eight latest are f4 to f11.
  for (int i = 0; i < 12; ++i) {
    Job j = job("f" + std::to_string(i), "failed", i);
    j.finished = 1000 + i;
    j.message = "broke " + std::to_string(i);
    apply_job_update(*app(), j);
  }
  const std::string text = list_text();
  // The line feed ends the id: without it, a search for f1 would also match f10 and f11.
  for (int i = 4; i < 12; ++i) EXPECT_NE(text.find("Downloading f" + std::to_string(i) + "\n"), std::string::npos) << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(text.find("Downloading f" + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_LT(text.find("Downloading f11"), text.find("Downloading f4"));
  EXPECT_NE(text.find("broke 11"), std::string::npos);
}

TEST_F(JobsWindow, CancelFromTheListDisablesItsButtonWithoutAnEngine) {
  apply_job_update(*app(), job("c1", "running"));
  fill_jobs_popover(jobs_view(*app()));
  Gtk::Button* cancel = nullptr;
  // A std::function, because the lambda has to call itself to walk down the widget tree.
  std::function<void(Gtk::Widget&)> find = [&](Gtk::Widget& w) {
    if (auto* b = dynamic_cast<Gtk::Button*>(&w); b && b->get_label() == "Cancel") cancel = b;
    for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) find(*c);
  };
  find(*app()->jobs_list);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->get_tooltip_text(), "Cancel Downloading c1");
  g_signal_emit_by_name(cancel->gobj(), "clicked");
  // Checked without pumping the main loop, so the click handler itself must disable the button.
  EXPECT_FALSE(cancel->get_sensitive());
}

TEST_F(JobsWindow, FollowerCompletesOnceOnTheTickAfterTheFinalUpdate) {
  // Already over: the completion runs at once, with no subscriber.
  int early = 0;
  follow_job(app()->model, job("done-now", "done"), nullptr, [&](const Job&) { ++early; });
  EXPECT_EQ(early, 1);
  EXPECT_EQ(app()->model->job_subscribers.read()->count("done-now"), 0u);

  std::vector<std::string> seen;
  std::vector<std::string> completed;
  // The closures reach into this frame: the follower ends with it, also when an assertion leaves early.
  auto frame = std::make_shared<int>();
  follow_job(app()->model, job("j2", "running"), [&](const Job& j) { seen.push_back(j.state); },
             [&](const Job& j) { completed.push_back(j.state); }, frame);
  EXPECT_EQ(app()->model->job_subscribers.read()->count("j2"), 1u);
  pump_for(std::chrono::milliseconds(200));
  Job final_job = job("j2", "failed");
  apply_job_update(*app(), final_job);
  apply_job_update(*app(), final_job);  // the final state twice: still one completion
  // The main loop has not run since the updates, so a completion here could only have come from
  // inside apply_job_update.
  EXPECT_TRUE(completed.empty());  // not before the next tick
  ASSERT_TRUE(pump_until([&] { return !completed.empty(); }, std::chrono::seconds(3)));
  // Time for a wrong second completion to show itself.
  pump_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(completed, std::vector<std::string>{"failed"});
  // The update callback hears both final updates, while the completion callback ran once.
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "failed"}));
  EXPECT_EQ(app()->model->job_subscribers.read()->count("j2"), 0u);
}

TEST_F(JobsWindow, AFollowerWhoseOwnerWentCallsNothingMoreAndUnsubscribes) {
  int updates = 0, completions = 0;
  auto owner = std::make_shared<int>();
  follow_job(app()->model, job("j3", "running"), [&](const Job&) { ++updates; }, [&](const Job&) { ++completions; },
             owner);
  apply_job_update(*app(), job("j3", "running"));
  EXPECT_EQ(updates, 1);
  // This drops the test's only reference. Were the follower to keep the owner alive, the "done"
  // update below would still be counted.
  owner.reset();
  apply_job_update(*app(), job("j3", "done"));
  // The follower's next tick sees its owner gone and takes its subscriber out.
  ASSERT_TRUE(
      pump_until([] { return app()->model->job_subscribers.read()->count("j3") == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(completions, 0);
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// A job that was running when its engine stopped: the next engine lists it as
// failed, and a follower polling it from the engine completes.
class JobsFromTheEngine : public testing::ShellFixture {
 protected:
  // The base SetUp comes first because the path is built on root_. The file is written before the
  // test opens the window, so the engine finds the job when it starts. The stream is a temporary,
  // closed and flushed at the end of its statement.
  void SetUp() override {
    ShellFixture::SetUp();
    Job lost = job("lost-1", "running", 1000);
    lost.kind = "create-vm";
    lost.title = "Creating Work";
    std::filesystem::create_directories(root_ + "/state/corrivan");
    std::ofstream(root_ + "/state/corrivan/jobs.json") << "[" << to_json_text(lost) << "]";
  }
};

TEST_F(JobsFromTheEngine, AJobLostInARestartIsListedAsFailedAndItsFollowerEnds) {
  open_window();
  ASSERT_TRUE(wait_for_engine());
  ASSERT_TRUE(pump_until([] { return app()->model->jobs().count("lost-1") == 1; }));
  const Job listed = app()->model->jobs().at("lost-1");
  EXPECT_EQ(listed.state, "failed");
  EXPECT_TRUE(app()->jobs_button->get_visible());
  // The lost job counts as finished, so the button shows but has no number.
  EXPECT_EQ(app()->jobs_count->get_text(), "");
  fill_jobs_popover(jobs_view(*app()));
  const std::string text = testing::ShellFixture::joined_label_texts(*app()->jobs_list);
  EXPECT_NE(text.find("Creating Work\nFailed · "), std::string::npos) << text;
  EXPECT_NE(text.find("Corrivan's engine stopped before this finished."), std::string::npos) << text;

  // A follower started from a stale "running" copy learns the end from its poll.
  Job stale = listed;
  // With its real state, "failed", follow_job would complete at once and the poll would go
  // untested.
  stale.state = "running";
  std::optional<Job> completed;
  auto frame = std::make_shared<int>();
  follow_job(app()->model, stale, nullptr, [&](const Job& j) { completed = j; }, frame);
  ASSERT_TRUE(pump_until([&] { return completed.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(completed->state, "failed");
}

}  // namespace
}  // namespace cv
