// Downloads against the real engine and a loopback file server: the catalogue comes
// from CORRIVAN_CATALOG, the TLS server's CA from CORRIVAN_CA_FILE.
#include <gtest/gtest.h>

#include <random>

#include "daemon/images/file_server.hpp"
#include "daemon/images/images_test_support.hpp"
#include "format/sizes.hpp"
#include "images/checksums.hpp"
#include "jobs/job_table.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Runs downloads from request to finished file through a real engine that fetches from a
// FileServer in the test process. A test registers files with their faults (a drop, a stall, a
// redirect, a later error status), calls start() with a catalogue, posts a request and follows the
// job to its end; then it looks at the images folder, the library listing and the requests the
// server saw. Another file can be served under the same path while the engine runs, which is how a
// retry meets a changed source. The size here is 2 MiB, 2097152 bytes.
constexpr std::size_t kSize = 2 * 1024 * 1024;

// The same size and seed give the same bytes, since the standard fixes mt19937's sequence. Bodies
// of equal length get different seeds where a mix-up has to show in the content, as the size
// wouldn't tell.
std::string payload(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string sha(const std::string& data, cvd::DigestKind kind = cvd::DigestKind::Sha256) {
  cvd::RunningDigest d(kind);
  d.update(data.data(), data.size());
  return d.hex_final();
}

bool is_running(const json& job) { return job.value("state", "") == "running"; }

class Downloads : public ::testing::Test {
 protected:
  // Members of a derived fixture are destroyed before those of this class, so declaration order
  // alone wouldn't end the engine before a server added there, such as TlsDownloads::tls.
  void TearDown() override { engine.reset(); }  // before any server it talks to goes

  // Starts the engine with `catalog` as its catalogue.
  void start(const json& catalog, EngineOptions options = {}) {
    write_file(root.path / "catalog.json", catalog.dump());
    options.env["CORRIVAN_CATALOG"] = (root.path / "catalog.json").string();
    engine = std::make_unique<EngineProcess>(root, options);
    ASSERT_TRUE(engine->wait_ready());
  }

  static json entry(const std::string& id, const std::string& label, const std::string& url) {
    return {{"id", id}, {"label", label}, {"kind", "cloud"}, {"arch", "x86_64"}, {"url", url}};
  }

  // Returns the reply's body whatever the status: a job on 200, an object with error and perhaps
  // field on a refusal. A wrong status is recorded but doesn't end the test.
  json download(const json& body, unsigned want_status = 200) {
    auto r = engine->post("api/images/download", body.dump());
    EXPECT_EQ(r.status, want_status) << body.dump() << " -> " << r.body;
    return r.json();
  }

  std::string image(const std::string& name) const { return read_text_file(images_dir(root) / name); }
  // Compares without printing megabytes of binary on a mismatch.
  ::testing::AssertionResult saved(const std::string& name, const std::string& body) const {
    const std::string got = image(name);
    if (got == body) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " holds " << got.size() << " bytes that differ from the "
                                         << body.size() << " served";
  }
  // symlink_status doesn't follow links, so even a dangling link under that name counts as
  // present.
  bool present(const std::string& name) const { return fs::exists(fs::symlink_status(images_dir(root) / name)); }
  // With exceptions off, text that isn't JSON gives a discarded value instead of a throw, and
  // contains() on it is false.
  json meta() const { return json::parse(read_text_file(images_dir(root) / ".meta.json"), nullptr, false); }

  EngineRoot root;
  FileServer server;
  std::unique_ptr<EngineProcess> engine;
};

TEST_F(Downloads, CatalogueDownloadFollowsARedirectChecksAndIsListed) {
  const std::string body = payload(kSize, 1);
  ServedFile file;
  file.body = body;
  server.serve("/files/one-cloud.qcow2", file);
  ServedFile hop;
  hop.redirect = server.url("/files/one-cloud.qcow2");
  server.serve("/latest/one-cloud.qcow2", hop);
  ServedFile sums;
  // Another file's sum comes first, so the line must be found by file name. The second line uses
  // the `*` that marks binary mode in sha256sum output, which mustn't be taken as part of the
  // name.
  sums.body = sha("other") + "  other.qcow2\n" + sha(body) + " *one-cloud.qcow2\n";
  server.serve("/latest/SHA256SUMS", sums);
  json e = entry("one", "Test cloud one", server.url("/latest/one-cloud.qcow2"));
  e["sums_url"] = server.url("/latest/SHA256SUMS");
  start(json::array({e}));

  const json job = download({{"catalog_id", "one"}});
  EXPECT_EQ(job.value("kind", ""), "download");
  EXPECT_EQ(job.value("title", ""), "Downloading Test cloud one");
  const json done = wait_job_end(*engine, job["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  const std::string path = (images_dir(root) / "one-cloud.qcow2").string();
  EXPECT_EQ(done["result"], json({{"path", path}, {"catalog_id", "one"}}));
  EXPECT_EQ(done["bytes_done"], kSize);
  EXPECT_EQ(done["bytes_total"], kSize);
  EXPECT_TRUE(saved("one-cloud.qcow2", body));
  EXPECT_FALSE(present("one-cloud.qcow2.partial"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const json listed = engine->get("api/images").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["catalog_id"], "one");
  EXPECT_EQ(listed[0]["kind"], "cloud");
  EXPECT_EQ(listed[0]["arch"], "x86_64");
  // In the library now: a second request is a conflict, not a second copy.
  EXPECT_EQ(download({{"catalog_id", "one"}}, 409).value("error", ""), "Test cloud one is already in the library.");
}

TEST_F(Downloads, ADropAtFortyPercentResumesInTheSameJob) {
  const std::string body = payload(kSize, 2);
  ServedFile file;
  file.body = body;
  // 2097152 * 4 / 10 is 838860 in whole numbers, so the second request must ask for bytes=838860-.
  file.drop_after = static_cast<std::int64_t>(kSize * 4 / 10);
  server.serve("/two.img", file);
  json e = entry("two", "Test two", server.url("/two.img"));
  // The digest is that of the whole file, so it matches only if the bytes from before and after
  // the drop are both counted.
  e["sha512"] = sha(body, cvd::DigestKind::Sha512);
  start(json::array({e}));

  const json done = wait_job_end(*engine, download({{"catalog_id", "two"}})["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump() << engine->log();
  EXPECT_TRUE(saved("two.img", body));
  const auto seen = server.requests_for("/two.img");
  // Two requests within one job: the first asks for the whole file, the second for the rest.
  // If-Range carries the ETag of the first reply, so a server whose file has changed sends it
  // whole rather than a range.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(*file.drop_after) + "-");
  EXPECT_EQ(seen[1].if_range, "\"v1\"");
}

TEST_F(Downloads, FailuresInTheJob) {
  const std::string body = payload(64 * 1024, 3);
  ServedFile file;
  file.body = body;
  server.serve("/bad-sum.img", file);
  server.serve("/unlisted.img", file);
  server.serve("/huge.img", file);
  ServedFile sums;
  sums.body = sha(body) + "  something-else.img\n";
  server.serve("/SUMS", sums);
  json bad_sum = entry("bad-sum", "Bad sum", server.url("/bad-sum.img"));
  // Sixty-four digits have the form of a SHA-256 sum, so the catalogue is accepted and the
  // mismatch shows once the file has arrived.
  bad_sum["sha256"] = std::string(64, '0');
  json unlisted = entry("unlisted", "Unlisted", server.url("/unlisted.img"));
  unlisted["sums_url"] = server.url("/SUMS");
  json huge = entry("huge", "Huge", server.url("/huge.img"));
  // The catalogue claims 2^60 bytes while the server holds 64 KiB, so the refusal rests on the
  // stated size.
  huge["bytes"] = std::int64_t{1} << 60;
  json missing = entry("missing", "Missing", server.url("/missing.img"));
  start(json::array({bad_sum, unlisted, huge, missing}));

  struct Row {
    std::string id, file, message;
  };
  const std::string images = images_dir(root).string();
  const Row rows[] = {
      {"bad-sum", "bad-sum.img", "Checksum mismatch"},
      {"unlisted", "unlisted.img", "The publisher's checksums don't list unlisted.img."},
      {"huge", "huge.img",
       "There isn't enough free space in " + images + ": it needs " + cv::format_bytes(std::int64_t{1} << 60) + "."},
      {"missing", "missing.img", "The server answered 404."},
  };
  for (const auto& r : rows) {
    const json end = wait_job_end(*engine, download({{"catalog_id", r.id}})["id"]);
    EXPECT_EQ(end.value("state", ""), "failed") << r.id;
    EXPECT_EQ(end.value("message", ""), r.message) << r.id;
    EXPECT_FALSE(present(r.file)) << r.id;
    EXPECT_FALSE(present(r.file + ".partial")) << r.id;  // a bad file isn't kept; an empty one neither
  }
  EXPECT_TRUE(engine->get("api/images").json().empty());
}

TEST_F(Downloads, CancelRemovesThePartialEvenOnAStalledTransfer) {
  ServedFile file;
  file.body = payload(kSize, 4);
  file.stall_after = 256 * 1024;
  server.serve("/stall.img", file);
  start(json::array({entry("stall", "Stalled", server.url("/stall.img"))}));

  const std::string id = download({{"catalog_id", "stall"}})["id"];
  // Waits for the last byte before the stall, 262144 of 2097152 or 0.125 of the file, so the
  // cancel meets a transfer that is getting nothing more.
  const json running = wait_job(*engine, id, [](const json& j) { return j.value("bytes_done", 0) >= 256 * 1024; });
  EXPECT_EQ(running.value("stage", ""), "downloading");
  EXPECT_EQ(running["bytes_total"], kSize);
  EXPECT_GT(running.value("rate_bps", 0), 0);
  EXPECT_NEAR(running.value("progress", 0.0), 256.0 * 1024 / kSize, 0.01);
  ASSERT_TRUE(present("stall.img.partial"));
  EXPECT_EQ(engine->post("api/jobs/" + id + "/cancel", "{}").status, 200u);
  const json end = wait_job_end(*engine, id, 20s);
  EXPECT_EQ(end.value("state", ""), "cancelled");
  EXPECT_FALSE(present("stall.img.partial"));
  EXPECT_FALSE(present("stall.img"));
  // A leftover entry would describe a partial file that no longer exists.
  EXPECT_FALSE(meta().contains("stall.img.partial"));
}

TEST_F(Downloads, AFailedDownloadKeepsItsPartialAndARetryResumesIt) {
  const std::string body = payload(kSize, 5);
  ServedFile flaky;
  flaky.body = body;
  // The job gets 838860 bytes, loses the connection and meets a 503 when it tries to resume, so it
  // fails with part of the file on disk.
  flaky.drop_after = static_cast<std::int64_t>(kSize * 4 / 10);
  flaky.later_status = 503;  // the resume in the same job fails too
  server.serve("/flaky.iso", flaky);
  start(json::array());

  // An address with an access token: resuming must work without writing the token anywhere.
  const json request{{"url", server.url("/flaky.iso?token=s3cret")}, {"filename", "flaky.iso"}};
  const json first = download(request);
  EXPECT_EQ(first.value("title", ""), "Downloading flaky.iso");
  const json failed = wait_job_end(*engine, first["id"]);
  ASSERT_EQ(failed.value("state", ""), "failed");
  EXPECT_EQ(failed.value("message", ""), "The server answered 503.");
  // Unlike a cancel, this failure leaves the partial file, at just the length received.
  EXPECT_EQ(fs::file_size(images_dir(root) / "flaky.iso.partial"), static_cast<std::uintmax_t>(*flaky.drop_after));
  // The stored ETag is what lets a later job send If-Range when it resumes.
  EXPECT_TRUE(meta()["flaky.iso.partial"].contains("etag"));

  ServedFile good;
  good.body = body;
  // Replaces the faulty file under the same path; body and etag are unchanged, so the 838860 bytes
  // on disk still fit.
  server.serve("/flaky.iso", good);
  const json second = download(request);
  EXPECT_NE(second["id"], first["id"]);
  const json done = wait_job_end(*engine, second["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(saved("flaky.iso", body));
  const auto seen = server.requests_for("/flaky.iso");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().range, "bytes=" + std::to_string(*flaky.drop_after) + "-");
  const json listed = engine->get("api/images").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["kind"], "iso");
  EXPECT_FALSE(listed[0].contains("catalog_id"));
  // The metadata, the job list and the engine's log: each is a place where the full address could
  // have been written.
  for (const fs::path& f : {images_dir(root) / ".meta.json", root.jobs_file(), engine->log_path()})
    EXPECT_EQ(read_text_file(f).find("s3cret"), std::string::npos) << f;
}

TEST_F(Downloads, AFileThatChangedOnTheServerStartsOver) {
  ServedFile old_file;
  old_file.body = payload(kSize, 10);
  old_file.drop_after = static_cast<std::int64_t>(kSize / 2);
  // Half the file, 1048576 bytes, then a 500 on the resume, which leaves a partial tagged "v1".
  old_file.later_status = 500;
  server.serve("/changing.img", old_file);
  start(json::array());
  const json request{{"url", server.url("/changing.img")}, {"filename", "changing.img"}};
  ASSERT_EQ(wait_job_end(*engine, download(request)["id"]).value("state", ""), "failed");
  ASSERT_TRUE(present("changing.img.partial"));

  // A new release under the same address: If-Range no longer matches, so the server
  // sends it whole and the old half is not spliced onto it.
  ServedFile new_file;
  // Same length, other bytes: a new tail spliced onto the old half would have the right size, and
  // only comparing the content would show it.
  new_file.body = payload(kSize, 11);
  new_file.etag = "\"v2\"";
  server.serve("/changing.img", new_file);
  const json done = wait_job_end(*engine, download(request)["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(saved("changing.img", new_file.body));
  // The engine did ask to resume, with the old tag; starting over follows from the server's full
  // reply.
  const auto last = server.requests_for("/changing.img").back();
  EXPECT_EQ(last.range, "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_EQ(last.if_range, "\"v1\"");
}

TEST_F(Downloads, RefusedRequestsCreateNothing) {
  ServedFile file;
  file.body = "x";
  server.serve("/x.iso", file);
  json guide = {{"id", "guide"}, {"label", "A guide"}, {"kind", "manual"}, {"homepage", "https://example.org/"}};
  start(json::array({guide}));
  write_file(images_dir(root) / "taken.iso", "already here");

  struct Row {
    json body;
    unsigned status;
    std::string field;
    std::string error;  // "" = any
  };
  const std::string url = server.url("/x.iso");
  // Two names depend on how C++ reads them: the literal is split after \x01, as the escape would
  // otherwise take in the b, and the one with a NUL states its length, 7, because the string would
  // end there. A name of 248 characters plus the 8 of .partial makes 256, one above the usual
  // limit of 255 for a file name; the 247 tried at the end just fits.
  const Row rows[] = {
      {{{"url", url}, {"filename", "."}}, 400, "filename", ""},
      {{{"url", url}, {"filename", ".."}}, 400, "filename", ""},
      {{{"url", url}, {"filename", ".hidden.iso"}}, 400, "filename", ""},
      {{{"url", url}, {"filename", "a/b.iso"}}, 400, "filename", ""},
      {{{"url", url}, {"filename", "../escape.iso"}}, 400, "filename", ""},
      {{{"url", url}, {"filename", "a\\b.iso"}}, 400, "filename", ""},
      {{{"url", url}, {"filename", "a\x01" "b.iso"}}, 400, "filename", ""},
      {{{"url", url}, {"filename", std::string("a\0b.iso", 7)}}, 400, "filename", ""},
      {{{"url", url}, {"filename", std::string(248, 'n')}}, 400, "filename", ""},
      {{{"url", server.url("/")}}, 400, "filename", ""},  // no name given and none in the URL
      // A later download of p.img would take it for its own partial file and truncate it.
      {{{"url", url}, {"filename", "p.img.partial"}}, 400, "filename",
       "Use a name that doesn't end in .partial: Corrivan keeps downloads in progress under that."},
      {{{"url", server.url("/p.img.partial")}}, 400, "filename", ""},
      {{{"url", url}, {"filename", "taken.iso"}}, 400, "filename",
       "There's already a file called taken.iso in the images folder."},
      {{{"url", "ftp://127.0.0.1/x.iso"}, {"filename", "x.iso"}}, 400, "url", ""},
      {{{"url", "file:///etc/passwd"}, {"filename", "x.iso"}}, 400, "url", ""},
      {{{"filename", "x.iso"}}, 400, "url", ""},
      {{{"url", 7}, {"filename", "x.iso"}}, 400, "url", ""},
      {{{"catalog_id", "nope"}}, 404, "catalog_id", "There's no catalogue entry nope."},
      {{{"catalog_id", "guide"}}, 409, "", "That one is a guide, not a download."},
  };
  // `field` names the input at fault. The guide's refusal concerns no single input, and value()
  // reads an absent field as an empty string.
  for (const auto& r : rows) {
    const json reply = download(r.body, r.status);
    EXPECT_EQ(reply.value("field", ""), r.field) << r.body.dump();
    if (!r.error.empty()) {
      EXPECT_EQ(reply.value("error", ""), r.error) << r.body.dump();
    }
  }
  EXPECT_TRUE(engine->get("api/jobs").json().empty());
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(images_dir(root))) files.push_back(f.path().filename());
  // Exactly one entry: neither a .partial file nor a .meta.json was created along the way.
  EXPECT_EQ(files, std::vector<std::string>{"taken.iso"});
  EXPECT_FALSE(fs::exists(root.data_home() / "corrivan" / "escape.iso"));
  EXPECT_EQ(image("taken.iso"), "already here");

  // The longest name that still leaves room for ".partial" is fine.
  const std::string longest(247, 'n');
  const json done = wait_job_end(*engine, download({{"url", url}, {"filename", longest}})["id"]);
  EXPECT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_EQ(image(longest), "x");
  // Over before any progress report was due: the finished job still has all its bytes.
  EXPECT_EQ(done.value("bytes_done", -1), 1) << done.dump();
  EXPECT_EQ(done.value("progress", -1.0), 1.0) << done.dump();
}

TEST_F(Downloads, TwoRunAtOnceTheRestWaitAndAnEntryHasOneJob) {
  json catalog = json::array();
  for (const char* id : {"a", "b", "c"}) {
    ServedFile file;
    file.body = payload(kSize, 6);
    // Each transfer stops after 1 KiB and so keeps its place among the running ones until the test
    // cancels it.
    file.stall_after = 1024;
    server.serve(std::string("/") + id + ".img", file);
    catalog.push_back(entry(id, std::string("Stalled ") + id, server.url(std::string("/") + id + ".img")));
  }
  start(catalog);
  std::vector<std::string> ids;
  for (const char* id : {"a", "b", "c"}) ids.push_back(download({{"catalog_id", id}})["id"]);
  // Asking again for an entry being downloaded answers its job.
  EXPECT_EQ(download({{"catalog_id", "c"}})["id"], ids[2]);

  // Both places must be taken before c is looked at, or its queued state would prove nothing about
  // the limit.
  wait_job(*engine, ids[1], is_running);
  wait_job(*engine, ids[0], is_running);
  EXPECT_EQ(engine->get("api/jobs/" + ids[2]).json().value("state", ""), "queued");
  // A queued job has no transfer to wind down, so the reply to the cancel already shows the end
  // state; the running ones below have to be waited for.
  const json cancelled = engine->post("api/jobs/" + ids[2] + "/cancel", "{}").json();
  EXPECT_EQ(cancelled.value("state", ""), "cancelled");  // it never started
  for (int i = 0; i < 2; ++i) {
    engine->post("api/jobs/" + ids[i] + "/cancel", "{}");
    EXPECT_EQ(wait_job_end(*engine, ids[i]).value("state", ""), "cancelled");
  }
  // Checked before c is asked for again, since the new job may reach the server.
  EXPECT_TRUE(server.requests_for("/c.img").empty());
  // A cancelled entry can be asked for again: a new job.
  const json again = download({{"catalog_id", "c"}});
  EXPECT_NE(again["id"], ids[2]);
  engine->post("api/jobs/" + again["id"].get<std::string>() + "/cancel", "{}");
  wait_job_end(*engine, again["id"]);
}

TEST_F(Downloads, PatternPicksTheHighestVersionFromTheListing) {
  const std::string body = payload(kSize / 4, 7);
  ServedFile listing;
  // The names are out of order, and compared as text 12.9.0 would beat 12.10.0, since 9 sorts
  // above 1; compared as numbers 12.10.0 wins. The DVD image has the same version but doesn't
  // match the pattern, and neither do ../ and SHA512SUMS.
  listing.body = R"(<html><body><pre>
<a href="../">../</a>
<a href="debian-12.9.0-amd64-netinst.iso">debian-12.9.0-amd64-netinst.iso</a>
<a href="debian-12.10.0-amd64-netinst.iso">debian-12.10.0-amd64-netinst.iso</a>
<a href="debian-12.2.0-amd64-netinst.iso">debian-12.2.0-amd64-netinst.iso</a>
<a href="debian-12.10.0-amd64-DVD-1.iso">debian-12.10.0-amd64-DVD-1.iso</a>
<a href="SHA512SUMS">SHA512SUMS</a>
</pre></body></html>)";
  server.serve("/iso-cd/", listing);
  ServedFile iso;
  iso.body = body;
  server.serve("/iso-cd/debian-12.10.0-amd64-netinst.iso", iso);
  ServedFile sums;
  sums.body = sha("old", cvd::DigestKind::Sha512) + "  debian-12.9.0-amd64-netinst.iso\n" +
              sha(body, cvd::DigestKind::Sha512) + "  debian-12.10.0-amd64-netinst.iso\n";
  server.serve("/iso-cd/SHA512SUMS", sums);
  json e = entry("netinst", "Test netinst", server.url("/iso-cd/"));
  e["kind"] = "iso";
  e["pattern"] = "debian-*-amd64-netinst.iso";
  e["sums_url"] = server.url("/iso-cd/SHA512SUMS");
  start(json::array({e}));

  const json done = wait_job_end(*engine, download({{"catalog_id", "netinst"}})["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(saved("debian-12.10.0-amd64-netinst.iso", body));
  const json listed = engine->get("api/images").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "debian-12.10.0-amd64-netinst.iso");
  EXPECT_EQ(listed[0]["catalog_id"], "netinst");
  EXPECT_EQ(listed[0]["kind"], "iso");
}

TEST_F(Downloads, EngineStopKeepsThePartialAndTheNextEngineResumes) {
  const std::string body = payload(kSize, 8);
  ServedFile stalled;
  stalled.body = body;
  // 512 * 1024 = 524288 bytes arrive before the stall; the size of the partial file and the resume
  // offset below are this number.
  stalled.stall_after = 512 * 1024;
  server.serve("/keep.img", stalled);
  json e = entry("keep", "Kept", server.url("/keep.img"));
  e["sha256"] = sha(body);
  start(json::array({e}));

  const std::string id = download({{"catalog_id", "keep"}})["id"];
  wait_job(*engine, id, [](const json& j) { return j.value("bytes_done", 0) >= 512 * 1024; });
  engine->signal(SIGTERM);
  ASSERT_EQ(engine->wait_exit(30s), 0);
  EXPECT_EQ(fs::file_size(images_dir(root) / "keep.img.partial"), 512u * 1024u);
  // Read once the engine has exited and no longer writes the file. The interrupted job is stored
  // as failed with the message for a stop, not left as running.
  const json stored = json::parse(read_text_file(root.jobs_file()));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value("state", ""), "failed");
  EXPECT_EQ(stored[0].value("message", ""), cvd::kJobStoppedMessage);

  ServedFile good;
  good.body = body;
  server.serve("/keep.img", good);
  // Same root and catalogue, so the new engine finds the partial file and the job list.
  // make_unique starts the new process before the old object is released, but the old process has
  // already exited, so the two don't work on the same folders at once.
  engine = std::make_unique<EngineProcess>(root, [&] {
    EngineOptions o;
    o.env["CORRIVAN_CATALOG"] = (root.path / "catalog.json").string();
    return o;
  }());
  ASSERT_TRUE(engine->wait_ready());
  // The old job is read back from disk with its message; the download goes on in a new job, made
  // by the request below.
  EXPECT_EQ(engine->get("api/jobs/" + id).json().value("message", ""), cvd::kJobStoppedMessage);
  const json done = wait_job_end(*engine, download({{"catalog_id", "keep"}})["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(saved("keep.img", body));  // the checksum covered the bytes from before the stop
  EXPECT_EQ(server.requests_for("/keep.img").back().range, "bytes=524288-");
}

// Adds a second file server that speaks TLS. `ca` is declared first because that server is built
// from it, and the plain `server` of the base stays available for redirects between the two.
class TlsDownloads : public Downloads {
 protected:
  TestCa ca = make_test_ca();
  FileServer tls{ca};
};

TEST_F(TlsDownloads, TheTestCaIsTrustedAndHttpsNeverFallsToHttp) {
  const std::string body = payload(kSize / 2, 9);
  ServedFile file;
  file.body = body;
  tls.serve("/secure.img", file);
  server.serve("/plain.img", file);
  ServedFile downgrade;
  downgrade.redirect = server.url("/plain.img");
  tls.serve("/downgrade.img", downgrade);
  json e = entry("secure", "Secure", tls.url("/secure.img"));
  e["sha256"] = sha(body);
  // The CA has to be on disk before the engine starts, as the environment carries just its path.
  write_file(root.path / "ca.pem", ca.ca_pem);
  EngineOptions options;
  options.env["CORRIVAN_CA_FILE"] = (root.path / "ca.pem").string();
  start(json::array({e}), options);

  const json done = wait_job_end(*engine, download({{"catalog_id", "secure"}})["id"]);
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_TRUE(saved("secure.img", body));

  const json refused =
      wait_job_end(*engine, download({{"url", tls.url("/downgrade.img")}, {"filename", "downgrade.img"}})["id"]);
  EXPECT_EQ(refused.value("state", ""), "failed");
  EXPECT_EQ(refused.value("message", ""),
            "The server redirected the download to an insecure address, which Corrivan doesn't follow.");
  // Not one request reached the plain server, so the redirect was refused before that address was
  // asked for anything.
  EXPECT_TRUE(server.requests_for("/plain.img").empty());
  EXPECT_FALSE(present("downgrade.img"));

  // Plain http may redirect to https.
  ServedFile upgrade;
  upgrade.redirect = tls.url("/secure.img");
  server.serve("/upgrade.img", upgrade);
  const json upgraded =
      wait_job_end(*engine, download({{"url", server.url("/upgrade.img")}, {"filename", "upgraded.img"}})["id"]);
  EXPECT_EQ(upgraded.value("state", ""), "done") << upgraded.dump();
}

TEST_F(TlsDownloads, WithoutTheCaFileTheServerIsNotTrusted) {
  ServedFile file;
  file.body = "secret";
  tls.serve("/secure.img", file);
  // No CORRIVAN_CA_FILE in the options: the server's certificate comes from a CA made for this
  // test, which the engine hasn't been told of, so checking the certificate must fail the job.
  start(json::array());
  const json end = wait_job_end(*engine, download({{"url", tls.url("/secure.img")}, {"filename", "s.img"}})["id"]);
  EXPECT_EQ(end.value("state", ""), "failed");
  EXPECT_EQ(end.value("message", ""), "The server's certificate isn't trusted.");
  EXPECT_FALSE(present("s.img"));
}

}  // namespace
