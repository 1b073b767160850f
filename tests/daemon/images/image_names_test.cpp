// What the image library reads from names, listings and SUMS files, without a process.
#include <gtest/gtest.h>

#include "images/checksums.hpp"
#include "images/file_names.hpp"
#include "images/image_kinds.hpp"
#include "images/release_listing.hpp"

namespace {
using namespace cvd;

TEST(ImageNames, KindAndArchFromTheName) {
  struct Row {
    const char* name;
    const char* kind;  // "" = not an image
    const char* arch;  // "" = none named
  };
  // Case doesn't matter, and the ending alone doesn't settle the kind: virtio-win turns an .iso
  // into drivers, and genericcloud or cloudimg turns a disk into cloud. The spellings amd64, x64
  // and x86_64 all give x86_64, and arm64 gives aarch64. A bare "iso" without a dot has no kind.
  const Row rows[] = {
      {"debian-12.iso", "iso", ""},
      {"UBUNTU.ISO", "iso", ""},
      {"virtio-win-0.1.240.iso", "drivers", ""},
      {"VirtIO-Win.iso", "drivers", ""},
      {"debian-12-genericcloud-amd64.qcow2", "cloud", "x86_64"},
      {"ubuntu-24.04-server-cloudimg-arm64.img", "cloud", "aarch64"},
      {"Fedora-Cloud-Base.x86_64.raw", "cloud", "x86_64"},
      {"win11-x64.vhdx", "disk", "x86_64"},
      {"old.vhd", "disk", ""},
      {"appliance.vmdk", "disk", ""},
      {"box.vdi", "disk", ""},
      {"OVMF_CODE.fd", "firmware", ""},
      {"alpine-aarch64.qcow2", "disk", "aarch64"},
      {"notes.txt", "", ""},
      {"disk.qcow2.partial", "", ""},
      {"iso", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(image_kind_from_name(r.name).value_or(""), r.kind) << r.name;
    EXPECT_EQ(image_arch_from_name(r.name).value_or(""), r.arch) << r.name;
  }
}

TEST(ImageNames, DownloadNamesAreOnePlainComponent) {
  struct Row {
    // A std::string instead of a char pointer, because one row holds a NUL in the middle, where a
    // C string would end.
    std::string name;
    bool ok;
  };
  // The limit counts bytes and leaves room for the eight of ".partial": 247 + 8 = 255 fits, 248 +
  // 8 = 256 doesn't. Only the ending is reserved, so p.partial.img passes.
  const Row rows[] = {
      {"debian.iso", true},
      {"a", true},
      {"with space.qcow2", true},
      {"caf\xC3\xA9.iso", true},
      {std::string(247, 'x'), true},
      {std::string(248, 'x'), false},  // "<name>.partial" would pass 255 bytes
      {"", false},
      {".", false},
      {"..", false},
      {".hidden.iso", false},
      {"a/b.iso", false},
      {"a\\b.iso", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"p.img.partial", false},  // another download's partial file
      {"p.partial.img", true},
  };
  for (const auto& r : rows) EXPECT_EQ(valid_download_name(r.name), r.ok) << r.name.size() << " " << r.name;
}

TEST(ImageNames, FileNameOfAUrl) {
  struct Row {
    const char* url;
    const char* name;  // "" = none
  };
  // The name is the last path segment, with query and fragment cut off. Decoding comes after the
  // split: a%2Fb.iso gives a/b.iso, where decoding first would leave just b.iso. A broken escape
  // such as %zz gives no name rather than the raw text.
  const Row rows[] = {
      {"https://example.org/images/disk.qcow2", "disk.qcow2"},
      {"https://example.org/images/disk.qcow2?sig=abc#top", "disk.qcow2"},
      {"http://example.org/a%20b.iso", "a b.iso"},
      {"http://example.org/a%2Fb.iso", "a/b.iso"},  // decoded; the name rule refuses it
      {"http://example.org/", ""},
      {"http://example.org", ""},
      {"http://example.org/dir/", ""},
      {"http://example.org/bad%zz", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(url_file_name(r.url).value_or(""), r.name) << r.url;
}

TEST(ImageNames, HttpAddresses) {
  EXPECT_TRUE(is_http_url("http://127.0.0.1:8080/a.iso"));
  EXPECT_TRUE(is_http_url("https://example.org/a.iso"));
  EXPECT_FALSE(is_http_url("ftp://example.org/a.iso"));
  // The scheme is compared as written, so capitals are refused.
  EXPECT_FALSE(is_http_url("HTTP://example.org/a.iso"));
  EXPECT_FALSE(is_http_url("file:///etc/passwd"));
  // The host can't be empty. In the lines below, a raw space or line break in the path refuses the
  // address too.
  EXPECT_FALSE(is_http_url("http:///a.iso"));
  EXPECT_FALSE(is_http_url("http://example.org/a b.iso"));
  EXPECT_FALSE(is_http_url("http://example.org/a\r\nHost: x"));
}

TEST(ImageNames, NaturalVersionOrder) {
  struct Row {
    const char* low;
    const char* high;
  };
  // Runs of digits compare as numbers: for 12.9 against 12.10 that is 9 < 10, where plain text
  // order would put '1' before '9'. When one name is the start of the other, the shorter is lower.
  const Row rows[] = {
      {"debian-12.9.0-amd64-netinst.iso", "debian-12.10.0-amd64-netinst.iso"},
      {"debian-12.2.0-amd64-netinst.iso", "debian-12.9.0-amd64-netinst.iso"},
      {"v1.2", "v1.2.1"},
      {"a-9", "a-10"},
      {"a-009", "a-10"},  // leading zeros don't make a number larger
      {"release-1", "release-1a"},
      {"abc", "abd"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(version_less(r.low, r.high)) << r.low << " < " << r.high;
    // Both directions are asked, since a comparison that said true to everything would pass the
    // first check.
    EXPECT_FALSE(version_less(r.high, r.low)) << r.high << " !< " << r.low;
  }
  // Equal names aren't less than each other, which the standard library's sorting and maximum
  // searches require of a comparison.
  EXPECT_FALSE(version_less("x-1.0", "x-1.0"));
}

TEST(ImageNames, LinksOfAFolderListing) {
  const std::string html = R"(<html><body>
    <a href="?C=N;O=D">Name</a> <a href="#top">top</a>
    <a href="debian-12.9.0-amd64-netinst.iso">debian-12.9.0-amd64-netinst.iso</a>
    <A HREF='debian-12.10.0-amd64-netinst.iso'>x</A>
    <a class="f" href = debian-edu-12.10.0-amd64-netinst.iso>edu</a>
    <a href="sub/dir%20x/">sub</a>
    <a href="/abs/debian-12.1.0-amd64-netinst.iso?x=1&amp;y=2">abs</a>
    <a name="no-href">n</a>
  </body></html>)";
  // Page order is kept. Links that are only a query or a fragment fall out, and an anchor without
  // href adds nothing. The entity for & is decoded, but %20 stays, because these are still
  // addresses and not file names.
  const std::vector<std::string> want = {
      "debian-12.9.0-amd64-netinst.iso",       "debian-12.10.0-amd64-netinst.iso",
      "debian-edu-12.10.0-amd64-netinst.iso",  "sub/dir%20x/",
      "/abs/debian-12.1.0-amd64-netinst.iso?x=1&y=2",
  };
  EXPECT_EQ(listing_links(html), want);
}

TEST(ImageNames, PatternPicksTheHighestVersion) {
  const std::string base = "https://mirror.example/debian-cd/current/amd64/iso-cd/";
  const std::vector<std::string> links = {
      "debian-12.9.0-amd64-netinst.iso",    "debian-12.10.0-amd64-netinst.iso",
      "debian-12.2.0-amd64-netinst.iso",    "debian-12.10.0-amd64-DVD-1.iso",
      "SHA512SUMS",                         "../",
      ".debian-99-amd64-netinst.iso",  // hidden: never a download name
  };
  // The pattern must cover the whole name, so the DVD image of the same version is out. Of 12.2.0,
  // 12.9.0 and 12.10.0 the last wins by number, although as text it would sort lowest.
  auto match = pick_listing_match(base, links, "debian-*-amd64-netinst.iso");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->file_name, "debian-12.10.0-amd64-netinst.iso");
  EXPECT_EQ(match->url, base + "debian-12.10.0-amd64-netinst.iso");
  EXPECT_FALSE(pick_listing_match(base, links, "ubuntu-*.iso"));
}

TEST(ImageNames, LinksResolveAgainstTheListing) {
  struct Row {
    const char* base;
    const char* link;
    const char* url;
  };
  // A plain link replaces what follows the last slash of the base, so index.html goes and a/b/
  // stays. One leading slash keeps scheme and host, two keep only the scheme, and a full address
  // ignores the base.
  const Row rows[] = {
      {"https://h.example/a/b/", "x.iso", "https://h.example/a/b/x.iso"},
      {"https://h.example/a/b/", "./x.iso", "https://h.example/a/b/x.iso"},
      {"https://h.example/a/b/index.html", "x.iso", "https://h.example/a/b/x.iso"},
      {"https://h.example/a/b/", "/c/x.iso", "https://h.example/c/x.iso"},
      {"https://h.example/a/b/", "//other.example/x.iso", "https://other.example/x.iso"},
      {"https://h.example/a/", "http://other.example/x.iso", "http://other.example/x.iso"},
      {"https://h.example", "x.iso", "https://h.example/x.iso"},
  };
  for (const auto& r : rows) EXPECT_EQ(resolve_link(r.base, r.link), r.url) << r.base << " + " << r.link;
}

TEST(ImageNames, ChecksumLinesOfSumsFiles) {
  const std::string sha256(64, 'a');
  const std::string sha512 = std::string(127, 'b') + "C";
  // The lines differ in form: two spaces, a star before the name, a CR LF ending, a leading ./, a
  // first field that isn't hex, and a digest of 40 digits.
  const std::string sums = sha256 + "  other.img\n" +
                           sha256 + " *ubuntu-24.04-server-cloudimg-amd64.img\r\n" +
                           sha512 + "  ./debian-12-genericcloud-amd64.qcow2\n" +
                           "nothex  broken.iso\n" +
                           std::string(40, 'c') + "  sha1-only.iso\n";
  struct Row {
    const char* file;
    std::optional<DigestKind> kind;
    std::string hex;
  };
  // The number of hex digits decides the kind: 64 is SHA-256, 128 is SHA-512, and 40 is neither,
  // so that line yields nothing. The capital C of the input comes back in lower case.
  const Row rows[] = {
      {"ubuntu-24.04-server-cloudimg-amd64.img", DigestKind::Sha256, sha256},
      {"debian-12-genericcloud-amd64.qcow2", DigestKind::Sha512, std::string(127, 'b') + "c"},
      {"other.img", DigestKind::Sha256, sha256},
      {"broken.iso", std::nullopt, ""},
      {"sha1-only.iso", std::nullopt, ""},
      {"missing.iso", std::nullopt, ""},
      {"img", std::nullopt, ""},  // a name is matched whole, not as a suffix
  };
  for (const auto& r : rows) {
    auto d = digest_from_sums(sums, r.file);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(d.has_value(), r.kind.has_value()) << r.file;
    if (!d) continue;
    EXPECT_EQ(d->kind, *r.kind) << r.file;
    EXPECT_EQ(d->hex, r.hex) << r.file;
  }
}

TEST(ImageNames, RunningDigestMatchesKnownValues) {
  RunningDigest sha256(DigestKind::Sha256);
  // Fed in two pieces, the data must hash like "abc" in one.
  sha256.update("ab", 2);
  sha256.update("c", 1);
  EXPECT_EQ(sha256.hex_final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  RunningDigest sha512(DigestKind::Sha512);
  sha512.update("abc", 3);
  sha512.reset();  // a restarted download forgets what it had hashed
  // Without the reset the result would be the digest of "abcabc".
  sha512.update("abc", 3);
  EXPECT_EQ(sha512.hex_final(),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

}  // namespace
