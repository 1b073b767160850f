// The Images page's rules without widgets: logos, filters, search and order of the
// image list, the count and findings lines, the catalogue's order, chips, notes and
// links, which download job a tile follows and when the tiles need rebuilding, and
// the URL dialog's gate and file-name proposal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pages/images/catalogue_rules.hpp"
#include "pages/images/image_list_rules.hpp"
#include "pages/images/scan_findings.hpp"
#include "pages/images/url_download.hpp"

namespace cv {
namespace {

// Table-driven checks of plain functions that need no window or engine. The builders image, entry
// and job fill in just the fields a rule reads, and each test hands such records to a rule and
// compares the returned text, key, flag or order with a literal. The tests share no state, so they
// can run in any order. Expected lines are compared as whole strings, so a change of wording,
// separator or rounding in a rule has to be made here too.
ImageEntry image(std::string name, std::string kind, std::string path = "", std::int64_t bytes = 0) {
  ImageEntry e;
  // The default path is built from the name, so this has to come before the next line moves the
  // name away.
  e.path = path.empty() ? "/images/" + name : std::move(path);
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.bytes = bytes;
  return e;
}

TEST(ImageLogo, KeyAndFamilyFromTheName) {
  struct Case {
    const char* name;
    const char* kind;
    const char* key;
    const char* family;
  };
  // Outside Windows, the expected key is the lower-cased file name with arm64 or aarch64 cut out:
  // "sequoia-aarch64.img" gives "sequoia-.img". amd64 stays in, as the Debian row shows. The
  // Windows row expects the fixed key "windows" and no family.
  const Case cases[] = {
      {"Win11_ARM64.iso", "iso", "windows", ""},
      {"darwin-arm64.img", "disk", "darwin-.img", ""},  // "darwin" holds "win" but isn't Windows
      {"macOS Sonoma.iso", "iso", "macos sonoma.iso", "macos"},
      {"sequoia-aarch64.img", "disk", "sequoia-.img", "macos"},
      {"debian-12-genericcloud-amd64.qcow2", "cloud", "debian-12-genericcloud-amd64.qcow2", "linux-cloud"},
      {"Fedora-Workstation.iso", "iso", "fedora-workstation.iso", ""},
  };
  for (const Case& c : cases) {
    const ImageLogo logo = image_logo(image(c.name, c.kind));
    EXPECT_EQ(logo.key, c.key) << c.name;
    EXPECT_EQ(logo.family, c.family) << c.name;
  }
}

// The list's positions that pass the filters, in display order, as names.
std::vector<std::string> shown(const std::vector<ImageEntry>& images, const std::string& filter,
                               const std::string& search) {
  // One key per image, in the same order, so a position from image_display_order indexes both keys
  // and images.
  std::vector<ImageSearchKey> keys;
  for (const auto& i : images) keys.push_back(image_search_key(i));
  const std::string query = image_search_query(search);
  std::vector<std::string> out;
  // The order is worked out over the whole list and the filter applied while walking it, so what
  // remains keeps its display order and each i is still a position in images.
  for (std::size_t i : image_display_order(keys))
    if (image_passes(keys[i], filter, query)) out.push_back(images[i].name);
  return out;
}

TEST(ImageList, KindSearchAndOrder) {
  // "A.iso" and "a.iso" fold to the same name, and "A.iso" comes first here to show that a tie
  // keeps the input order. "server.qcow2" has Ubuntu in its path alone, which is how the search on
  // paths is told apart from the search on names.
  const std::vector<ImageEntry> images = {
      image("b.iso", "iso"),
      image("A.iso", "iso"),
      image("a.iso", "iso"),
      image("ubuntu-24.04.iso", "iso"),
      image("server.qcow2", "cloud", "/srv/Ubuntu/server.qcow2"),
      image("drivers.iso", "drivers"),
  };
  struct Case {
    const char* what;
    const char* filter;
    const char* search;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"all, by lower-cased name, equal names in engine order", "all", "",
       {"A.iso", "a.iso", "b.iso", "drivers.iso", "server.qcow2", "ubuntu-24.04.iso"}},
      {"search trimmed and folded matches a name or only a path", "all", "  UBUNTU \t",
       {"server.qcow2", "ubuntu-24.04.iso"}},
      {"kind toggle", "cloud", "", {"server.qcow2"}},
      {"kind and search together", "iso", "ubuntu", {"ubuntu-24.04.iso"}},
      {"a kind none has", "disk", "", {}},
      {"a kind outside the toggles is only under All", "firmware", "drivers", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(images, c.filter, c.search), c.names) << c.what;
}

TEST(ImageList, CountLineCountsEveryImage) {
  // Three halves make 1.5 GiB, and the three images have different kinds, so a total that left out
  // a kind would show up.
  const std::int64_t half_gib = 512ll << 20;
  EXPECT_EQ(image_count_line({image("a", "iso", "", half_gib), image("b", "disk", "", half_gib),
                              image("c", "cloud", "", half_gib)}),
            "3 files \u00B7 1.5 GiB on this computer");
  EXPECT_EQ(image_count_line({image("a", "iso", "", half_gib)}), "1 file \u00B7 512 MiB on this computer");
  // A negative size adds nothing to the total, but its file is still counted: -5 and 1000 give 2
  // files and 1000 bytes, not 995.
  EXPECT_EQ(image_count_line({image("a", "iso", "", -5), image("b", "iso", "", 1000)}),
            "2 files \u00B7 1000 bytes on this computer");
}

TEST(ImageList, ChipsAndTheNewMachineItem) {
  ImageEntry used = image("x.iso", "iso");
  used.in_use_by = std::vector<std::string>{"Alpha", "Beta"};
  used.arch = "aarch64";
  // The order is part of the rule: one chip for each machine using the image, then the
  // architecture, then the kind.
  EXPECT_EQ(image_chips(used), (std::vector<std::string>{"In use by Alpha", "In use by Beta", "ARM64", "ISO"}));
  // x86_64, "any" and an empty architecture add no chip, so the kind stands alone.
  for (const char* arch : {"x86_64", "any", ""}) {
    ImageEntry e = image("y.img", "disk");
    e.arch = arch;
    EXPECT_EQ(image_chips(e), std::vector<std::string>{"Disk"}) << arch;
  }
  for (const char* kind : {"cloud", "disk", "iso"}) EXPECT_TRUE(image_starts_a_machine(kind)) << kind;
  for (const char* kind : {"manual", "drivers", "firmware", "other", ""}) EXPECT_FALSE(image_starts_a_machine(kind)) << kind;
}

TEST(ScanFindings, LineWordsAndRoundedSeconds) {
  struct Case {
    std::size_t found;
    std::size_t folders;
    std::int64_t dirs;
    std::int64_t elapsed_ms;
    const char* line;
  };
  // Seconds are rounded to the nearest and never fall below one: 0 and 300 ms both read 1 s, 1499
  // ms reads 1 s and 1500 ms reads 2 s. From 95000 ms come 95 s, written as 1 min 35 s. Only a
  // count of one takes the singular, so zero reads "0 images in 0 folders".
  const Case cases[] = {
      {1, 1, 12, 300, "Found 1 image in 1 folder \u00B7 looked through 12 folders in 1 s"},
      {0, 0, 3, 0, "Found 0 images in 0 folders \u00B7 looked through 3 folders in 1 s"},
      {5, 2, 40, 1499, "Found 5 images in 2 folders \u00B7 looked through 40 folders in 1 s"},
      {5, 2, 40, 1500, "Found 5 images in 2 folders \u00B7 looked through 40 folders in 2 s"},
      {9, 3, 900, 95000, "Found 9 images in 3 folders \u00B7 looked through 900 folders in 1 min 35 s"},
  };
  for (const Case& c : cases) {
    ScanFindings f;
    f.found = c.found;
    // The line needs only the number of folders, so default-made entries will do.
    f.folders.resize(c.folders);
    f.scanned_dirs = c.dirs;
    f.elapsed_ms = c.elapsed_ms;
    EXPECT_EQ(scan_findings_line(f), c.line) << c.elapsed_ms;
  }
  EXPECT_EQ(scan_folder_caption({"/a", 1, 2048, false}), "1 file \u00B7 2 KiB");
  EXPECT_EQ(scan_folder_caption({"/a", 3, 10, true}), "3 files \u00B7 10 bytes");
  // The engine's message is shown as a sentence, with a capital and a full stop added. An empty
  // message counts as none and gets the general text.
  EXPECT_EQ(scan_failure_text(std::string("disk full")), "Disk full.");
  EXPECT_EQ(scan_failure_text(std::nullopt), "The scan failed.");
  EXPECT_EQ(scan_failure_text(std::string("")), "The scan failed.");
}

TEST(ScanFindings, ReadsOnlyHowManyWereFound) {
  nlohmann::json found = nlohmann::json::array();
  // The reply lists the found files one by one, while ScanFindings::found is just their number, so
  // the entries need nothing but a path.
  for (int i = 0; i < 10000; ++i) found.push_back({{"path", "/x/" + std::to_string(i) + ".iso"}});
  const nlohmann::json result = {{"found", found},
                                 {"folders", {{{"path", "/x"}, {"count", 10000}, {"bytes", 5}, {"known", true}}}},
                                 {"scanned_dirs", 7},
                                 {"elapsed_ms", 1200},
                                 {"stopped_early", true}};
  const auto f = scan_findings_from_result(result);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->found, 10000u);
  ASSERT_EQ(f->folders.size(), 1u);
  EXPECT_EQ(f->folders[0], (ScanFolder{"/x", 10000, 5, true}));
  EXPECT_EQ(f->scanned_dirs, 7);
  EXPECT_TRUE(f->stopped_early);

