/*
 * Turns a creation request and a built-in template into a CreatePlan: the full machine
 * configuration, what to do about its disk, an optional cloud-init seed and warnings.
 * plan_creation drives it, checking the request, name, sizes and field values before it assembles
 * anything, and the first refusal ends it with a message and the field at fault. The template's
 * recipe seldom holds a choice itself; it names the field whose checked value decides, which the
 * helpers look up in Values. What depends on the computer comes in through CreateHost, and making
 * the disk is left to whoever receives the plan.
 */
#include "create/create_plan.hpp"

#include "config/argv_setup.hpp"
#include "config/config_update.hpp"
#include "core/body_path.hpp"
#include "core/control_chars.hpp"
#include "create/cloud_init_seed.hpp"
#include "create/template_store.hpp"
#include "engine/records/json_members.hpp"
#include "format/text_transforms.hpp"
#include "host/host_state.hpp"
#include "core/host_label.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace cvd {

using nlohmann::json;

namespace {

cv::Unexpected<CreateError> refuse(std::string message, std::string field) {
  return cv::make_error(CreateError{std::move(message), std::move(field)});
}

// Blank text gives "". Otherwise a last non-blank character surely exists, so the length can't go
// wrong: "  ab " has first = 2 and last = 3, which keeps 3 - 2 + 1 = 2 characters.
std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}


