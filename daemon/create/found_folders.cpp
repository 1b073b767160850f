#include "create/found_folders.hpp"

#include "core/control_chars.hpp"
#include "core/body_path.hpp"
#include "core/machine_path.hpp"
#include "engine/records/json_members.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "config/argv_setup.hpp"
#include "create/command_import.hpp"
#include "create/import_review.hpp"
#include "format/sizes.hpp"
#include "settings/settings_store.hpp"
#include "config/qemu_argv.hpp"
#include "vm/vm_machine.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <dirent.h>
#include <sys/syscall.h>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvd {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kScriptLimit = 64 * 1024;
constexpr std::size_t kConfigLimit = 4 * 1024 * 1024;

// A regular file's text (links not followed), when it is at most `limit` bytes; `name`
// is looked up in the folder open as `dir_fd`. `key`, when given, gets the file's.
std::optional<std::string> small_file(int dir_fd, const std::string& name, std::size_t limit,
                                      std::optional<FileKey>* key = nullptr) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    if (n >= 0) {
      text.resize(static_cast<std::size_t>(n));
      out = std::move(text);
      if (key) *key = FileKey{st.st_dev, st.st_ino};
    }
  }
  ::close(fd);
  return out;
}

// As the kernel lays out what getdents64 returns.
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

struct Entry {
  std::string name;
  bool dir = false;
  bool file = false;
};

// A folder open for the scan; closed when it goes.
struct OpenFolder {
  explicit OpenFolder(int fd) : fd(fd) {}
  ~OpenFolder() {
    if (fd >= 0) ::close(fd);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd;
};

// The entries of the folder open as `fd`, sorted; links, hidden entries and names that
// aren't UTF-8 left out. Read with getdents64 into `buffer`, one for the whole scan: a
// directory stream per folder would allocate its own buffer each time.
std::vector<Entry> entries_of(int fd, const std::string& dir, std::vector<char>& buffer) {
  std::vector<Entry> out;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const linux_dirent64*>(buffer.data() + at);
      at += e->d_reclen;
      std::string name = e->d_name;
      if (name.empty() || name.front() == '.') continue;
      if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
        log_info("import", "skipping a name in " + dir + " that isn't UTF-8");
        continue;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) out.push_back({std::move(name), true, false});
      else if (type == DT_REG) out.push_back({std::move(name), false, true});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// As file_key, for an entry of the folder open as `dir_fd` (links followed).
std::optional<FileKey> file_key_in(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino};
}

bool inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && (path == folder || path.rfind(folder + "/", 0) == 0);
}

std::string summary_of(const json& config) {
  std::int64_t vcpus = config_vcpus(config);
  std::size_t disks = 0;
  for (const auto& d : cv::json_array_member(config, "disks"))
    if (!cv::json_text_or_empty(d, "file").empty()) ++disks;
  std::string out = std::to_string(vcpus) + (vcpus == 1 ? " vCPU" : " vCPUs");
  out += " \xC2\xB7 " + cv::format_mib(config_memory_mib(config));
  out += " \xC2\xB7 " + (disks == 0 ? std::string("no disks") : std::to_string(disks) + (disks == 1 ? " disk" : " disks"));
  return out;
}

