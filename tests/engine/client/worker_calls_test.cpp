// The worker calls' requests and readers, and the worker road itself.

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include <nlohmann/json.hpp>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "support/main_loop.hpp"
#include "scripted_server.hpp"

namespace cv {
namespace {

using test::ScriptedServer;
using test::SeenRequest;

// The slash in the id makes the paths built from it show their encoding: `j/1` is sent as `j%2F1`.
const char* kJob =
    R"({"id":"j/1","kind":"k","title":"t","state":"queued","progress":0,"message":"","created":1})";

// Replies with a job to everything; the test reads what was sent.
struct Recorder {
  // Declared before the client, whose initializer needs the server's address; members are
  // initialized in the order they are declared.
  ScriptedServer server{[](const SeenRequest&) { return test::http_reply(200, kJob); }};
  EngineClient client{server.base_url(), "tok"};
  // Needs at least one request to have been made: `back()` on an empty list is undefined.
  SeenRequest last() const { return server.requests().back(); }
};

// Runs the calls directly on this thread, one after another, so the newest request on the server
// belongs to the case just called. The id holds a slash and a space to show path encoding: `a/b c`
// must arrive as `a%2Fb%20c`.
TEST(WorkerCalls, RequestsTheyMake) {
  Recorder r;
  const EngineClient& c = r.client;
  const std::string id = "a/b c";
  const std::string vm = vm_path(id);
  struct Case {
    const char* name;
    // A few cases also check what the call gives back. The resize must return just `{"id":"j/1"}`
    // out of the whole job, the image folder call returns the folder it was given, and the machine
    // fetch returns a client for the same engine.
    std::function<bool()> call;  // true when the call succeeded
    const char* method;
    // The path as it came over the wire, query included. Ids are encoded, while the action word,
    // here `start`, goes in as it is.
    std::string target;
    // Compared as exact text. `nlohmann::json` keeps object keys sorted, so `{"z":1,"a":2}` is
    // sent as `{"a":2,"z":1}` whatever order the caller used. An empty object is a body too:
    // deleting an install sends `{}`, while deleting a snapshot or a machine sends nothing.
    // Ejecting a disc sends `file` as null instead of leaving it out.
    std::optional<std::string> body;  // nullopt: no body
  } cases[] = {
      {"job fetch", [&] { return fetch_job_call(c, "j/1").ok(); }, "GET", "/api/jobs/j%2F1", std::nullopt},
      {"export", [&] { return start_export_call(c, vm + "/export", {{"dir", "/d"}, {"format", "qcow2"}, {"compress", true}}).ok(); },
       "POST", "/api/vms/a%2Fb%20c/export", R"({"compress":true,"dir":"/d","format":"qcow2"})"},
      {"catalog download", [&] { return start_catalog_download_call(c, "deb").ok(); }, "POST",
       "/api/images/download", R"({"catalog_id":"deb"})"},
      {"URL download: filename before url", [&] { return start_url_download_call(c, "http://x/i.iso", "i.iso").ok(); },
       "POST", "/api/images/download", R"({"filename":"i.iso","url":"http://x/i.iso"})"},
      {"folder import", [&] { return start_folder_import_call(c, {{"path", "/vms/x"}}).ok(); }, "POST",
       "/api/import/folder", R"({"path":"/vms/x"})"},
      {"folder import review", [&] { return review_folder_import_call(c, "/vms/x").ok(); }, "POST",
       "/api/import/folder/review", R"({"path":"/vms/x"})"},
      {"clone", [&] { return start_clone_call(c, vm + "/clone", "B", true).ok(); }, "POST",
       "/api/vms/a%2Fb%20c/clone", R"({"link":true,"name":"B"})"},
      {"snapshot", [&] { return start_snapshot_call(c, snapshots_path(id), "s").ok(); }, "POST",
       "/api/vms/a%2Fb%20c/snapshots", R"({"tag":"s"})"},
      {"snapshot revert", [&] { return revert_or_delete_snapshot_call(c, snapshot_path(id, "t/1"), true).ok(); },
       "POST", "/api/vms/a%2Fb%20c/snapshots/t%2F1/revert", "{}"},
      {"snapshot delete sends no body", [&] { return revert_or_delete_snapshot_call(c, snapshot_path(id, "t"), false).ok(); },
       "DELETE", "/api/vms/a%2Fb%20c/snapshots/t", std::nullopt},
      {"image scan", [&] { return start_image_scan_call(c, nlohmann::json::object()).ok(); }, "POST",
       "/api/images/scan", "{}"},
      {"creation", [&] { return start_vm_creation_call(c, {{"name", "n"}}).ok(); }, "POST", "/api/vms",
       R"({"name":"n"})"},
      {"config", [&] { return put_vm_config_call(c, vm + "/config", {{"z", 1}, {"a", 2}}).ok(); }, "PUT",
       "/api/vms/a%2Fb%20c/config", R"({"a":2,"z":1})"},
      {"resize to 0", [&] { return resize_disk_call(c, id, 1, 0).value() == nlohmann::json{{"id", "j/1"}}; },
       "POST", "/api/vms/a%2Fb%20c/disks/1/resize", R"({"size_gib":0})"},
      {"add disk", [&] { return add_disk_call(c, id, 8, "qcow2", "virtio").ok(); }, "POST",
       "/api/vms/a%2Fb%20c/disks", R"({"bus":"virtio","format":"qcow2","size_gib":8})"},
      {"eject", [&] { return change_cdrom_media_call(c, id, 0, std::nullopt).ok(); }, "POST",
       "/api/vms/a%2Fb%20c/cdroms/0/media", R"({"file":null})"},
      {"insert", [&] { return change_cdrom_media_call(c, id, 2, "/i.iso").ok(); }, "POST",
       "/api/vms/a%2Fb%20c/cdroms/2/media", R"({"file":"/i.iso"})"},
      {"install offer", [&] { return fetch_install_offer_call(c).ok(); }, "GET", "/api/installs/setup", std::nullopt},
      {"qemu install", [&] { return start_qemu_install_call(c).ok(); }, "POST", "/api/installs/setup", "{}"},
      {"dismiss", [&] { return dismiss_problem_call(c, id, "qemu/exited").ok(); }, "POST",
       "/api/vms/a%2Fb%20c/problems/qemu%2Fexited/dismiss", "{}"},
      {"caps", [&] { return fetch_caps_call(c, "usr/bin q").ok(); }, "GET", "/api/caps/usr%2Fbin%20q", std::nullopt},
      {"firewall", [&] { return allow_through_firewall_call(c).ok(); }, "POST", "/api/settings/firewall/allow", "{}"},
      {"add install", [&] { return add_install_call(c, "/usr/bin/qemu").ok(); }, "POST", "/api/installs",
       R"({"path":"/usr/bin/qemu"})"},
      {"cancel", [&] { return cancel_call(c, job_cancel_path("j/1")).ok(); }, "POST", "/api/jobs/j%2F1/cancel", "{}"},
      {"get json", [&] { return get_json_call(c, vm + "/log?tail=2000").ok(); }, "GET",
       "/api/vms/a%2Fb%20c/log?tail=2000", std::nullopt},
      {"monitor", [&] { return send_monitor_command_call(c, vm + "/monitor", "info status").ok(); }, "POST",
       "/api/vms/a%2Fb%20c/monitor", R"({"command":"info status"})"},
      {"keys", [&] { return post_json_call(c, vm + "/keys", {{"text", "hi"}}).ok(); }, "POST",
       "/api/vms/a%2Fb%20c/keys", R"({"text":"hi"})"},
      {"import found", [&] { return import_found_vm_call(c, "/f", true).ok(); }, "POST", "/api/import/vm-manager",
       R"({"keep_open_forwards":true,"path":"/f"})"},
      {"import config", [&] { return save_imported_config_call(c, {{"program", "p"}}).ok(); }, "POST",
       "/api/vms/import-config", R"({"program":"p"})"},
      {"command line preview", [&] { return preview_command_line_call(c, {{"name", "n"}}).ok(); }, "POST",
       "/api/import/command", R"({"name":"n"})"},
      {"new machine preview", [&] { return preview_new_vm_call(c, {{"name", "n"}}).ok(); }, "POST",
       "/api/vms/preview", R"({"name":"n"})"},
      {"rescan", [&] { return rescan_installs_call(c).ok(); }, "POST", "/api/installs/rescan", "{}"},
      {"install delete sends {}", [&] { return delete_call(c, install_delete_path("a/b")).ok(); }, "DELETE",
       "/api/installs/a%2Fb", "{}"},
      {"settings", [&] { return put_settings(c, {{"theme", "dark"}}).ok(); }, "PUT", "/api/settings",
       R"({"theme":"dark"})"},
      {"power action word unencoded", [&] { return post_power_action_call(c, id, "start").ok(); }, "POST",
       "/api/vms/a%2Fb%20c/actions/start", "{}"},
      {"machine delete sends no body", [&] { return delete_vm_call(c, vm_delete_path(id, false)).ok(); }, "DELETE",
       "/api/vms/a%2Fb%20c?files=keep", std::nullopt},
      {"image folder gives back the folder", [&] { return add_image_folder_call(c, "/isos").value() == "/isos"; },
       "POST", "/api/images/folders", R"({"path":"/isos"})"},
      {"machine with its client", [&] { return fetch_vm_call(c, vm).value().client.same_engine(c); }, "GET",
       "/api/vms/a%2Fb%20c", std::nullopt},
  };
  for (auto& k : cases) {
    // The checks in this loop don't stop the test, so one wrong call still lets the later cases
    // run; the name tells which one failed.
    EXPECT_TRUE(k.call()) << k.name;
    const SeenRequest s = r.last();
    EXPECT_EQ(s.method, k.method) << k.name;
    EXPECT_EQ(s.target, k.target) << k.name;
    // The content type goes with the body: sent when there is one, even `{}`, and absent when
    // there is none.
    if (k.body) {
      EXPECT_EQ(s.body, *k.body) << k.name;
      EXPECT_EQ(s.headers.count("content-type"), 1u) << k.name;
    } else {
      EXPECT_EQ(s.body, "") << k.name;
      EXPECT_FALSE(s.has("content-type")) << k.name;
    }
  }
}

// Every reply has status 200, so the failures come from reading the body and not from the
// exchange. The texts differ by call: the two fetches put their path in front, while the snapshot
// delete must not.
TEST(WorkerCalls, ReaderFailureTexts) {
  ScriptedServer server([](const SeenRequest& s) {
    // Valid JSON without the fields of a job, so it is the reader that fails and not the parser.
    if (s.target == "/api/jobs/x") return test::http_reply(200, "{}");
    if (s.method == "DELETE") return test::http_reply(200, "{}");
    // The comma before the bracket makes this invalid JSON, so here it is the parsing that fails.
    if (s.target == "/api/images") return test::http_reply(200, "[1,]");
    return test::http_reply(200, "");
  });
  EngineClient c(server.base_url(), "tok");
  auto fetched = fetch_job_call(c, "x");
  ASSERT_FALSE(fetched.ok());
  EXPECT_TRUE(fetched.error().message.starts_with("api/jobs/x: ")) << fetched.error().message;
  auto deleted = revert_or_delete_snapshot_call(c, "api/vms/v/snapshots/t", false);
  ASSERT_FALSE(deleted.ok());
  EXPECT_FALSE(deleted.error().message.starts_with("api/")) << deleted.error().message;
  // The text has to name the member that was missing from the reply.
  EXPECT_NE(deleted.error().message.find("id"), std::string::npos) << deleted.error().message;
  auto posted = start_snapshot_call(c, "api/vms/v/snapshots", "t");  // blank reply
  ASSERT_FALSE(posted.ok());
  // A blank body is reported like an object without an id, not as a parse error.
  EXPECT_NE(posted.error().message.find("missing field `id`"), std::string::npos) << posted.error().message;
  // The error's status is 0 although the server answered 200: the number is kept for refusals by
  // the engine.
  EXPECT_EQ(posted.error().status, 0);
  auto images = fetch_images_call(c);
  ASSERT_FALSE(images.ok());
  EXPECT_TRUE(images.error().message.starts_with("api/images: ")) << images.error().message;
}

// A scripted engine for the calls of several exchanges.
struct MultiEngine {
  // The handler reads these members on the server's threads without a lock, so a test sets them
  // before its first call. They are declared before the server, so they exist before it starts and
  // are destroyed only after its threads have been joined. The handler keeps `this`, so the object
  // must not be copied or moved.
  std::string settings = R"({"lan":{"enabled":true},"installs":[{"id":"q"}]})";
  int settings_status = 200, host_status = 200, firewall_status = 200;
  std::string host = R"({"qemu_missing":true})";
  ScriptedServer server{[this](const SeenRequest& s) {
    // The order matters: reads of the settings can be made to fail through `settings_status`,
    // while another method on the same path falls to the next line and succeeds.
    if (s.target == "/api/settings" && s.method == "GET") return test::http_reply(settings_status, settings);
    if (s.target == "/api/settings") return test::http_reply(200, settings);
    if (s.target == "/api/host") return test::http_reply(host_status, host);
    if (s.target == "/api/settings/firewall") return test::http_reply(firewall_status, R"({"rules":[]})");
    if (s.target == "/api/vms") return test::http_reply(200, R"([{"id":"a","name":"A","state":"stopped"}])");
    if (s.target == "/api/jobs") return test::http_reply(200, std::string("[") + kJob + "]");
    // An empty list suits the list calls not scripted above, such as the one for images.
    return test::http_reply(200, "[]");
  }};
  EngineClient client{server.base_url(), "tok"};
  // Lists the requests in order of arrival, such as "GET /api/settings", so that a test can check
  // both their number and their order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// The firewall is asked about only when `enabled` is the boolean true; null, the text "true" and a
// missing `lan` all count as off. A firewall request that fails doesn't fail the bundle, it leaves
// that part null.
TEST(FetchSettingsBundle, FirewallOnlyWhenRemoteAccessIsOn) {
  struct Case {
    const char* name;
    std::string settings;
    int firewall_status;
    // Separate from the next flag because of the failing case: the request is made, yet no
    // firewall data comes back.
    bool asks_firewall;
    bool has_firewall;
  } cases[] = {
      {"enabled true", R"({"lan":{"enabled":true}})", 200, true, true},
      {"enabled true, firewall fails", R"({"lan":{"enabled":true}})", 500, true, false},
      {"lan absent", R"({})", 200, false, false},
      {"enabled false", R"({"lan":{"enabled":false}})", 200, false, false},
      {"enabled null", R"({"lan":{"enabled":null}})", 200, false, false},
      {"enabled text", R"({"lan":{"enabled":"true"}})", 200, false, false},
  };
  for (const auto& k : cases) {
    // A new engine for each case, so the count of requests starts from zero.
    MultiEngine e;
    e.settings = k.settings;
    e.firewall_status = k.firewall_status;
    auto r = fetch_settings_bundle(e.client);
    ASSERT_TRUE(r.ok()) << k.name;
    // Two requests are made in any case; the firewall's is the third.
    EXPECT_EQ(e.targets().size(), k.asks_firewall ? 3u : 2u) << k.name;
    EXPECT_EQ(!r.value().firewall.is_null(), k.has_firewall) << k.name;
  }
  // The settings are needed for the rest: when they fail, the whole bundle fails and nothing more
  // is requested.
  MultiEngine failing;
  failing.settings_status = 500;
  EXPECT_FALSE(fetch_settings_bundle(failing.client).ok());
  EXPECT_EQ(failing.targets(), std::vector<std::string>{"GET /api/settings"});
}

// The number is the most times the host is asked, the flag asks for the installs to be saved again
// first, and the last value is the pause between tries, kept at 1 ms here so the test is quick.
TEST(CheckQemuInstalls, PollsUntilQemuIsThere) {
  using std::chrono::milliseconds;
  MultiEngine missing;  // keeps reporting qemu_missing true
  // Three tries all find it missing, which makes three requests. Running out of tries still counts
  // as success.
  EXPECT_TRUE(check_qemu_installs_call(missing.client, 3, false, milliseconds(1)).ok());
  EXPECT_EQ(missing.targets().size(), 3u);

  MultiEngine found;
  // A host reply without `qemu_missing` counts as found, so the first of the five tries is the
  // last.
  found.host = R"({"other":1})";
  EXPECT_TRUE(check_qemu_installs_call(found.client, 5, false, milliseconds(1)).ok());
  EXPECT_EQ(found.targets().size(), 1u);

  MultiEngine none;
  // With zero tries nothing is sent, and the call still succeeds.
  EXPECT_TRUE(check_qemu_installs_call(none.client, 0, false, milliseconds(1)).ok());
  EXPECT_TRUE(none.targets().empty());

  MultiEngine resave;
  resave.settings = R"({"theme":"dark"})";
  resave.host = "{}";
  // One try with saving makes three requests, the second of which is the PUT.
  EXPECT_TRUE(check_qemu_installs_call(resave.client, 1, true, milliseconds(1)).ok());
  const auto seen = resave.server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "PUT");
  // Only the installs are written back, not the theme. These settings have none, so null is sent.
  EXPECT_EQ(seen[1].body, R"({"installs":null})");
}

// The calls that gather several replies don't stop at the first failure. The host answers 503
// throughout, and just the host's part may fail.
TEST(SeveralResults, EachKeepsItsOwnError) {
  MultiEngine e;
  e.host_status = 503;
  auto vms = fetch_vms_call(e.client);
  EXPECT_FALSE(vms.host.ok());
  ASSERT_TRUE(vms.vms.ok());
  // Checks that the list was really read in spite of the failed host, not merely marked as good.
  EXPECT_EQ(vms.vms.value().at(0).id, "a");
  // The templates and images here are the empty lists of the engine's last line, which count as
  // successes.
  auto wizard = fetch_new_vm_data_call(e.client);
  EXPECT_TRUE(wizard.templates.ok());
  EXPECT_FALSE(wizard.host.ok());
  EXPECT_TRUE(wizard.images.ok());
  auto sj = fetch_settings_and_jobs_call(e.client);
  EXPECT_TRUE(sj.settings.ok());
  ASSERT_TRUE(sj.jobs.ok());
  EXPECT_EQ(sj.jobs.value().size(), 1u);
}

// The work runs on another thread, but its outcome is handed over by the main loop. The thread id
// is written there and read here only after the delivery has been seen.
TEST(RunOnWorker, DeliversOnTheMainThreadOnce) {
  const auto main_thread = std::this_thread::get_id();
  std::thread::id worker_thread;
  int deliveries = 0;
  std::optional<Result<int>> got;
  run_on_worker([&] { worker_thread = std::this_thread::get_id(); return Result<int>(7); },
                [&](Result<int> r) {
                  ++deliveries;
                  EXPECT_EQ(std::this_thread::get_id(), main_thread);
                  got = std::move(r);
                });
  // The main loop hasn't run since the call, so even a worker that has already finished can't have
  // delivered yet.
  EXPECT_EQ(deliveries, 0) << "never inside the call";
  ASSERT_TRUE(cvtest::pump_until([&] { return got.has_value(); }));
  EXPECT_NE(worker_thread, main_thread);
  EXPECT_EQ(got->value(), 7);
  // Keeps the loop running a little longer, so that a second delivery would show in the count.
  cvtest::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(deliveries, 1);
}

// An exception thrown by the work must reach the callback as an error with its text in the message
// and status 0. Otherwise the caller would wait for an outcome that never comes.
TEST(RunOnWorker, AnExceptionIsAFailureNotASilence) {
  std::optional<Result<Json>> got;
  run_on_worker([]() -> Result<Json> { throw std::runtime_error("boom"); },
                [&](Result<Json> r) { got = std::move(r); });
  ASSERT_TRUE(cvtest::pump_until([&] { return got.has_value(); }));
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message, "Corrivan hit an internal error: boom");
  EXPECT_EQ(got->error().status, 0);

  // This type isn't a single `Result` but holds two, so the exception has to appear as a failure
  // in both.
  std::optional<VmsAndHost> both;
  run_on_worker([]() -> VmsAndHost { throw std::logic_error("x"); },
                [&](VmsAndHost r) { both = std::move(r); });
  ASSERT_TRUE(cvtest::pump_until([&] { return both.has_value(); }));
  EXPECT_FALSE(both->host.ok());
  EXPECT_FALSE(both->vms.ok());
}

// The guard stops the follow-up, not the work: the worker runs to its end, and the outcome is
// dropped on the main thread because the guarded object is gone by then.
TEST(RunOnWorker, GoneGuardDropsTheOutcome) {
  auto page = std::make_shared<int>(1);
  std::atomic<bool> ran_work = false;  // set on the worker, read here
  bool followed = false;
  run_on_worker([&] { ran_work = true; return Result<int>(1); }, [&](Result<int>) { followed = true; },
                std::weak_ptr<int>(page));
  // Done before the main loop runs again, so the guard has expired before a delivery is possible,
  // however fast the worker is.
  page.reset();
  // Waiting for the work first shows that the missing follow-up isn't due to work that never ran.
  // It also keeps `ran_work` alive until the worker has written to it.
  ASSERT_TRUE(cvtest::pump_until([&] { return ran_work.load(); }));
  // Gives an outcome that was wrongly kept the time to arrive.
  cvtest::pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(followed);
}

}  // namespace
}  // namespace cv
