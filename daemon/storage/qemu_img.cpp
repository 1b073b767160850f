/*
 * Runs qemu-img as a child process and turns what it prints into C++ values: image facts from its
 * JSON, a fraction from its progress text, one message from a failed run. An information query
 * opens the file first, hands qemu-img the open file's held name, then puts the caller's path back
 * into the answer or the error text. Job runs take a second path, with a progress callback and a
 * cancel check in place of the query's 30-second limit. No state is kept between calls.
 */
#include "storage/qemu_img.hpp"

#include "engine/result.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "core/find_program.hpp"
#include "core/outside_file.hpp"
#include "core/text_tail.hpp"
#include "core/utc_time.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

using nlohmann::json;

std::string qemu_img_program() { return find_program("qemu-img").value_or("/usr/bin/qemu-img"); }

ImageInfo image_info_from_json(const json& info) {
  ImageInfo out;
  out.format = cv::json_text_or_empty(info, "format");
  out.virtual_size = cv::json_integer_member(info, "virtual-size");
  out.actual_size = cv::json_integer_member(info, "actual-size");
  out.backing = cv::json_text_or_empty(info, "full-backing-filename");
  for (const auto& s : cv::json_array_member(info, "snapshots")) {
    auto name = cv::json_text(s, "name");
    // A snapshot without a text name is dropped, as the name is what the snapshot calls match on.
    if (!name) continue;
    out.snapshots.push_back(
        {std::move(*name), cv::json_integer_member(s, "vm-state-size"), cv::json_integer_member(s, "date-sec")});
  }
  return out;
}

namespace {
// `text` with the held name put back as `path`, and names beside it (a relative backing
// file, resolved against the held name's folder) put in `path`'s folder.
std::string named_again(std::string text, const std::string& held, const std::string& path) {
  if (held == path) return text;
  const std::string held_dir = held.substr(0, held.rfind('/') + 1);
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  // With held name /h/7 and path /vm/a.img, "/h/7" becomes "/vm/a.img" and "/h/base.img" becomes
  // "/vm/base.img".
  for (std::size_t at = text.find(held_dir); at != std::string::npos; at = text.find(held_dir, at)) {
    // The digit test keeps a longer number apart: "/h/71" isn't the held name "/h/7", so just its
    // folder part is replaced.
    const bool itself = text.compare(at, held.size(), held) == 0 &&
                        (at + held.size() == text.size() || !std::isdigit(static_cast<unsigned char>(text[at + held.size()])));
    text.replace(at, itself ? held.size() : held_dir.size(), itself ? path : dir);
    // The search goes on behind the inserted text; otherwise a `path` that itself contains
    // held_dir would be replaced again without end.
    at += itself ? path.size() : dir.size();
  }
  return text;
}

void name_again(json& value, const std::string& held, const std::string& path) {
  if (value.is_string()) value = named_again(value.get<std::string>(), held, path);
  if (value.is_structured())
    for (auto& member : value) name_again(member, held, path);
}
}  // namespace

cv::Result<json, std::string> qemu_img_info(const std::string& path) {
  auto file = OutsideFile::open(path, LastLink::Follow, FileKinds::RegularOrBlockDevice);
  if (!file.ok()) return cv::make_error("Corrivan won't read " + path + ": " + file.error() + ".");
  // A VMDK descriptor names its extents beside it, which qemu-img opens by their names
  // anyway: it gets the descriptor's own name too.
  static constexpr std::string_view kDescriptor = "# Disk DescriptorFile";
  // The array has no room for a terminator, so it is compared by length; a file shorter than the
  // marker counts as no descriptor.
  char start[kDescriptor.size()] = {};
  const bool descriptor = ::pread(file.value().fd(), start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) &&
                          std::string_view(start, sizeof start) == kDescriptor;
  const std::string held = descriptor ? path : file.value().held_name();
  ChildOptions options;
  options.timeout = std::chrono::seconds(30);
  ChildResult r = run_child({qemu_img_program(), "info", "--output=json", "-U", held}, options);
  if (!r.ok()) return cv::make_error(named_again(qemu_img_failure(r), held, path));
  // With exceptions off, broken JSON gives a discarded value, which isn't an object either: one
  // test covers both.
  json info = json::parse(r.out, nullptr, false);
  if (!info.is_object()) return cv::make_error(std::string("qemu-img gave no information about ") + path + ".");
  name_again(info, held, path);
  return info;
}

cv::Result<ImageInfo, std::string> image_info(const std::string& path) {
  auto info = qemu_img_info(path);
  if (!info.ok()) return cv::make_error(info.error());
  return image_info_from_json(info.value());
}

std::optional<double> parse_progress(std::string_view chunk) {
  // Works from the end backwards, so the newest complete figure wins: "(10.00/100%) (12.50/100%)"
  // gives 0.125.
  auto end = chunk.rfind("/100%)");
  while (end != std::string_view::npos) {
    auto open = chunk.rfind('(', end);
    if (open != std::string_view::npos) {
      std::string number(chunk.substr(open + 1, end - open - 1));
      char* stop = nullptr;
      double v = std::strtod(number.c_str(), &stop);
      if (stop && *stop == '\0' && !number.empty()) return std::clamp(v / 100.0, 0.0, 1.0);
    }
    // At 0 there is nothing further left to search, and end - 1 would wrap around.
    if (end == 0) break;
    end = chunk.rfind("/100%)", end - 1);
  }
  return std::nullopt;
}

ChildResult run_qemu_img(const std::vector<std::string>& args, std::function<void(double)> progress,
                         std::function<bool()> cancelled) {
  std::vector<std::string> argv{qemu_img_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.cancelled = std::move(cancelled);
  if (progress) {
    // A percentage may be split over two reads: keep the tail of the last one.
    auto carry = std::make_shared<std::string>();
    // The percentages come only when `args` holds -p, which isn't added here. The tail is shared
    // through a pointer because std::function may copy the lambda.
    options.on_stdout = [progress, carry](std::string_view chunk) {
      carry->append(chunk);
      if (auto p = parse_progress(*carry)) progress(*p);
      if (carry->size() > 64) carry->erase(0, carry->size() - 64);
    };
  }
  return run_child(argv, options);
}

std::string qemu_img_failure(const ChildResult& r) {
  if (!r.started) return "qemu-img didn't start: " + r.error + ".";
  if (r.timed_out) return "qemu-img didn't finish in time.";
  // Its message may span lines ("Could not open …: Failed to get lock" / "Is another process using it?").
  std::string text;
  // What qemu-img wrote to stderr comes first; stdout is used when stderr is empty.
  for (auto line : sanitize_lines(r.err.empty() ? r.out : r.err)) {
    if (line.rfind("qemu-img: ", 0) == 0) line.erase(0, 10);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Lines are joined as sentences: "Failed to get lock" and "Is another process using it?"
    // become "Failed to get lock. Is another process using it?".
    if (!text.empty()) text += text.back() == '.' || text.back() == '?' || text.back() == '!' ? " " : ". ";
    text += line;
    if (text.size() > 1000) break;
  }
  if (text.empty()) return "qemu-img ended with status " + std::to_string(r.exit_code) + ".";
  if (text.back() != '.' && text.back() != '?' && text.back() != '!') text += '.';
  return text;
}

json snapshot_json(const ImageSnapshot& s) {
  json j = {{"tag", s.tag}, {"vm_size", s.vm_size}};
  // A snapshot without a positive date gets no "date" member, rather than one in 1970.
  if (s.date_sec > 0) {
    j["date"] = iso8601_utc(static_cast<std::time_t>(s.date_sec));
  }
  return j;
}

}  // namespace cvd
