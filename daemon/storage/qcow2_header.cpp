/*
 * Reads qcow2 files directly for their virtual size, snapshots and backing file, and adds up the
 * disk space of a chain of images. header_layout is the gate: the other readers use a header's
 * fields only after it has accepted the header. parse_qcow2 works on bytes in memory, while
 * read_qcow2 fetches them and may parse a second time with a larger table. Lengths found in a file
 * are checked against a limit or the bytes at hand before they are used.
 */
#include "storage/qcow2_header.hpp"

#include "core/outside_file.hpp"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

namespace {

// Enough to reach the end of the last field read here, the 8-byte snapshot table offset at byte
// 64.
constexpr std::size_t kHeaderBytes = 72;
constexpr std::uint32_t kMaxSnapshots = 65536;          // QEMU's own limit
constexpr std::uint64_t kMaxTableBytes = 64u << 20;     // as QEMU caps it

// Reads big-endian: bytes 01 02 give 258. The caller must make sure that `at + n` lies within `b`,
// as indexing isn't checked. The cast keeps bytes from 0x80 up from being sign-extended.
std::uint64_t be(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// How many snapshots the header announces and where in the file their table starts.
struct Layout {
  std::uint32_t count = 0;
  std::uint64_t offset = 0;
};

cv::Result<Layout, std::string> header_layout(std::string_view h) {
  // The length is tested first because the reads below go up to byte 71.
  if (h.size() < kHeaderBytes || h.substr(0, 4) != std::string_view("QFI\xfb", 4))
    return cv::make_error(std::string("it isn't a qcow2 image"));
  std::uint64_t version = be(h, 4, 4);
  if (version < 2 || version > 3) return cv::make_error(std::string("its qcow2 version isn't known"));
  Layout l;
  l.count = static_cast<std::uint32_t>(be(h, 60, 4));
  l.offset = be(h, 64, 8);
  if (l.count > kMaxSnapshots) return cv::make_error(std::string("its snapshot table is damaged"));
  return l;
}

}  // namespace

cv::Result<Qcow2Summary, std::string> parse_qcow2(std::string_view h, std::string_view t) {
  auto layout = header_layout(h);
  if (!layout.ok()) return cv::make_error(layout.error());
  Qcow2Summary out;
  out.virtual_size = static_cast<std::int64_t>(be(h, 24, 8));
  std::size_t at = 0;
  // Entries vary in length, so each one's start is known only after the one before it has been
  // measured.
  for (std::uint32_t i = 0; i < layout.value().count; ++i) {
    // l1 offset 8, l1 size 4, id size 2, name size 2, date s 4, ns 4, vm clock 8, vm state 4, extra 4
    if (t.size() < at + 40) return cv::make_error(std::string("its snapshot table is cut short"));
    std::size_t id_size = be(t, at + 12, 2), name_size = be(t, at + 14, 2);
    std::int64_t date = static_cast<std::int64_t>(be(t, at + 16, 4));
    std::int64_t vm_state = static_cast<std::int64_t>(be(t, at + 32, 4));
    std::size_t extra = be(t, at + 36, 4);
    // The fixed 40 bytes were checked above; this covers the variable part before anything in it
    // is read.
    if (extra > 1024 || t.size() < at + 40 + extra + id_size + name_size)
      return cv::make_error(std::string("its snapshot table is cut short"));
    if (extra >= 8) vm_state = static_cast<std::int64_t>(be(t, at + 40, 8));  // the 64-bit size, when there
    std::string name(t.substr(at + 40 + extra + id_size, name_size));
    out.snapshots.push_back({name, vm_state, date});
    at += 40 + extra + id_size + name_size;
    // Entries start on multiples of 8: with 16 extra bytes, a 1-byte id and a 5-byte name, the
    // first one ends at 62 and the next starts at 64.
    at = (at + 7) & ~std::size_t{7};
  }
  return out;
}

cv::Result<Qcow2Summary, std::string> read_qcow2(const std::string& path) {
  auto file = OutsideFile::open(path, LastLink::Follow, FileKinds::RegularOrBlockDevice);
  if (!file.ok()) return cv::make_error("can't open " + path + ": " + file.error());
  const int fd = file.value().fd();
  std::string header(kHeaderBytes, '\0');
  // A short or failed read leaves fewer than 72 bytes, which header_layout refuses.
  ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  auto layout = header_layout(header);
  std::string table;
  if (layout.ok() && layout.value().count > 0) {
    // Entries are at most 40 + 1024 + 2 × 65535 bytes; read what the count allows.
    std::uint64_t want = std::min<std::uint64_t>(kMaxTableBytes, std::uint64_t{layout.value().count} * 1200);
    // Three snapshots ask for 3600 bytes; 60000 would ask for 72000000 and are held to the 64 MiB
    // cap. The buffer is then cut to what the file really had.
    table.resize(want);
    ssize_t n = ::pread(fd, table.data(), table.size(), static_cast<off_t>(layout.value().offset));
    table.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Also run when the layout was refused, so that the caller gets that error from here.
  auto parsed = parse_qcow2(header, table);
  // Tables with long names may need more than the first guess: read it all.
  if (!parsed.ok() && layout.ok() && table.size() < kMaxTableBytes) {
    table.assign(kMaxTableBytes, '\0');
    ssize_t n = ::pread(fd, table.data(), table.size(), static_cast<off_t>(layout.value().offset));
    table.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    parsed = parse_qcow2(header, table);
  }
  return parsed;
}

// Nothing is returned for a file that can't be opened, isn't a known qcow2 image or has no backing
// file; callers can't tell these apart.
std::optional<std::string> qcow2_backing_file(const std::string& path) {
  auto file = OutsideFile::open(path, LastLink::Refuse);
  if (!file.ok()) return std::nullopt;
  const int fd = file.value().fd();
  std::string header(kHeaderBytes, '\0');
  ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  std::optional<std::string> name;
  if (got == static_cast<ssize_t>(kHeaderBytes) && header_layout(header).ok()) {
    const std::uint64_t offset = be(header, 8, 8);
    const std::uint64_t size = be(header, 16, 4);
    // A zero offset or size means no backing file. The upper limit also bounds the buffer
    // allocated next.
    if (offset > 0 && size > 0 && size <= 1023) {
      std::string text(size, '\0');
      if (::pread(fd, text.data(), text.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(size)) name = text;
    }
  }
  return name;
}

// A layer that can't be resolved ends the walk with the total so far, which is 0 if `path` itself
// can't be.
std::int64_t image_chain_bytes(const std::string& path) {
  constexpr int kMaxDepth = 16;  // QEMU itself refuses deeper chains than this is ever likely to see
  std::int64_t total = 0;
  std::set<std::string> seen;
  std::string at = path;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    char resolved[PATH_MAX];
    // Comparing resolved paths catches an image that leads back to itself, even through a link
    // under another name.
    if (!::realpath(at.c_str(), resolved) || !seen.insert(resolved).second) break;
    const std::string real = resolved;
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    // st_blocks counts 512-byte units actually allocated, so the holes of a sparse image add
    // nothing.
    total += static_cast<std::int64_t>(st.st_blocks) * 512;
    const std::optional<std::string> backing = qcow2_backing_file(real);
    if (!backing || backing->empty()) break;
    // A relative name is taken from the folder of the image that holds it: /a/b/top.qcow2 with
    // "base.qcow2" leads to /a/b/base.qcow2.
    at = backing->front() == '/' ? *backing : real.substr(0, real.rfind('/') + 1) + *backing;
  }
  return total;
}

}  // namespace cvd
