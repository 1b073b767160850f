// The download catalogue: the shipped file, its checks, and GET api/catalog.
#include <gtest/gtest.h>

#include "core/embedded_data.hpp"
#include "daemon/images/images_test_support.hpp"
#include "images/catalog.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

// Checks the download catalogue at three levels: the shipped JSON parsed for two host
// architectures, the rules that catalog_problem and parse_catalog apply to made-up entries, and
// the answer of a running engine. The shipped file is read from the source tree, so it can be
// compared with the copy compiled into the program. parse_catalog takes the host's architecture as
// its second argument, and an entry's emulated flag follows from it.
std::string shipped_text() { return read_text_file(fs::path(CORRIVAN_SOURCE_DIR) / "daemon" / "data" / "catalog.json"); }

TEST(Catalog, ShippedEntries) {
  auto parsed = cvd::parse_catalog(shipped_text(), "x86_64");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& items = parsed.value();
  EXPECT_EQ(cvd::catalog_problem(items), "");
  std::map<std::string, const cvd::CatalogItem*> by_id;
  // The pointers reach into `parsed`, which must outlive the map. A repeated id would overwrite
  // its predecessor, so the size below counts distinct ids.
  for (const auto& item : items) by_id[item.entry.id] = &item;
  ASSERT_EQ(by_id.size(), 5u);
  struct Want {
    const char* id;
    const char* kind;
    const char* sums_file;  // "" = none
    bool emulated;
  };
  const Want want[] = {
      {"debian-12-cloud-amd64", "cloud", "SHA512SUMS", false},
      {"debian-12-cloud-arm64", "cloud", "SHA512SUMS", true},
      {"debian-12-netinst-amd64", "iso", "SHA512SUMS", false},
      {"ubuntu-24.04-cloud-amd64", "cloud", "SHA256SUMS", false},
      {"windows-11", "manual", "", false},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(by_id.count(w.id)) << w.id;
    const auto& item = *by_id[w.id];
    EXPECT_EQ(item.entry.kind, w.kind) << w.id;
    EXPECT_EQ(item.entry.emulated, w.emulated) << w.id;
    // A missing sums_url becomes an empty string, which doesn't end in SHA512SUMS or SHA256SUMS,
    // so a row that names a file also demands the address.
    EXPECT_EQ(item.sums_url.value_or("").ends_with(w.sums_file), true) << w.id;
    if (std::string(w.kind) != "manual") {
      EXPECT_TRUE(item.entry.url.value_or("").starts_with("https://")) << w.id;
    }
  }
  // The note comes with emulation: on an x86_64 host the arm64 entry has it and its amd64 twin has
  // none.
  EXPECT_EQ(by_id["debian-12-cloud-arm64"]->entry.support_note, "Runs in emulation here, so it's slow.");
  EXPECT_FALSE(by_id["debian-12-cloud-amd64"]->entry.support_note);
  EXPECT_EQ(by_id["debian-12-netinst-amd64"]->pattern, "debian-*-amd64-netinst.iso");
  const auto& windows = by_id["windows-11"]->entry;
  EXPECT_TRUE(windows.homepage.value_or("").starts_with("https://"));
  EXPECT_NE(windows.notes.value_or("").find("Windows 11 virtual machine"), std::string::npos);
  EXPECT_FALSE(windows.url);

  // On an ARM64 host the other way round.
  auto on_arm = cvd::parse_catalog(shipped_text(), "aarch64");
  ASSERT_TRUE(on_arm.ok());
  for (const auto& item : on_arm.value()) {
    const bool x86 = item.entry.arch == "x86_64";
    EXPECT_EQ(item.entry.emulated, x86) << item.entry.id;
  }
}

TEST(Catalog, CompiledInCopyIsTheShippedFile) {
  auto embedded = cvd::embedded_data("catalog.json");
  ASSERT_TRUE(embedded);
  // Compared byte for byte, so a build that carries another catalogue fails here.
  EXPECT_EQ(std::string(*embedded), shipped_text());
  EXPECT_FALSE(cvd::embedded_data("no-such-file.json"));
}