// A size member: an integer (or a whole float); `fallback` when absent.
std::optional<std::int64_t> size_member(const json& req, const char* key, std::int64_t fallback) {
  // Two kinds of nothing are kept apart: an absent or null member gives the fallback, while a
  // member that is no usable number gives nullopt, which read_sizes refuses.
  const json* member = cv::json_member(req, key);
  if (!member || member->is_null()) return fallback;
  const json& v = *member;
  // An unsigned value above INT64_MAX is held at INT64_MAX instead of wrapping to a negative
  // number, so it still reads as too large in the range checks.
  if (v.is_number_integer()) return v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX ? INT64_MAX : v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Tested before the cast, which is undefined for NaN, infinity or a value outside the 64-bit
    // range; 9e18 lies just under that limit of about 9.22e18. The cast itself drops any fraction.
    if (!std::isfinite(d) || std::abs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The values of the template's fields, checked and in the form the recipe uses.
struct Values {
  // Holds an entry for each template field once read_values succeeds. Toggles are booleans,
  // numbers are a number or null, and the other kinds are strings, possibly empty.
  std::map<std::string, json> by_key;
  // Missing keys, numbers and nulls all read as "", so callers need one test for "not given".
  // toggle() likewise reads anything but a stored true as off.
  std::string text(const std::string& key) const {
    auto it = by_key.find(key);
    return it != by_key.end() && it->second.is_string() ? it->second.get<std::string>() : "";
  }
  bool toggle(const std::string& key) const {
    auto it = by_key.find(key);
    return it != by_key.end() && it->second.is_boolean() && it->second.get<bool>();
  }
};

cv::Result<Values, CreateError> read_values(const json& tmpl, const json& values, const CreateHost& host) {
  Values out;
  // The template's fields lead, not the request's: a value sent under a key the template doesn't
  // have is never looked at. Fields are checked in template order, which decides the refusal shown
  // when several are wrong.
  for (const auto& f : cv::json_array_member(tmpl, "fields")) {
    const std::string key = cv::json_text_or_empty(f, "key"), label = cv::json_text_or_empty(f, "label"), kind = cv::json_text_or_empty(f, "kind");
    const bool required = cv::json_true(f, "required");
    const json* sent = cv::json_member(values, key);
    json v = sent ? *sent : json();
    if (kind == "toggle") {
      if (v.is_null()) v = cv::json_bool(f, "default").value_or(false);
      if (!v.is_boolean()) return refuse(label + " must be on or off.", key);
      out.by_key[key] = v;
      continue;
    }
    if (kind == "number") {
      // A non-finite float counts as blank, like null. A blank optional number is stored as null,
      // without going to a default as toggles and texts do.
      bool blank = v.is_null() || (v.is_number_float() && !std::isfinite(v.get<double>()));
      if (!blank && !v.is_number()) return refuse(label + " must be a number.", key);
      if (blank && required) return refuse(label + " is needed.", key);
      out.by_key[key] = blank ? json(nullptr) : v;
      continue;
    }
    if (!v.is_null() && !v.is_string()) return refuse(label + " must be a text.", key);
    std::string s = v.is_string() ? v.get<std::string>() : "";
    // Passwords are taken as typed; their blankness still counts.
    std::string t = kind == "password" || kind == "sshkeys" || kind == "textarea" ? s : trimmed(s);
    if (trimmed(s).empty()) {
      // Comes before the default is read, so a required field left blank is refused even when the
      // template gives it a default.
      if (required) return refuse(label + " is needed.", key);
      t.clear();
      t = cv::json_text_or_empty(f, "default");
    }
    // This and the file check run on t after the default has gone in, so a default must pass them
    // too. An empty value skips both and stands for no choice.
    if (kind == "select" && !t.empty()) {
      bool known = false;
      for (const auto& o : cv::json_array_member(f, "options"))
        if (cv::json_text_or_empty(o, "value") == t) known = true;
      if (!known) return refuse(label + " can't be " + t + ".", key);
    }
    if (kind == "file" && !t.empty()) {
      auto p = body_path(t);
      if (!p) return refuse(label + " must be a full path, starting with /.", key);
      if (!host.is_regular_file(*p)) return refuse("There's no file at " + *p + ".", key);
      // The path body_path returned replaces the one sent, so the recipe uses the very path that
      // was checked.
      t = *p;
    }
    out.by_key[key] = t;
  }
  return out;
}

// The value of the field the recipe names under `field_key`; `fallback` when it names
// none or the value is empty.
std::string field_value(const json& recipe, const Values& values, const char* field_key, const std::string& fallback) {
  // The usual way a recipe choice is resolved: with "arch_field" naming a field whose value is
  // "aarch64" the result is "aarch64"; with no such member, or an empty value, it is the fallback.
  const std::string field = cv::json_text_or_empty(recipe, field_key);
  const std::string value = field.empty() ? std::string() : values.text(field);
  return value.empty() ? fallback : value;
}

json new_disk(const std::string& file, const std::string& format, const std::string& bus, bool boots_second) {
  // The lower index starts first. A disk takes 1 when a filled disc holds 0, so the installer runs
  // before the still empty disk, and 0 when no disc is there to start from.
  return {{"id", new_drive_id("disk")}, {"file", file},     {"format", format},   {"bus", bus},
          {"cache", nullptr},           {"discard", true},  {"readonly", false}, {"boot_index", boots_second ? 1 : 0}};
}

std::string field_label(const json& tmpl, const std::string& key) {
  for (const auto& f : cv::json_array_member(tmpl, "fields"))
    if (cv::json_text_or_empty(f, "key") == key) return cv::json_text_or_empty(f, "label");
  // A key without a field stands in for its own label, so a message still has something to show.
  return key;
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why the disc the machine starts from wouldn't start it with this firmware, read
// from its boot catalogue; none when it would, or when it can't be read.
std::optional<std::string> disc_boot_warning(const CreateHost& host, const std::string& disc, const std::string& firmware,
                                             const std::string& uefi_label) {
  // The probe is optional, and a disc it can't read gives no warning either: this only advises,
  // and never stops a creation.
  if (!host.disc_boot) return std::nullopt;
  const std::optional<DiscBoot> boot = host.disc_boot(disc);
  if (!boot) return std::nullopt;
  // Led by words of ours: the application starts each warning with a capital.
  const std::string name = "The disc " + file_name_of(disc);
  // Must come before the two firmware tests: a disc with neither image would match one of them and
  // bring advice to switch firmware, which wouldn't help.
  if (!boot->bios && !boot->uefi) return name + " has no boot image, so the machine won't start from it.";
  // Any kind other than "bios" is treated as UEFI here.
  const bool uefi = firmware != "bios";
  if (uefi && !boot->uefi) {
    std::string text = name + " has no UEFI boot image, so it won't start with UEFI firmware.";
    // Only with a label is there a switch to point at. An empty one means the user can't change
    // the firmware, so the advice is left out.
    if (!uefi_label.empty()) text += " It starts with BIOS: go back and turn off \xE2\x80\x9C" + uefi_label + "\xE2\x80\x9D.";
    return text;
  }
  if (!uefi && !boot->bios) {
    std::string text = name + " has only a UEFI boot image, so it won't start with BIOS.";
    if (!uefi_label.empty()) text += " Go back and turn on \xE2\x80\x9C" + uefi_label + "\xE2\x80\x9D.";
    return text;
  }
  return std::nullopt;
}

const std::set<std::string>& runnable_formats() {
  // Asked only when an image is used in place. A copy becomes qcow2, so its source format isn't
  // held to this list.
  static const std::set<std::string> f{"qcow2", "raw", "vmdk", "vhdx", "vdi"};
  return f;
}

// The request's members of the wrong type, named by the first one.
std::optional<CreateError> request_type_error(const json& req) {
  // Strict where the reader is lenient: a member of another kind is refused, not read as absent.
  for (const char* key : {"template", "name", "install", "os_hint"})
    if (const json* v = cv::json_member(req, key); v && !v->is_null() && !v->is_string())
      return CreateError{std::string(key) + " must be a text.", key};
  if (const json* v = cv::json_member(req, "values"); v && !v->is_null() && !v->is_object())
    return CreateError{"values must be an object.", "values"};
  return std::nullopt;
}

struct MachineName {
  std::string name;  // trimmed
  std::string id;    // its slug
};

// The name and the id it gives, refused when empty, unusable or taken.
cv::Result<MachineName, CreateError> machine_name(const json& req, const CreateHost& host) {
  // The cleaned form is used from here on, for the checks, the id and the configuration alike.
  const std::string name = cleaned_name(cv::json_text_or_empty(req, "name"));
  if (name.empty()) return refuse("Give the virtual machine a name.", "name");
  if (has_control(name)) return refuse("A name can't hold control characters.", "name");
  // A name can be filled and still give no id, for instance one made only of punctuation, so this
  // needs its own refusal. Both the id and the name are then checked as taken, since different
  // names can share a slug.
  const std::string id = cv::slugify(name);
  if (id.empty()) return refuse("Use at least one letter or digit.", "name");
  if (host.taken && host.taken(id, name)) return refuse("There's already a virtual machine called " + name + ".", "name");
  return MachineName{name, id};
}

struct Sizes {
  std::int64_t memory_mib = 0;
  std::int64_t vcpus = 0;
  std::int64_t disk_gib = 0;
};

// Memory, vCPUs and disk from the request, the template's defaults where it has none.
cv::Result<Sizes, CreateError> read_sizes(const json& req, const json& tmpl, const HostFacts& facts) {
  const json& recipe = cv::json_object_member(tmpl, "recipe");
  const json& defaults = cv::json_object_member(tmpl, "defaults");
  auto memory = size_member(req, "memory_mib", cv::json_integer_member(defaults, "memory_mib"));
  auto vcpus = size_member(req, "vcpus", cv::json_integer_member(defaults, "vcpus"));
  auto disk_gib = size_member(req, "disk_gib", cv::json_integer_member(defaults, "disk_gib"));
  // Zero memory in the facts means the amount isn't known; only the lower limit of 64 MiB then
  // applies, and the message leaves the upper one out.
  const std::int64_t most = facts.memory_mib > 0 ? facts.memory_mib : INT64_MAX;
  if (!memory || *memory < 64 || *memory > most)
    return refuse(facts.memory_mib > 0
                      ? "Give it 64 to " + std::to_string(facts.memory_mib) + " MiB of memory, what this computer has."
                      : "Give it at least 64 MiB of memory.",
                  "memory_mib");
  if (!vcpus || *vcpus < 1 || *vcpus > 256) return refuse("Give it 1 to 256 vCPUs.", "vcpus");
  const bool disk_required = cv::json_true(recipe, "disk_required");
  // Zero is a valid answer here and means no new disk, unless the recipe insists on one. The upper
  // limit also keeps the product with kGiB in recipe_disks small.
  if (!disk_gib || *disk_gib < 0 || *disk_gib > 65536) return refuse("The disk can be 0 to 65536 GiB.", "disk_gib");
  if (*disk_gib == 0 && disk_required) return refuse("This template needs a disk: give it at least 1 GiB.", "disk_gib");
  return Sizes{*memory, *vcpus, *disk_gib};
}

// The QEMU build the request names (checked against the architecture), stored in
// `config`; without one, that a build runs the architecture at all.
std::optional<CreateError> choose_install(const json& req, const std::string& arch, const HostFacts& facts,
                                          json& config) {
  const std::string install = cv::json_text_or_empty(req, "install");
  if (!install.empty()) {
    // The tests go from unknown, to known but not running, to running without this architecture,
    // so the user reads the nearest reason.
    auto found = std::find_if(facts.installs.begin(), facts.installs.end(), [&](const QemuInstall& i) { return i.id == install; });
    if (found == facts.installs.end()) return CreateError{"There's no QEMU " + install + ".", "install"};
    if (!found->ok) return CreateError{"That QEMU doesn't run: " + found->error.value_or("it didn't start") + "", "install"};
    if (std::find(found->archs.begin(), found->archs.end(), arch) == found->archs.end())
      return CreateError{"That QEMU doesn't run " + arch + " machines.", "install"};
    config["qemu_install"] = install;
  }
  // Runs with or without a named build. It sees only the configuration and the facts, so "arch"
  // and "qemu_install" must be in the configuration by now; plan_creation sets the first before
  // calling.
  if (!pick_install(config, facts)) return CreateError{"No working QEMU for " + arch + " is installed.", "arch"};
  return std::nullopt;
}

// The CD-ROM drives the recipe's disc fields fill; `boots_from_disc` is set when one
// with a disc boots first.
json recipe_cdroms(const json& recipe, const Values& values, std::int64_t disk_gib, bool* boots_from_disc) {
  json cdroms = json::array();
  for (const auto& cd : cv::json_array_member(recipe, "cdroms")) {
    const std::string file = values.text(cv::json_text_or_empty(cd, "field"));
    const bool boot = cv::json_true(cd, "boot");
    const bool always = cv::json_true(cd, "always");
    // A drive without a disc is dropped unless the recipe marks it "always", in which case it is
    // added with a null file.
    if (file.empty() && !always) continue;
    // Only ever set to true, so the caller must start it at false. An empty drive doesn't count,
    // which leaves index 0 to the disk.
    if (boot && !file.empty()) *boots_from_disc = true;
    cdroms.push_back({{"id", new_drive_id("cd")},
                      {"label", ""},
                      {"file", file.empty() ? json(nullptr) : json(file)},
                      {"bus", "sata"},
                      {"boot_index", boot ? json(0) : json(nullptr)}});
    // An empty drive boots first only on a machine without a disk.
    if (boot && file.empty() && cv::json_text_or_empty(recipe, "disk") == "new" && disk_gib > 0) cdroms.back()["boot_index"] = nullptr;
  }
  return cdroms;
}

// The disk the recipe makes (new, a copy of the chosen image, or the image where it
// is) into `plan.disk`; the disks list of the configuration.
cv::Result<json, CreateError> recipe_disks(const json& recipe, const Values& values, const CreateHost& host,
                                           std::int64_t disk_gib, const std::string& bus, bool boots_from_disc,
                                           CreatePlan& plan) {
  json disks = json::array();
  if (cv::json_text_or_empty(recipe, "disk") == "image") {
    const std::string image_field = cv::json_text_or_empty(recipe, "image_field");
    const std::string source = values.text(image_field);
    // Read before anything is planned, since the format, the sizes and the dependency check all
    // come from it.
    auto info = host.image_info(source);
    if (!info.ok()) return refuse("Corrivan can't read the image " + source + ": " + info.error(), image_field);
    // A backing or data file would pull another host file into the guest's disk.
    if (!info.value().depends_on.empty())
      return refuse("That image depends on another file, " + info.value().depends_on + ".", image_field);
    const std::string copy_field = cv::json_text_or_empty(recipe, "copy_field");
    // A recipe without a copy field always copies. Using the image in place takes such a field,
    // switched off.
    const bool copy = copy_field.empty() || values.toggle(copy_field);
    plan.disk.source = source;
    plan.disk.source_format = info.value().format;
    plan.disk.source_bytes = info.value().actual_size;
    plan.disk.source_virtual = info.value().virtual_size;
    if (copy) {
      plan.disk.kind = DiskPlan::Kind::Copy;
      plan.disk.size_gib = disk_gib;
      // Just a path at this point; the plan records the target and the source, and the
      // configuration already names the copy as its disk.
      plan.disk.target = plan.folder + "/disk0.qcow2";
      disks.push_back(new_disk(plan.disk.target, "qcow2", bus, boots_from_disc));
    } else {
      // The refusal goes to the copy toggle, not the image field, because switching that on is
      // what solves it.
      if (!runnable_formats().count(info.value().format))
        return refuse("Corrivan can't run a " + info.value().format + " image where it is; copy it instead.", copy_field);
      plan.disk.kind = DiskPlan::Kind::InPlace;
      // The asked size can't be honoured without changing the user's own file, so it is only
      // reported. Asking 40 GiB for an image of 10 GiB warns; asking 5 GiB says nothing.
      if (disk_gib > 0 && disk_gib * kGiB > info.value().virtual_size)
        plan.warnings.push_back("The image is used where it is, so it keeps its own size.");
      disks.push_back(new_disk(source, info.value().format, bus, boots_from_disc));
    }
  } else if (disk_gib > 0) {
    plan.disk.kind = DiskPlan::Kind::New;
    plan.disk.size_gib = disk_gib;
    plan.disk.target = plan.folder + "/disk0.qcow2";
    disks.push_back(new_disk(plan.disk.target, "qcow2", bus, boots_from_disc));
  }
  return disks;
}

// The network card, with the SSH forward when the recipe's toggle asks for it.
json recipe_nic(const json& recipe, const Values& values) {
  json nic = {{"model", field_value(recipe, values, "nic_model_field", "virtio-net-pci")},
              {"mac", ""},
              {"forwards", json::array()}};
  const std::string ssh_field = cv::json_text_or_empty(recipe, "ssh_forward_field");
  // The forward listens on the loopback address, so the guest's port 22 can be reached from this
  // computer but not from its network.
  if (!ssh_field.empty() && values.toggle(ssh_field))
    nic["forwards"].push_back(
        {{"label", "SSH"}, {"proto", "tcp"}, {"host_addr", "127.0.0.1"}, {"host_port", 0}, {"guest_port", 22}});
  return nic;
}

// What every recipe gives a machine: its sizes, machine type, display, USB and network card.
void recipe_hardware(const json& recipe, const Values& values, const Sizes& size, bool aarch64, json& config) {
  config["memory_mib"] = size.memory_mib;
  // All vCPUs become cores of one socket with one thread each, so the product matches the request:
  // 8 vCPUs give 1 x 8 x 1.
  config["cpu"] = {{"sockets", 1}, {"cores", size.vcpus}, {"threads", 1}, {"model", "auto"}};
  config["accel"] = {{"mode", "auto"}};
  // q35 is an x86 machine type, so aarch64 needs its own fallback. A value from the recipe's
  // machine field goes before either.
  config["machine"] = field_value(recipe, values, "machine_field", aarch64 ? "virt" : "q35");
  config["display"] = {{"device", aarch64 ? "virtio-gpu-pci" : "std"}, {"vnc", true}};
  config["usb"] = {{"controller", "qemu-xhci"}, {"tablet", true}};
  config["nics"] = json::array({recipe_nic(recipe, values)});
}

// The firmware kind into `config`, with a warning for each boot disc it wouldn't start.
void recipe_firmware(const json& tmpl, const Values& values, const CreateHost& host, bool aarch64, json& config,
                     CreatePlan& plan) {
  const json& recipe = cv::json_object_member(tmpl, "recipe");
  std::string firmware = cv::json_text_or_empty(recipe, "firmware");
  const std::string uefi_field = cv::json_text_or_empty(recipe, "uefi_field");
  // The recipe's fixed kind wins over the toggle, and without both the machine gets BIOS. The
  // aarch64 line comes last because it overrides them all.
  if (firmware.empty()) firmware = !uefi_field.empty() && values.toggle(uefi_field) ? "uefi" : "bios";
  if (aarch64) firmware = "uefi";
  config["firmware"] = {{"kind", firmware}, {"code", nullptr}, {"vars", nullptr}};
  // Reads the drives back from the configuration, so "cdroms" must be filled before this call.
  // Drives that are empty or not first in the boot order are passed over.
  for (const auto& cd : config["cdroms"])
    if (const auto disc = cv::json_text(cd, "file"); disc && cd["boot_index"] == json(0))
      if (auto why = disc_boot_warning(host, *disc, firmware,
                                       aarch64 || uefi_field.empty() ? "" : field_label(tmpl, uefi_field)))
        plan.warnings.push_back(*why);
}

// The operating-system hint: the recipe's own, else what the application read from
// the disc or image the machine starts from.
std::optional<CreateError> os_hint(const json& recipe, const json& req, json& config) {
  // A hint in the recipe makes the request's one irrelevant, unchecked even. When neither gives
  // one, the member is left out of the configuration.
  if (const auto own = cv::json_text(recipe, "os_hint")) {
    config["os_hint"] = *own;
  } else if (const std::string hint = trimmed(cv::json_text_or_empty(req, "os_hint")); !hint.empty()) {
    if (has_control(hint) || hint.size() > 64) return CreateError{"The operating-system hint can't be used.", "os_hint"};
    config["os_hint"] = hint;
  }
  return std::nullopt;
}

// The cloud-init seed of the guest's user, host name, keys and hashed password.
cv::Result<SeedPlan, CreateError> recipe_seed(const Values& values, const CreateHost& host, const std::string& id,
                                              const std::string& uuid, json& config) {
  SeedSettings seed;
  // The machine's own uuid serves as the instance id. cloud-init repeats its first-boot work when
  // that id changes, so it has to be unique to this machine.
  seed.instance_id = uuid;
  seed.user = values.text("username").empty() ? "user" : values.text("username");
  if (!valid_guest_user(seed.user))
    return refuse("Use a user name of lower-case letters, digits, \xE2\x80\x9C-\xE2\x80\x9D and \xE2\x80\x9C_\xE2\x80\x9D "
                  "that starts with a letter or \xE2\x80\x9C_\xE2\x80\x9D, at most 32 long.",
                  "username");
  // The id gives the host name when none was typed. The result is checked either way, as the user
  // name is after its own fallback.
  seed.hostname = values.text("hostname").empty() ? host_label_from(id) : values.text("hostname");
  if (!is_host_label(seed.hostname))
    return refuse("Use a host name of letters, digits and \xE2\x80\x9C-\xE2\x80\x9D, at most 63 long, "
                  "that doesn't start or end with \xE2\x80\x9C-\xE2\x80\x9D.",
                  "hostname");
  const std::string keys = values.text("ssh_keys");
  auto bad = bad_ssh_key_lines(keys);
  if (!bad.empty()) {
    std::string list;
    for (auto n : bad) list += (list.empty() ? "" : ", ") + std::to_string(n);
    return refuse("Line " + list +
                      " doesn't look like an OpenSSH public key (such as \"ssh-ed25519 AAAA\xE2\x80\xA6 you@laptop\").",
                  "ssh_keys");
  }
  seed.ssh_keys = ssh_key_lines(keys);
  seed.password_hash = host.hash_password(values.text("password"));
  // An empty hash is the sign of failure, and going on would make a guest without the password
  // that was asked for.
  if (seed.password_hash.empty()) return refuse("The password couldn't be hashed.", "password");
  // Only the user and host name are kept in the configuration. The keys and the password hash go
  // into the seed texts alone.
  config["cloud_init"] = {{"user", seed.user}, {"hostname", seed.hostname}};
  return SeedPlan{meta_data_text(seed), user_data_text(seed), network_config_text()};
}

}  // namespace

cv::Result<CreatePlan, CreateError> plan_creation(const json& req, const CreateHost& host) {
  // Runs first because the lenient readers below take a member of the wrong type as absent, which
  // would quietly replace a mistake with a default.
  if (auto bad = request_type_error(req)) return cv::make_error(*bad);
  const std::string template_id = cv::json_text_or_empty(req, "template");
  const json* tmpl = find_template(template_id);
  if (!tmpl) return refuse("There's no template " + template_id + ".", "template");
  const json& recipe = cv::json_object_member(*tmpl, "recipe");
  auto named = machine_name(req, host);
  if (!named.ok()) return cv::make_error(named.error());
  const auto& [name, id] = named.value();
  // host.facts must not be null, and must outlive this call; the sizes, the QEMU choice and the
  // TPM check all read the same facts.
  const HostFacts& facts = *host.facts;
  auto sizes = read_sizes(req, *tmpl, facts);
  if (!sizes.ok()) return cv::make_error(sizes.error());
  const Sizes& size = sizes.value();
  auto values_read = read_values(*tmpl, cv::json_object_member(req, "values"), host);
  if (!values_read.ok()) return cv::make_error(values_read.error());
  const Values& values = values_read.value();

  const std::string arch = field_value(recipe, values, "arch_field", "x86_64");
  const bool aarch64 = arch == "aarch64";
  json config = json::object();
  config["arch"] = arch;
  if (auto bad = choose_install(req, arch, facts, config)) return cv::make_error(*bad);
  const std::string tpm_field = cv::json_text_or_empty(recipe, "tpm_field");
  const bool tpm = !tpm_field.empty() && values.toggle(tpm_field);
  // Refused now, before any image is opened, rather than giving a machine a TPM it couldn't start
  // with.
  if (tpm && !facts.swtpm) return refuse("A TPM needs swtpm, which isn't installed (Debian package swtpm).", tpm_field);

  CreatePlan plan;
  plan.id = id;
  plan.folder = host.machines_dir + "/" + id;
  plan.template_id = template_id;
  // Three steps, nearest first: the user's choice in the bus field, the recipe's own "disk_bus",
  // then virtio.
  const std::string bus =
      field_value(recipe, values, "disk_bus_field", cv::json_filled_text(recipe, "disk_bus").value_or("virtio"));
  bool boots_from_disc = false;
  // Has to come before recipe_disks, which needs boots_from_disc to give the disk boot index 0 or
  // 1.
  json cdroms = recipe_cdroms(recipe, values, size.disk_gib, &boots_from_disc);
  auto disks = recipe_disks(recipe, values, host, size.disk_gib, bus, boots_from_disc, plan);
  if (!disks.ok()) return cv::make_error(disks.error());

  // Made once and used twice, in the configuration and as the seed's instance id, so the two
  // agree.
  const std::string uuid = host.new_uuid();
  config["name"] = name;
  config["uuid"] = uuid;
  config["template"] = template_id;
  config["created"] = host.now_iso();
  recipe_hardware(recipe, values, size, aarch64, config);
  config["disks"] = std::move(disks).value();
  config["cdroms"] = std::move(cdroms);
  recipe_firmware(*tmpl, values, host, aarch64, config, plan);
  // Written even when off, so a template that offers a TPM records the choice; others get no "tpm"
  // member.
  if (!tpm_field.empty()) config["tpm"] = {{"enabled", tpm}};
  if (const auto localtime = cv::json_bool(recipe, "rtc_localtime")) config["rtc_localtime"] = *localtime;
  if (auto bad = os_hint(recipe, req, config)) return cv::make_error(*bad);
  if (cv::json_true(recipe, "cloud_init")) {
    auto seed = recipe_seed(values, host, id, uuid, config);
    if (!seed.ok()) return cv::make_error(seed.error());
    plan.seed = std::move(seed).value();
  }
  // Moved in last, as the steps above still write to the configuration. A refusal on the way
  // returns only the error, and the half-built plan is dropped.
  plan.config = std::move(config);
  return plan;
}

}  // namespace cvd