// Whether `name` in the folder open as `dir_fd` is a regular file (links not followed), as
// a listing by entries_of would show it.
bool regular_file_in(int dir_fd, const char* name) {
  struct stat st{};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// This computer's UEFI files, read once by whichever look needs them first.
class HostFirmware {
 public:
  explicit HostFirmware(const FoundScanInput& in) : in_(in) {}
  const std::vector<std::string>& files() {
    std::call_once(once_, [this] {
      if (in_.read_host_firmware) files_ = in_.read_host_firmware();
    });
    return files_;
  }

 private:
  const FoundScanInput& in_;
  std::once_flag once_;
  std::vector<std::string> files_;
};

// What a folder is, from its config.json or else its scripts. `entries` is the folder's
// listing; without one, only its config.json is looked at, and nothing comes back unless
// it reads as a machine's: the scripts are then looked at with the listing and
// `config_tried`.
std::optional<FoundFolder> look_at(int dir_fd, const std::string& folder, const std::string& folder_name,
                                   const std::vector<Entry>* entries, const FoundScanInput& in,
                                   HostFirmware& firmware, bool config_tried = false) {
  auto has = [&](const char* n) {
    if (!entries) return regular_file_in(dir_fd, n);
    return std::any_of(entries->begin(), entries->end(), [&](const Entry& e) { return e.file && e.name == n; });
  };
  FoundFolder f;
  f.path = folder;
  std::string name, reason;
  std::optional<FileKey> config_key;  // of the config.json read, when one was
  // Opened where it is listed: the open refuses what a listing leaves out (links and
  // anything but a regular file), and a folder without one just fails to open it.
  if (!config_tried && (!entries || has("config.json"))) {
    std::optional<FileKey> key;
    auto text = small_file(dir_fd, "config.json", kConfigLimit, &key);
    if (auto config = text ? read_found_config(*text, folder, [&] { return has("nvram.fd"); }) : std::nullopt) {
      name = cv::json_text_or_empty(*config, "name");
      f.config = std::move(*config);
      config_key = key;
    }
  }
  if (f.config.is_null() && !entries) return std::nullopt;
  if (f.config.is_null()) {
    for (const auto& e : *entries) {
      if (!e.file || e.name.size() < 4 || e.name.compare(e.name.size() - 3, 3, ".sh") != 0) continue;
      auto text = small_file(dir_fd, e.name, kScriptLimit);
      if (!text || text->find("qemu-system-") == std::string::npos) continue;
      auto command = qemu_command_in_script(*text);
      if (!command) {
        reason = "Corrivan couldn't find the QEMU command in " + e.name + ".";
        f.config = json::object();
        break;
      }
      auto read = import_command_line({"", *command, folder, in.home});
      if (!read.ok()) {
        reason = read.error().message;
        f.config = json::object();
        break;
      }
      name = read.value().guest_name;
      f.config = std::move(read.value().config);
      f.program = read.value().program;
      break;
    }
  }
  if (f.config.is_null()) return std::nullopt;
  name = cleaned_name(name);
  if (name.empty()) name = cleaned_name(folder_name);
  if (f.config.contains("name")) f.config["name"] = name;

  if (reason.empty() && config_key) {
    // The file as it was read: no second walk of its path.
    auto it = in.in_use.find(*config_key);
    if (it != in.in_use.end()) reason = "Corrivan already has it as " + it->second + ".";
  }
  if (reason.empty()) {
    for (const auto& d : cv::json_array_member(f.config, "disks")) {
      std::string file = cv::json_text_or_empty(d, "file");
      if (file.empty()) continue;
      // A disk beside the config is found in the open folder, without walking its path.
      auto key = file.size() > folder.size() + 1 && file.compare(0, folder.size() + 1, folder + "/") == 0 &&
                         file.find('/', folder.size() + 1) == std::string::npos
                     ? file_key_in(dir_fd, file.substr(folder.size() + 1))
                     : file_key(file);
      if (!key) {
        reason = "Disk " + file + " is missing.";
        break;
      }
      if (auto it = in.in_use.find(*key); it != in.in_use.end()) {
        reason = "Corrivan already has it as " + it->second + ".";
        break;
      }
    }
  }
  f.importable = reason.empty();
  json c = {{"source", "vm-manager"}, {"path", folder}, {"name", name}, {"importable", f.importable}};
  if (!f.config.empty()) c["summary"] = summary_of(f.config);
  if (!f.importable) c["reason"] = reason;
  // What the card shows beyond the summary, before the click.
  if (f.importable)
    add_extras_members(c, import_extras(f.config, folder, firmware.files(), [](const std::string& p) {
                         const std::string r = real_path(p);
                         return r.empty() ? p : r;
                       }), true);
  // Names from scripts may be any bytes: replaced, as the server would. Written here,
  // beside the look at the folder, so the scan's helpers share that work too.
  f.candidate_text = c.dump(-1, ' ', false, json::error_handler_t::replace);
  f.candidate = std::move(c);
  return f;
}

}  // namespace

std::optional<FileKey> file_key(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino};
}

