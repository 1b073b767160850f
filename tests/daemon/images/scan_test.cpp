// Image scans: the walker on its own, and api/images/scan against the real engine.
#include <gtest/gtest.h>

#include <map>

#include "daemon/images/images_test_support.hpp"
#include "images/image_scan.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// A home with what a scan must find and what it must pass over.
struct ScanTree {
  explicit ScanTree(const fs::path& home) : home(home) {
    write_file(home / "Downloads" / "debian.iso", std::string(1000, 'd'));
    write_file(home / "Downloads" / "notes.txt", "not an image");
    write_file(home / "Downloads" / ".hidden" / "secret.iso", "hidden folder");
    write_file(home / "Downloads" / ".old.iso", "hidden file");
    write_file(home / "Downloads" / "not-utf8-\xff.iso", "a name no one can be shown");
    write_file(home / "Downloads" / "bad-\xfe" / "inside.iso", "in a folder with such a name");
    write_file(home / "Desktop" / "win.iso", std::string(300, 'w'));
    write_file(home / "isos" / "a.iso", std::string(10, 'a'));
    write_file(home / "isos" / "b-cloud.qcow2", std::string(20, 'b'));
    // Counted in steps from home, deep, 1, 2, 3, 4 and the file make six, the last depth that is
    // found. The file one folder further down is at seven and must be missed.
    write_file(home / "deep" / "1" / "2" / "3" / "4" / "at-depth-6.iso", "6");
    write_file(home / "deep" / "1" / "2" / "3" / "4" / "5" / "at-depth-7.iso", "7");
    // If followed, this link would lead the walk round in circles, and link.iso below would list
    // debian.iso a second time.
    fs::create_directory_symlink(home, home / "loop");
    fs::create_symlink(home / "Downloads" / "debian.iso", home / "link.iso");
  }
  fs::path home;
};

std::map<std::string, json> by_path(const json& list) {
  std::map<std::string, json> out;
  for (const auto& e : list) out[e.value("path", "")] = e;
  return out;
}

TEST(ImageScanWalker, DepthHiddenFoldersSymlinksAndRootsInsideRoots) {
  EngineRoot root;
  ScanTree tree(root.home());
  cvd::ScanOptions o;
  const std::string home = root.home().string();
  o.roots = {home, home + "/Downloads", home + "/isos"};  // the last two lie inside the first
  o.known = {home + "/isos"};
  const auto outcome = cvd::scan_for_images(o, {});
  ASSERT_FALSE(outcome.cancelled);
  // The set folds repeats away, so the folder count further down is what shows that roots inside
  // other roots aren't walked twice.
  std::set<std::string> found;
  for (const auto& f : outcome.result.found) found.insert(f["path"]);
  EXPECT_EQ(found, (std::set<std::string>{home + "/Desktop/win.iso", home + "/Downloads/debian.iso",
                                           home + "/isos/a.iso", home + "/isos/b-cloud.qcow2",
                                           home + "/deep/1/2/3/4/at-depth-6.iso"}));
  // home, Desktop, Downloads, deep, deep/1 .. deep/1/2/3/4, isos: each once.
  EXPECT_EQ(outcome.result.scanned_dirs, 9);
  EXPECT_FALSE(outcome.result.stopped_early);
}

TEST(ImageScanWalker, CancelAndTimeLimitAreAskedPerFolder) {
  EngineRoot root;
  for (int i = 0; i < 40; ++i) write_file(root.home() / ("d" + std::to_string(i)) / "x.iso", "x");
  cvd::ScanOptions o;
  o.roots = {root.home().string()};
  int asked = 0;
  cvd::ScanHooks hooks;
  // Answers no five times and yes at the sixth ask. A folder is counted only after a no, which
  // gives five scanned folders.
  hooks.cancelled = [&] { return ++asked > 5; };
  const auto cancelled = cvd::scan_for_images(o, hooks);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.result.scanned_dirs, 5);  // one folder per ask that said "go on"

  // With no time at all the walk ends before the first folder, and the result is marked as stopped
  // early instead of looking like a home without images.
  o.limit = std::chrono::milliseconds(0);
  const auto stopped = cvd::scan_for_images(o, {});
  EXPECT_TRUE(stopped.result.stopped_early);
  EXPECT_EQ(stopped.result.scanned_dirs, 0);
  EXPECT_TRUE(stopped.result.found.empty());
}

