#include "core/text_tail.hpp"

#include "core/control_chars.hpp"
#include "core/terminal_text.hpp"

#include <glib.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr off_t kWindow = 8 * 1024 * 1024;
constexpr std::size_t kLineMax = 4096;
constexpr std::size_t kReplyMax = 2 * 1024 * 1024;

// Cuts at a character boundary at most `max` bytes in, adding an ellipsis.
void cut(std::string& s) {
  if (s.size() <= kLineMax) return;
  std::size_t n = kLineMax - 3;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  s += "\xE2\x80\xA6";
}

}  // namespace

std::string sanitize_line(std::string_view raw, TailKind kind) {
  std::string text(raw);
  if (kind == TailKind::Serial) {
    text = strip_terminal_sequences(text);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    std::size_t cr = text.rfind('\r');
    if (cr != std::string::npos) text.erase(0, cr + 1);
  }
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out;
  out.reserve(text.size());
  for (const gchar* p = valid; *p;) {
    gunichar c = g_utf8_get_char(p);
    const gchar* next = g_utf8_next_char(p);
    // Bidirectional controls too: a line that reorders itself shows another text.
    bool control = (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || is_bidi_control(c);
    if (!control) out.append(p, next);
    p = next;
  }
  g_free(valid);
  return out;
}

std::vector<std::string> sanitize_lines(std::string_view raw, TailKind kind) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t nl = raw.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < raw.size()) lines.push_back(sanitize_line(raw.substr(start), kind));
      break;
    }
    lines.push_back(sanitize_line(raw.substr(start, nl - start), kind));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> tail_lines(const std::string& path, std::size_t count, TailKind kind) {
  std::vector<std::string> out;
  // O_NONBLOCK: a FIFO in its place must not hold a pool thread; only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  off_t end = st.st_size;
  off_t floor = std::max<off_t>(0, end - kWindow);
  // Read whole blocks backwards until the buffer holds count+1 line breaks.
  std::string buf;
  off_t pos = end;
  std::size_t breaks = 0;
  while (pos > floor && breaks <= count) {
    off_t from = std::max<off_t>(floor, pos - static_cast<off_t>(kBlock));
    std::string block(static_cast<std::size_t>(pos - from), '\0');
    ssize_t got = ::pread(fd, block.data(), block.size(), from);
    if (got <= 0) break;
    block.resize(static_cast<std::size_t>(got));
    breaks += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    buf.insert(0, block);
    pos = from;
  }
  ::close(fd);
  // A partial first line (cut by the window or the read) is dropped when more follow.
  std::string_view view(buf);
  if (pos > 0) {
    std::size_t nl = view.find('\n');
    view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
  }
  // A guest's sequence may span lines: it is taken out of the whole text first.
  std::string filtered;
  if (kind == TailKind::Serial) {
    filtered = strip_terminal_sequences(view);
    view = filtered;
  }
  if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
  std::vector<std::string_view> raw;  // newest first
  while (raw.size() < count && !buf.empty()) {
    std::size_t nl = view.rfind('\n');
    if (nl == std::string_view::npos) {
      if (!view.empty() || pos == 0) raw.push_back(view);
      break;
    }
    raw.push_back(view.substr(nl + 1));
    view = view.substr(0, nl);
  }
  std::size_t total = 0;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    std::string line = sanitize_line(*it, kind);
    cut(line);
    if (total + line.size() > kReplyMax) break;
    total += line.size();
    out.push_back(std::move(line));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace cvd
