// POST api/import/command, POST api/vms/import-config, GET api/import/scan and
// POST api/import/vm-manager: machines whose disks stay where they are.

#include "config/argv_setup.hpp"
#include "config/config_update.hpp"
#include "engine/records/json_members.hpp"
#include "core/body_path.hpp"
#include "core/control_chars.hpp"
#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "core/token.hpp"
#include "core/utc_time.hpp"
#include "create/command_import.hpp"
#include "create/import_review.hpp"
#include "format/text_transforms.hpp"
#include "create/create_context.hpp"
#include "host/host_state.hpp"
#include "http/route.hpp"
#include "storage/file_copy.hpp"
#include "storage/qemu_img.hpp"
#include "vm/runtime_dir.hpp"
#include "vm/vm_registry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <climits>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>

namespace cvd {

using nlohmann::json;

namespace {

// Returns the text without the white space around it. The early return matters: text of blanks
// alone has no first character to cut from, and substr() throws when it starts at npos. "
// /srv/vms\n" gives "/srv/vms".
std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// The probe handed to settle_disk_formats(). No format with *error untouched means the file can't
// be reached by stat() or image_info() named no format; *error is filled when image_info() failed
// on a file that is there.
std::optional<std::string> probe_format(const std::string& path, std::string* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto info = image_info(path);
  if (!info.ok()) {
    *error = info.error();
    return std::nullopt;
  }
  if (info.value().format.empty()) return std::nullopt;
  return info.value().format;
}

// What import_config() works on. The struct is taken by value and its config edited in place, so
// callers hand over a copy or move their own.
struct ImportRequest {
  json config;
  std::string program;
  bool refuse_taken_name = true;  // otherwise a taken name becomes "name 2"…
};

// A configuration from outside made into a machine here: its disks stay where
// they are; id, uuid and drive ids are new. The reply is {"id"}.
Reply import_config(CreateContext& c, ImportRequest in) {
  json& config = in.config;
  if (!config.is_object()) return field_error("Send the machine's configuration as an object.", "config");
  // Emptiness is judged after cleaning, so a name that cleaning leaves empty is refused like one
  // that wasn't sent.
  const std::string name = cleaned_name(cv::json_text_or_empty(config, "name"));
  if (name.empty()) return field_error("Give the virtual machine a name.", "name");
  config["name"] = name;
  // One set of facts serves both the search for the install and plan_argv() below, so the two
  // judge by the same state of the host.
  const HostFacts facts = c.ctx.host.facts();

  // The QEMU it ran on: one of the builds here, or the plain program name.
  config.erase("qemu_install");
  // The configuration's own qemu_install is gone by now, so the member exists afterwards only if a
  // build of this computer matched. Without a program it stays unset.
  if (!in.program.empty()) {
    static const std::regex plain("^qemu-system-([A-Za-z0-9_.-]+)$");
    std::smatch m;
    // Comparing resolved paths lets a link to a known build match it. The test for an empty result
    // keeps two unresolved paths from passing as the same program.
    std::string real = real_path(in.program);
    auto known = std::find_if(facts.installs.begin(), facts.installs.end(), [&](const QemuInstall& i) {
      return i.path == in.program || (!real.empty() && real_path(i.path) == real);
    });
    if (known != facts.installs.end()) {
      config["qemu_install"] = known->id;
      if (cv::json_text_or_empty(config, "arch").empty() && !known->archs.empty()) config["arch"] = known->archs.front();
    } else if (std::regex_match(in.program, m, plain)) {
      // The name after the prefix is the architecture: "qemu-system-aarch64" gives "aarch64". An
      // arch already in the configuration wins. The pattern takes no slash, so a full path to an
      // unknown build ends in the error below.
      if (cv::json_text_or_empty(config, "arch").empty()) config["arch"] = m[1].str();
    } else {
      return field_error("Corrivan doesn't know the QEMU " + in.program + "; add it in Settings first.", "program");
    }
  }
  if (cv::json_text_or_empty(config, "arch").empty()) config["arch"] = "x86_64";
  config["uuid"] = random_uuid();
  config["created"] = iso8601_utc_now();
  config.erase("template");
  autostart_off(config);
  assign_drive_ids(config, json::object());

  // Asked before a folder exists, so this return has nothing to clean up.
  if (in.refuse_taken_name && c.machines.taken(cv::slugify(name), name))
    return field_error("There's already a virtual machine called " + name + ".", "name");
  std::optional<ImportFolder> folder;
  if (in.refuse_taken_name) {
    if (auto made = make_import_folder(c, name, true)) folder = ImportFolder{made->first, made->second, name};
  } else {
    folder = make_import_folder_free_name(c, name);
  }
  if (!folder) {
    // The name may have been taken between the first check and the making of the folder; asking
    // again gives the caller the name error instead of the general 500.
    if (in.refuse_taken_name && c.machines.taken("", name))
      return field_error("There's already a virtual machine called " + name + ".", "name");
    return Reply::error(500, "Corrivan couldn't make a folder for the machine.");
  }
  const std::string id = folder->id, dir = folder->dir;
  // make_import_folder_free_name() may have settled on another name, such as "name 2", so the
  // configuration and the reply take the folder's.
  config["name"] = folder->name;
  // From here on a folder exists and its id is held. Each failing return below goes through this,
  // or the folder would stay behind and the id remain taken.
  auto give_up = [&, id = id, dir = dir](Reply r) {
    remove_made_tree(dir);
    c.machines.release(id);
    return r;
  };
  std::vector<std::string> errors = check_config_paths(config, dir);
  std::vector<std::string> warnings;
  // Formats are probed after the paths passed their check, so no image is opened for a
  // configuration already refused.
  if (errors.empty()) settle_disk_formats(config, json::object(), dir, probe_format, &warnings);
  // The plan isn't kept. It is built to learn, before anything is registered, whether these
  // settings make a QEMU command line. Path errors were collected first, so they come before the
  // plan's in the one error the reply shows.
  ArgvPlan plan = plan_argv(config, facts, {id, dir, runtime_paths(c.ctx.paths, id).dir}, path_exists,
                            &c.caps);
  for (auto& e : config_errors(plan)) errors.push_back(std::move(e));
  if (!errors.empty()) return give_up(field_error(errors.front(), "config"));
  if (auto r = register_new_machine(c, id, dir, config); !r.ok())
    return give_up(Reply::error(500, "Corrivan couldn't save the machine: " + r.error()));
  log_info("import", "imported " + id);
  return Reply::json({{"id", id}, {"name", folder->name}});
}

}  // namespace

// The handlers that need `c`, and the jobs they post, hold it by reference, so it must outlive the
// router's use of them and the work still waiting in the blocking pool.
void register_import_routes(CreateContext& c) {
  Router& r = c.ctx.router;

  // Translates and makes nothing. The reply's config and program are the two members
  // api/vms/import-config reads.
  r.add_sync("POST", "api/import/command", [](const Request& req) {
    for (const char* key : {"name", "command_line", "working_dir"})
      if (auto bad = check_member_type(req.body, key, json::value_t::string, key)) return *bad;
    CommandImportInput in;
    in.name = cv::json_text_or_empty(req.body, "name");
    in.command_line = cv::json_text_or_empty(req.body, "command_line");
    // getenv() gives null when HOME is unset, and a std::string can't be built from null. With an
    // empty home, paths that begin with ~/ aren't expanded.
    const char* home = std::getenv("HOME");
    in.home = home ? home : "";
    const std::string dir = trimmed(cv::json_text_or_empty(req.body, "working_dir"));
    // A blank working directory counts as none given; the translator then keeps relative paths as
    // written and says so.
    if (!dir.empty()) {
      auto folder = body_folder(dir);
      if (!folder) return field_error("The working directory must be a full path to a folder.", "working_dir");
      in.working_dir = *folder;
    }
    auto read = import_command_line(in);
    if (!read.ok()) return field_error(read.error().message, read.error().field);
    return Reply::json({{"config", read.value().config},
                        {"program", read.value().program},
                        {"notes", json_texts(read.value().notes)},
                        {"unrecognised", json_texts(read.value().unrecognised)}});
  });

  r.add("POST", "api/vms/import-config", [&c](Request& req, Respond respond) {
    if (req.body.contains("program") && !req.body["program"].is_null() && !req.body["program"].is_string())
      return respond(field_error("program must be a text.", "program"));
    // Probes disk formats and may ask QEMU for its caps.
    boost::asio::post(c.ctx.blocking, [&c, body = std::move(req.body), respond = std::move(respond)] {
      ImportRequest in;
      // A body without config yields a null value, which import_config() refuses with its test for
      // an object.
      in.config = body.contains("config") ? body["config"] : json();
      in.program = cv::json_text_or_empty(body, "program");
      respond(import_config(c, std::move(in)));
    });
  });

  r.add("GET", "api/import/scan", [&c](Request&, Respond respond) {
    boost::asio::post(c.ctx.blocking, [&c, respond = std::move(respond)] {
      respond(Reply::json_text(c.found.current()->candidates));
    });
  });

  // The client sends a path, not a configuration: config and program come from the scan's own
  // entry for exactly that path, so a request can't slip in others.
  r.add("POST", "api/import/vm-manager", [&c](Request& req, Respond respond) {
    if (auto bad = check_member_type(req.body, "path", json::value_t::string, "path")) return respond(*bad);
    if (auto bad = check_member_type(req.body, "keep_open_forwards", json::value_t::boolean, "keep_open_forwards"))
      return respond(*bad);
    const bool keep_open = cv::json_true(req.body, "keep_open_forwards");
    boost::asio::post(c.ctx.blocking, [&c, path = cv::json_text_or_empty(req.body, "path"), keep_open, respond = std::move(respond)] {
      const auto scan = c.found.current();
      for (const auto& f : scan->folders) {
        if (f.path != path) continue;
        if (!f.importable)
          return respond(Reply::error(409, cv::json_text(f.candidate, "reason").value_or("It can't be imported.")));
        ImportRequest in;
        // The entry is const, so this copies it, and binding the forwards below leaves the scan's
        // configuration as it was found.
        in.config = f.config;
        in.program = f.program;
        // Its card lists the open forwards; they stay open only when the user said so.
        if (!keep_open) bind_forwards_to_loopback(in.config);
        in.refuse_taken_name = false;  // the card can't rename it
        return respond(import_config(c, std::move(in)));
      }
      respond(field_error("That folder isn't one Corrivan found on this computer; scan again.", "path"));
    });
  });
}

}  // namespace cvd