TEST(ImageScanWalker, TellsWhereItLooksAtMostFourTimesASecond) {
  EngineRoot root;
  for (int i = 0; i < 60; ++i) write_file(root.home() / ("d" + std::to_string(i)) / "x.iso", "x");
  cvd::ScanOptions o;
  o.roots = {root.home().string()};
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> told;
  cvd::ScanHooks hooks;
  // A slow disk: each folder takes 10 ms.
  hooks.cancelled = [] {
    // The hook is asked once per folder, so sleeping here stretches the walk over 60 folders and
    // home to at least 610 ms, long enough for more than one message to be due.
    std::this_thread::sleep_for(10ms);
    return false;
  };
  hooks.looking_in = [&](const std::string& folder) { told.emplace_back(std::chrono::steady_clock::now(), folder); };
  const auto outcome = cvd::scan_for_images(o, hooks);
  EXPECT_EQ(outcome.result.scanned_dirs, 61);
  ASSERT_GE(told.size(), 1u);
  EXPECT_EQ(told.front().second, root.home().string());
  // How many messages come depends on the speed of the machine, so the count has only a loose
  // bound and the gap between neighbours is what is checked tightly.
  EXPECT_LT(told.size(), 61u);
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].first - told[i - 1].first, 250ms);
}

// Gives each test its own home, tree and running engine. The members are built in the order they
// are declared, so the tree and the settings exist before the engine starts; moving engine further
// up would start it without them.
class ImageScanEngine : public ::testing::Test {
 protected:
  // ASSERT works only in functions that return void, so readiness is checked here and not in a
  // constructor.
  void SetUp() override { ASSERT_TRUE(library_written && engine.wait_ready()); }

  // Written before the engine starts, which reads its settings once, as it starts.
  static bool write_library(const EngineRoot& root) {
    write_settings(root, {{"image_folders", {(root.home() / "isos").string()}}});
    write_file(images_dir(root) / "c.iso", std::string(5, 'c'));
    write_machine(root, "box", tiny_machine("Box", "11111111-2222-3333-4444-555555555555"));
    // This disk image lies in a machine's own folder and must not turn up in a scan.
    write_file(root.data_home() / "corrivan" / "vms" / "box" / "disk0.qcow2", "machine disk");
    // The value carries no news; it lets the call serve as the initialiser of library_written,
    // which makes it run between tree and engine.
    return true;
  }

  // Starts a scan and returns the job once it has ended, in whatever state; callers check for done
  // themselves. It uses EXPECT because a function that returns a value can't use ASSERT.
  json scan(const std::string& body) {
    auto r = engine.post("api/images/scan", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    json job = r.json();
    EXPECT_EQ(job.value("kind", ""), "scan");
    EXPECT_EQ(job.value("title", ""), "Scanning for images");
    return wait_job_end(engine, job.value("id", ""));
  }

  EngineRoot root;
  ScanTree tree{root.home()};
  bool library_written = write_library(root);
  EngineProcess engine{root};
};

TEST_F(ImageScanEngine, DefaultRootsGiveCountsSizesAndKnownFolders) {
  const json job = scan("{}");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  const json& result = job["result"];
  const std::string home = root.home().string();
  const std::string images = images_dir(root).string();
  struct Want {
    std::int64_t count, bytes;
    bool known;
  };
  // A folder counts only the images lying directly in it: isos has 10 + 20 = 30 bytes in two
  // files, and deep/1/2/3 has no row because its image is one folder lower. The known ones are the
  // configured image folder and the library's own.
  const std::map<std::string, Want> want = {
      {home + "/Desktop", {1, 300, false}},
      {home + "/Downloads", {1, 1000, false}},
      {home + "/deep/1/2/3/4", {1, 1, false}},
      {home + "/isos", {2, 30, true}},
      {images, {1, 5, true}},
  };
  std::map<std::string, Want> got;
  for (const auto& f : result["folders"]) got[f["path"]] = {f["count"], f["bytes"], f["known"]};
  ASSERT_EQ(got.size(), want.size()) << result.dump();
  for (const auto& [path, w] : want) {
    ASSERT_TRUE(got.count(path)) << path << " in " << result.dump();
    EXPECT_EQ(got[path].count, w.count) << path;
    EXPECT_EQ(got[path].bytes, w.bytes) << path;
    EXPECT_EQ(got[path].known, w.known) << path;
  }
  const auto found = by_path(result["found"]);
  EXPECT_EQ(found.size(), 6u);
  EXPECT_EQ(found.at(home + "/isos/b-cloud.qcow2")["kind"], "cloud");
  EXPECT_EQ(found.at(home + "/Downloads/debian.iso")["bytes"], 1000);
  EXPECT_FALSE(result["stopped_early"].get<bool>());
  EXPECT_TRUE(result["elapsed_ms"].is_number_integer());
  // Home and the four roots inside it or beside it, each once; never vms/.
  EXPECT_EQ(result["scanned_dirs"], 11) << result.dump();
}

TEST_F(ImageScanEngine, ChosenRootsAndTheTimeLimit) {
  const std::string isos = (root.home() / "isos").string();
  // A list under roots and a single folder under root must give the same result.
  for (const std::string& body : {json{{"roots", {isos}}}.dump(), json{{"root", isos}}.dump()}) {
    const json job = scan(body);
    ASSERT_EQ(job.value("state", ""), "done") << body;
    EXPECT_EQ(job["result"]["found"].size(), 2u) << body;
    EXPECT_EQ(job["result"]["scanned_dirs"], 1) << body;
  }
  // Running out of time isn't a failure: the job ends as done and says so in stopped_early.
  const json stopped = scan(R"({"limit_s":0})");
  ASSERT_EQ(stopped.value("state", ""), "done");
  EXPECT_TRUE(stopped["result"]["stopped_early"].get<bool>());
  EXPECT_TRUE(stopped["result"]["found"].empty());
}

TEST_F(ImageScanEngine, RefusesBadRootsAndLimits) {
  struct Row {
    std::string body;
    std::string field;
  };
  const std::string file = (root.home() / "Downloads" / "debian.iso").string();
  // An empty list is refused, while the body {} takes the default roots. The limit must be a whole
  // number; 0 is accepted, as the test above shows, and 121 is already too much. The field named
  // is the one the client sent, root or roots.
  const Row rows[] = {
      {json{{"roots", {"/no/such/folder"}}}.dump(), "roots"},
      {json{{"roots", {file}}}.dump(), "roots"},
      {json{{"roots", {"relative/folder"}}}.dump(), "roots"},
      {json{{"roots", json::array()}}.dump(), "roots"},
      {json{{"roots", {5}}}.dump(), "roots"},
      {json{{"root", "/no/such/folder"}}.dump(), "root"},
      {R"({"limit_s":121})", "limit_s"},
      {R"({"limit_s":-1})", "limit_s"},
      {R"({"limit_s":"5"})", "limit_s"},
      {R"({"limit_s":2.5})", "limit_s"},
  };
  for (const auto& r : rows) {
    const auto reply = engine.post("api/images/scan", r.body);
    EXPECT_EQ(reply.status, 400u) << r.body;
    EXPECT_EQ(reply.json().value("field", ""), r.field) << r.body;
  }
  // None of them started a job.
  EXPECT_TRUE(engine.get("api/jobs").json().empty());
}

}  // namespace