namespace {

// One root's folders walked by the calling thread and any helpers that join it. Each
// folder is looked at on its own, whoever takes it; what was seen first is decided once
// the walk is over, in the order one thread would have met the folders, so the result
// does not depend on who looked at what.
class Walk : public std::enable_shared_from_this<Walk> {
 public:
  struct Node {
    bool late = false;              // the budget was spent before it was looked at
    std::optional<FileKey> key;     // none: it didn't open as a folder
    std::optional<FoundFolder> found;
    std::vector<Node*> children;    // in the folder's (sorted) order
  };

  Walk(const FoundScanInput& in, HostFirmware& firmware, std::optional<FileKey> library_key,
       Clock::time_point deadline)
      : in_(in), firmware_(firmware), library_key_(library_key), deadline_(deadline) {}

  // The root's tree, once every folder below it has been looked at.
  Node& run(const std::string& root) {
    nodes_.emplace_back();
    stack_.push_back({nullptr, root, "", 0, &nodes_.back()});
    pending_ = 1;
    for (int i = 0; i < in_.helpers && in_.spread; ++i) in_.spread([walk = shared_from_this()] { walk->work(); });
    work();
    return nodes_.front();
  }

 private:
  struct Task {
    std::shared_ptr<OpenFolder> parent;  // the open folder holding `name`; none for a root
    std::string folder, name;
    int depth;
    Node* node;
  };

  // Takes folders until none is left to take or being looked at. A helper that comes
  // after the walk ended finds nothing and leaves.
  void work() {
    std::vector<char> buffer(64 * 1024);
    std::unique_lock l(mu_);
    for (;;) {
      if (stack_.empty()) {
        if (pending_ == 0) return;
        more_.wait(l);
        continue;
      }
      Task t = std::move(stack_.back());
      stack_.pop_back();
      l.unlock();
      Node& node = *t.node;
      try {
        visit(std::move(t), buffer);
      } catch (const std::exception& e) {
        // Left to fly, it would leave the others waiting for this folder for ever.
        log_warn("import", std::string("skipping a folder the scan couldn't read: ") + e.what());
        node = Node{};
      }
      l.lock();
      if (--pending_ == 0) more_.notify_all();
    }
  }

  void visit(Task t, std::vector<char>& buffer) {
    Node& node = *t.node;
    if (Clock::now() > deadline_) {
      node.late = true;
      return;
    }
    // A root may be a link; a folder below one is not followed.
    auto dir = std::make_shared<OpenFolder>(
        t.parent ? ::openat(t.parent->fd, t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                 : ::open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    t.parent.reset();
    struct stat self_st{};
    if (dir->fd < 0 || ::fstat(dir->fd, &self_st) != 0) return;
    node.key = FileKey{self_st.st_dev, self_st.st_ino};
    if (node.key == library_key_) return;
    if (t.depth >= 2) {
      // The deepest level is never gone into: a folder whose config.json reads as a
      // machine's needs no listing (most of a library's folders); only one without
      // is listed, for its scripts.
      node.found = look_at(dir->fd, t.folder, t.name, nullptr, in_, firmware_);
      if (!node.found) {
        const auto entries = entries_of(dir->fd, t.folder, buffer);
        node.found = look_at(dir->fd, t.folder, t.name, &entries, in_, firmware_, true);
      }
      return;
    }
    auto entries = entries_of(dir->fd, t.folder, buffer);
    if (t.depth > 0) {
      // A machine folder's own sub-folders (tpm/, logs/) are its parts.
      if ((node.found = look_at(dir->fd, t.folder, t.name, &entries, in_, firmware_))) return;
    }
    std::lock_guard l(mu_);
    for (auto& e : entries) {
      if (!e.dir) continue;
      nodes_.emplace_back();
      node.children.push_back(&nodes_.back());
    }
    // Taken last first: the first child is the next one looked at.
    std::size_t child = node.children.size();
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      if (!e->dir) continue;
      stack_.push_back({dir, t.folder + "/" + e->name, std::move(e->name), t.depth + 1, node.children[--child]});
    }
    pending_ += node.children.size();
    if (node.children.size() > 1) more_.notify_all();
    else if (!node.children.empty()) more_.notify_one();
  }

  const FoundScanInput& in_;
  HostFirmware& firmware_;
  const std::optional<FileKey> library_key_;
  const Clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable more_;
  std::vector<Task> stack_;
  std::size_t pending_ = 0;  // folders on the stack or being looked at
  std::deque<Node> nodes_;   // stays where it is as it grows
};

}  // namespace

std::vector<FoundFolder> scan_found_folders(const FoundScanInput& in) {
  std::vector<FoundFolder> out;
  const auto deadline = Clock::now() + in.budget;
  const std::string library = real_path(in.library).empty() ? in.library : real_path(in.library);
  const auto library_key = file_key(in.library);
  // Folders by device and inode: roots may overlap (an image folder inside ~/VMs).
  // Below a root no link is followed, so the library is met as itself or not at all.
  std::set<FileKey> seen;
  HostFirmware firmware(in);
  bool late = false;
  // As one thread walking in order would keep them: from the first folder past the
  // budget on, nothing.
  auto keep = [&](Walk::Node& node, auto& self) -> void {
    if (late || (late = node.late)) return;
    if (!node.key || node.key == library_key || !seen.insert(*node.key).second) return;
    if (node.found) {
      out.push_back(std::move(*node.found));
      return;
    }
    for (auto* child : node.children) self(*child, self);
  };
  for (const auto& root : in.roots) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || inside(real_path(root), library)) continue;
    auto walk = std::make_shared<Walk>(in, firmware, library_key, deadline);
    keep(walk->run(root), keep);
  }
  return out;
}