  EXPECT_EQ(scan_findings_from_result(nlohmann::json::object())->found, 0u);  // every member has a default
  // A member of the wrong type refuses the whole reply rather than falling back to a default.
  // Leaving out a top-level member is fine, but a folder that has only its path is refused, and so
  // is a reply that is an array instead of an object.
  for (const char* bad : {R"({"found": 3})", R"({"folders": [{"path": "/x"}]})", R"({"scanned_dirs": "many"})", "[]"})
    EXPECT_FALSE(scan_findings_from_result(nlohmann::json::parse(bad)).has_value()) << bad;
}

// Without an arch the entry states no architecture at all, which the order rule treats differently
// from an empty string. The id is copied, not moved, because the label is built from it on the
// next lines.
CatalogEntry entry(std::string id, std::optional<std::string> arch = std::nullopt) {
  CatalogEntry e;
  e.id = id;
  e.label = "Label " + id;
  e.kind = "cloud";
  e.arch = std::move(arch);
  return e;
}

TEST(Catalogue, ThisComputerFirstThenAnyThenTheRest) {
  const std::vector<CatalogEntry> entries = {entry("A", "aarch64"), entry("B"), entry("C", "any"), entry("D", "x86_64"),
                                             entry("E", "")};
  std::vector<std::string> ids;
  for (std::size_t i : catalogue_display_order(entries, "x86_64")) ids.push_back(entries[i].id);
  // For x86_64, B (no architecture) ranks with D, the exact match, then comes C ("any"), then A
  // and E. E's empty string is an architecture that doesn't match, not a missing one. Within a
  // rank the catalogue's own order holds, so B stays before D.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "D", "C", "A", "E"}));
  ids.clear();
  for (std::size_t i : catalogue_display_order(entries, "aarch64")) ids.push_back(entries[i].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST(Catalogue, ArchitectureAndSizeChips) {
  struct ArchCase {
    std::optional<std::string> arch;
    bool emulated;
    std::optional<std::string> chip;
  };
  // Without emulation, x86_64 or no architecture gives no chip, but ARM64 is still named. With
  // emulation there is always a chip: a missing architecture or "any" leaves the bare word
  // "Emulated", and a name without a friendlier form, such as riscv64, is shown as it is.
  const ArchCase arch_cases[] = {
      {"x86_64", true, "x86-64, emulated"}, {"aarch64", true, "ARM64, emulated"},
      {"riscv64", true, "riscv64, emulated"}, {std::nullopt, true, "Emulated"},
      {"any", true, "Emulated"},             {"aarch64", false, "ARM64"},
      {"x86_64", false, std::nullopt},       {std::nullopt, false, std::nullopt},
  };
  for (const ArchCase& c : arch_cases) {
    CatalogEntry e = entry("x", c.arch);
    e.emulated = c.emulated;
    EXPECT_EQ(catalogue_arch_chip(e), c.chip) << c.arch.value_or("(none)") << " emulated " << c.emulated;
  }

  struct SizeCase {
    std::optional<std::int64_t> bytes, approx;
    std::optional<std::string> chip;
  };
  // The exact size is used whenever it is present, and the estimate only when it is absent. The ll
  // suffix matters for 3ll << 30, which is 3221225472 and too large for a 32-bit int.
  const SizeCase size_cases[] = {
      {std::nullopt, 3ll << 30, "3 GiB"},
      {0, 3ll << 30, std::nullopt},  // a present size of nothing wins over the estimate
      {1536ll << 20, 3ll << 30, "1.5 GiB"},
      {std::nullopt, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
  };
  for (const SizeCase& c : size_cases) {
    CatalogEntry e = entry("x");
    e.bytes = c.bytes;
    e.approx_bytes = c.approx;
    EXPECT_EQ(catalogue_size_chip(e), c.chip);
  }

  CatalogEntry full = entry("x", "aarch64");
  full.emulated = true;
  full.approx_bytes = 1 << 20;
  full.support_note = "Runs in emulation here, so it's slow.";
  EXPECT_EQ(catalogue_chips(full),
            (std::vector<std::string>{"Cloud", "ARM64, emulated", "1 MiB", "Runs in emulation here, so it's slow."}));
}

TEST(Catalogue, GuideNoteAndLinkHost) {
  // The note is the first sentence only, with links reduced to their text, bold and code marks
  // removed and line breaks turned into spaces. A bracket that never becomes a link stays as
  // written, and text that is only white space gives no note.
  const std::pair<const char*, std::optional<std::string>> notes[] = {
      {"Download it from the [vendor's page](https://example.org/get) first.\nThen attach it.",
       "Download it from the vendor's page first."},
      {"  **Bold** and `code` only  ", "Bold and code only"},
      {"A [bracket without a link. Second.", "A [bracket without a link."},
      {"Two [links](a) and [more](b)", "Two links and more"},
      {"line one\nline two", "line one line two"},
      {" \n\t ", std::nullopt},
  };
  for (const auto& [text, note] : notes) EXPECT_EQ(guide_note(text), note) << text;

  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"https://www.debian.org/distrib/netinst", "debian.org"},
      {"https://cloud-images.ubuntu.com/", "cloud-images.ubuntu.com"},
      {"http://www.www.example.org", "example.org"},
      {"https://example.org://odd", "example.org"},
      {"example.org/page", std::nullopt},
  };
  for (const auto& [homepage, host] : hosts) EXPECT_EQ(link_host(homepage), host) << homepage;
  EXPECT_EQ(catalogue_logo_family(std::string("linux")), "linux-cloud");
  EXPECT_EQ(catalogue_logo_family(std::string("windows")), "windows");
  EXPECT_EQ(catalogue_logo_family(std::string("other")), "");
}

Job job(std::string id, std::string state, std::string title = "", std::string kind = "download") {
  Job j;
  j.id = std::move(id);
  j.kind = std::move(kind);
  j.title = std::move(title);
  j.state = std::move(state);
  return j;
}

TEST(CatalogueDownloads, WhichJobATileFollows) {
  const CatalogEntry e = [] {
    CatalogEntry x = entry("deb");
    x.label = "Debian 12";
    return x;
  }();
  // "old" sorts before "url" in the map and its title holds the label too, so a search that
  // ignored the state would return the failed job first. "scan" is running and holds the label as
  // well, which leaves its kind as the only reason to pass it over.
  std::map<std::string, Job> all = {
      {"old", job("old", "failed", "Downloading Debian 12")},
      {"url", job("url", "running", "Downloading Debian 12 copy")},
      {"scan", job("scan", "running", "Debian 12 scan", "scan")},
  };
  const std::map<std::string, std::string> none;
  // Unmapped: an active download whose title holds the label, never a finished one or another kind.
  DownloadJobs jobs = download_jobs_of(all, none);
  EXPECT_EQ(jobs.count("scan"), 0u);
  ASSERT_NE(find_download_job(e, none, jobs), nullptr);
  EXPECT_EQ(find_download_job(e, none, jobs)->id, "url");

  // The job this page started wins whatever its state.
  const std::map<std::string, std::string> mapped = {{"deb", "old"}};
  jobs = download_jobs_of(all, mapped);
  EXPECT_EQ(find_download_job(e, mapped, jobs)->id, "old");
  // A mapped job the map no longer has falls back to the title.
  const std::map<std::string, std::string> gone = {{"deb", "cleared"}};
  // The job set is a temporary that lives until the end of this statement, so the returned pointer
  // is read right here and not kept.
  EXPECT_EQ(find_download_job(e, gone, download_jobs_of(all, gone))->id, "url");

  all.erase("url");
  EXPECT_EQ(find_download_job(e, none, download_jobs_of(all, none)), nullptr);
  CatalogEntry other = e;
  other.label = "debian 12";  // case matters
  all["url"] = job("url", "queued", "Downloading Debian 12");
  EXPECT_EQ(find_download_job(other, none, download_jobs_of(all, none)), nullptr);
}

TEST(CatalogueDownloads, StateKeyMovesOnlyWithStateProgressAndBytes) {
  Job base = job("j", "running");
  base.progress = 0.25;
  base.bytes_done = 1000;
  base.bytes_total = 4000;
  base.rate_bps = 100;
  const std::string key = download_state_key(&base);
  EXPECT_NE(key, download_state_key(nullptr));

  struct Change {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*apply)(Job&);
    bool moves;
  };
  // The 1e-12 step means the key has to carry progress at close to full precision: six decimals
  // would print 0.250000 both times and miss the change. A value that goes away has to move the
  // key as well.
  const Change changes[] = {
      {"rate", [](Job& j) { j.rate_bps = 5000; }, false},
      {"total", [](Job& j) { j.bytes_total = 9000; }, false},
      {"message", [](Job& j) { j.message = "Checking"; }, false},
      {"title", [](Job& j) { j.title = "Downloading it"; }, false},
      {"state", [](Job& j) { j.state = "failed"; }, true},
      {"bytes done", [](Job& j) { j.bytes_done = 1001; }, true},
      {"bytes done gone", [](Job& j) { j.bytes_done.reset(); }, true},
      {"tiny progress step", [](Job& j) { j.progress = 0.25 + 1e-12; }, true},
      {"progress gone", [](Job& j) { j.progress.reset(); }, true},
  };
  for (const Change& c : changes) {
    // Each change starts from a fresh copy of base, so a row tests one field alone.
    Job changed = base;
    c.apply(changed);
    EXPECT_EQ(download_state_key(&changed) != key, c.moves) << c.what;
  }
  // Keys are joined per entry: the join keeps them apart.
  Job a = job("a", "running1"), b = job("b", "running");
  EXPECT_NE(download_state_key(&a) + download_state_key(nullptr), download_state_key(&b) + download_state_key(nullptr));
}

// What a tile holds moves with the download's presence and state only; its
// figures are updated in place.
TEST(CatalogueDownloads, ShapeKeyMovesOnlyWithWhatTheTileHolds) {
  Job running = job("j", "running");
  running.progress = 0.25;
  running.bytes_done = 1000;
  Job later = running;
  later.progress = 0.5;
  later.bytes_done = 2000;
  later.rate_bps = 100;
  EXPECT_EQ(download_shape_key(&running), download_shape_key(&later));
  const Job queued = job("q", "queued");
  EXPECT_EQ(download_shape_key(&running), download_shape_key(&queued)) << "both show a bar and Cancel";
  for (const char* state : {"failed", "done", "cancelled"}) {
    // The figures are carried over from the running job, so the state is the only difference.
    Job ended = running;
    ended.state = state;
    EXPECT_NE(download_shape_key(&ended), download_shape_key(&running)) << state;
  }
  EXPECT_NE(download_shape_key(&running), download_shape_key(nullptr));
  Job failed = job("f", "failed"), done = job("d", "done");
  EXPECT_NE(download_shape_key(&failed), download_shape_key(&done));
}

TEST(CatalogueDownloads, ProgressAndFailureLines) {
  CatalogEntry e = entry("x");
  e.approx_bytes = 4 << 20;
  Job j = job("j", "running");
  j.bytes_done = 1 << 20;
  EXPECT_EQ(download_progress_text(j, e), "1 MiB of 4 MiB");  // the entry's size stands in for the total
  j.bytes_total = 2 << 20;
  j.rate_bps = 512 << 10;
  // 1 MiB is left at 512 KiB/s, which makes 2 s. Speed and time left appear only now that a rate
  // is set, and the job's own total replaces the entry's 4 MiB.
  EXPECT_EQ(download_progress_text(j, e), "1 MiB of 2 MiB \u00B7 512 KiB/s \u00B7 2 s left");
  j.state = "queued";
  // The bytes and the rate are still set from before, but a queued job shows none of them.
  EXPECT_EQ(download_progress_text(j, e), "Waiting to start");

  Job failed = job("f", "failed");
  EXPECT_EQ(download_failure_text(failed), "The download failed.");
  failed.message = "checksum mismatch";
  EXPECT_EQ(download_failure_text(failed), "Checksum mismatch.");
}

TEST(UrlDownload, GateAndFileNameProposal) {
  struct Gate {
    const char* url;
    const char* name;
    bool accepted;
  };
  const Gate gates[] = {
      {"ftp://example.org/a.iso", "a.iso", false}, {"HTTP://example.org/a.iso", "a.iso", false},
      {"http://ab", "a.iso", false},               {"http://abc", "a.iso", true},
      {"https://a", "a.iso", false},  {"https://ab", "a.iso", true},               {"  https://example.org/x  ", " x ", true},
      {"https://example.org/a.iso", "  ", false},
  };
  for (const Gate& g : gates) EXPECT_EQ(url_download_accepted(g.url, g.name), g.accepted) << g.url;

  // The proposal is the last part of the path, once the query and fragment are cut off and a
  // closing slash is skipped. An address without a scheme, or with no path beyond the slash,
  // proposes nothing, so the host never becomes a file name.
  const std::pair<const char*, const char*> proposals[] = {
      {"https://example.org/images/disk.qcow2?token=abc#part", "disk.qcow2"},
      {"https://example.org/releases/24.04/", "24.04"},
      {"  https://example.org/a.iso  ", "a.iso"},
      {"example.org/disk.qcow2", ""},
      {"https://example.org/?list", ""},
      {"http://127.0.0.1/a/..", ".."},
  };
  for (const auto& [url, name] : proposals) EXPECT_EQ(proposed_file_name(url), name) << url;
}

}  // namespace
}  // namespace cv