namespace {

// More images than a result lists: found stops at 10 000, the folders count them all,
// and the result (over a megabyte) still reaches a client of the event stream.
TEST(ImageScanLarge, FoundIsCappedAndTheResultReachesTheEventStream) {
  EngineRoot root;
  const fs::path tree = root.home() / "many";
  // Long names make the result large: 10,000 entries with 80 of these characters each are 800,000
  // bytes before folders and other fields are added.
  const std::string padding(80, 'p');
  for (int d = 0; d < 50; ++d) {
    const fs::path dir = tree / ("folder-" + std::to_string(d));
    fs::create_directories(dir);
    // 50 folders of 201 files make 10,050, fifty over the cap.
    for (int f = 0; f < 201; ++f) std::ofstream(dir / ("image-" + padding + "-" + std::to_string(f) + ".iso"));
  }
  EngineProcess engine(root);
  ASSERT_TRUE(engine.wait_ready());
  // Connected before the scan is asked for, so that the final event can't pass unseen.
  auto events = engine.open_websocket("api/events");
  ASSERT_TRUE(events->read_text());  // hello
  const json job = engine.post("api/images/scan", json{{"roots", {tree.string()}}}.dump()).json();
  std::optional<std::string> final_text;
  // Progress events and other jobs are skipped; only done ends the loop with a text. If reading
  // gives nothing, final_text stays empty and the check below fails.
  while (auto text = events->read_text(60s)) {
    const json m = json::parse(*text, nullptr, false);
    if (m.value("type", "") == "job" && m["job"].value("id", "") == job.value("id", "") &&
        m["job"].value("state", "") == "done") {
      final_text = *text;
      break;
    }
  }
  ASSERT_TRUE(final_text) << "the final job event never came; " << events->last_error.message();
  EXPECT_GT(final_text->size(), 1024u * 1024u);
  const json result = json::parse(*final_text)["job"]["result"];
  EXPECT_EQ(result["found"].size(), 10000u);
  std::int64_t counted = 0;
  for (const auto& f : result["folders"]) counted += f["count"].get<std::int64_t>();
  EXPECT_EQ(counted, 50 * 201);
}

}  // namespace