FoundFolderCache::FoundFolderCache(EngineContext& ctx, VmRegistry& machines) : ctx_(ctx), machines_(machines) {}

FoundScanInput FoundFolderCache::input() const {
  FoundScanInput in;
  json settings = ctx_.settings.snapshot();
  in.roots = cv::json_text_items(settings, "image_folders");
  const char* home = std::getenv("HOME");
  in.home = home ? home : "";
  if (!in.home.empty()) {
    in.roots.push_back(in.home + "/VMs");
    in.roots.push_back(in.home + "/Virtual machines");
  }
  in.library = ctx_.paths.data_dir.string();
  // The pool's other threads help while they are free: no folder waits for another, and
  // most of the walk is the kernel's work on each one. One of the pool's threads is left
  // to other requests, which a slow folder would otherwise keep waiting.
  in.spread = [&pool = ctx_.blocking](std::function<void()> task) { boost::asio::post(pool, std::move(task)); };
  in.helpers = 2;
  in.read_host_firmware = [] { return host_firmware_files(json::object()); };
  for (const auto& m : machines_.all()) {
    json c = m->config();
    std::string name = cv::json_text_or_empty(c, "name");
    if (auto cfg = file_key(m->folder() + "/config.json")) in.in_use[*cfg] = name;
    for (const auto& d : cv::json_array_member(c, "disks")) {
      std::string file = cv::json_text_or_empty(d, "file");
      if (file.empty()) continue;
      if (auto disk = file_key(path_in(file, m->folder()))) in.in_use[*disk] = name;
    }
  }
  return in;
}

std::shared_ptr<const FoundScan> FoundFolderCache::current() {
  std::lock_guard l(mu_);
  if (scan_ && made_ && Clock::now() - *made_ < std::chrono::seconds(10)) return scan_;
  auto scan = std::make_shared<FoundScan>();
  scan->folders = scan_found_folders(input());
  // The array's text from each record's, without copying the records into an array.
  std::size_t size = 2 + scan->folders.size();
  for (const auto& f : scan->folders) size += f.candidate_text.size();
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& f : scan->folders) {
    if (text.size() > 1) text += ',';
    text += f.candidate_text;
  }
  text += ']';
  scan->candidates = std::make_shared<const std::string>(std::move(text));
  scan_ = std::move(scan);
  made_ = Clock::now();
  return scan_;
}

void FoundFolderCache::invalidate() {
  std::shared_ptr<const FoundScan> dropped;
  {
    std::lock_guard l(mu_);
    made_.reset();
    dropped = std::move(scan_);
  }
  // Freed here, outside the lock: the next scan's request then pays only for its own.
}

}  // namespace cvd