TEST(Catalog, ProblemsThatBreakTheApplicationsMatching) {
  struct Row {
    const char* why;
    json entries;
    bool fine;
  };
  // In the last row "Debian 12" is contained in "Debian 12 cloud": the labels differ, yet a search
  // for the shorter one would match both. The parser accepts all four rows; it is catalog_problem
  // that objects.
  const Row rows[] = {
      {"distinct", json::array({{{"id", "a"}, {"label", "Alpha"}, {"kind", "iso"}}, {{"id", "b"}, {"label", "Beta"}, {"kind", "iso"}}}), true},
      {"same id", json::array({{{"id", "a"}, {"label", "Alpha"}, {"kind", "iso"}}, {{"id", "a"}, {"label", "Beta"}, {"kind", "iso"}}}), false},
      {"same label", json::array({{{"id", "a"}, {"label", "Alpha"}, {"kind", "iso"}}, {{"id", "b"}, {"label", "Alpha"}, {"kind", "iso"}}}), false},
      {"label inside another", json::array({{{"id", "a"}, {"label", "Debian 12"}, {"kind", "iso"}}, {{"id", "b"}, {"label", "Debian 12 cloud"}, {"kind", "cloud"}}}), false},
  };
  for (const auto& r : rows) {
    auto parsed = cvd::parse_catalog(r.entries.dump(), "x86_64");
    ASSERT_TRUE(parsed.ok()) << r.why;
    EXPECT_EQ(cvd::catalog_problem(parsed.value()).empty(), r.fine) << r.why;
  }
  // What the parser itself refuses: an object in place of the array, a sha256 that isn't a digest,
  // and an entry with no id.
  EXPECT_FALSE(cvd::parse_catalog(R"({"id":"a"})", "x86_64").ok());
  EXPECT_FALSE(cvd::parse_catalog(R"([{"id":"a","label":"A","kind":"iso","sha256":"short"}])", "x86_64").ok());
  EXPECT_FALSE(cvd::parse_catalog(R"([{"label":"A","kind":"iso"}])", "x86_64").ok());
}

TEST(Catalog, ServedWithoutTheEnginesOwnMembers) {
  EngineRoot root;
  // The file says emulated false for a riscv64 entry and the reply must say true: the flag is
  // worked out for this host, not copied. The second entry's arch "any" counts as native, and its
  // own note is kept.
  const json file = json::array({
      {{"id", "one"}, {"label", "One"}, {"kind", "cloud"}, {"arch", "riscv64"}, {"url", "http://127.0.0.1:1/one.img"},
       {"sha256", std::string(64, 'a')}, {"bytes", 10}, {"emulated", false}},
      {{"id", "two"}, {"label", "Two"}, {"kind", "iso"}, {"arch", "any"}, {"url", "http://127.0.0.1:1/d/"},
       {"pattern", "two-*.iso"}, {"sums_url", "http://127.0.0.1:1/d/SUMS"}, {"support_note", "Own note."}},
  });
  write_file(root.path / "catalog.json", file.dump());
  EngineOptions options;
  options.env["CORRIVAN_CATALOG"] = (root.path / "catalog.json").string();
  EngineProcess engine(root, options);
  ASSERT_TRUE(engine.wait_ready());
  const auto reply = engine.get("api/catalog");
  ASSERT_EQ(reply.status, 200u);
  // Compared as a whole, so sha256, pattern or sums_url slipping into the reply would fail the
  // test just as a missing member would.
  const json want = json::array({
      {{"id", "one"}, {"label", "One"}, {"kind", "cloud"}, {"arch", "riscv64"}, {"url", "http://127.0.0.1:1/one.img"},
       {"bytes", 10}, {"emulated", true}, {"support_note", "Runs in emulation here, so it's slow."}},
      {{"id", "two"}, {"label", "Two"}, {"kind", "iso"}, {"arch", "any"}, {"url", "http://127.0.0.1:1/d/"},
       {"emulated", false}, {"support_note", "Own note."}},
  });
  EXPECT_EQ(reply.json(), want);

  // Without CORRIVAN_CATALOG the engine serves its own catalogue, with as many entries as the
  // shipped file.
  EngineRoot plain_root;
  EngineProcess plain(plain_root);
  ASSERT_TRUE(plain.wait_ready());
  EXPECT_EQ(plain.get("api/catalog").json().size(), 5u);
}

}  // namespace
