/*
 * Carries out engine requests as plain blocking functions, in a form that suits run_on_worker:
 * they take their inputs by value, apart from a few helpers, so a worker thread needs nothing from
 * the caller's stack. Job starters go through engine_post_job, other changes mostly through the
 * local post helper, and lists through a text reader. The calls that fetch several things either
 * stop at the first failure and return one Result, or return a record holding a separate Result
 * for each part. Functions that take a path send it as given, so its identifiers must already be
 * encoded; those that take an id build the path themselves.
 */
#include "engine/client/worker_calls.hpp"

#include <thread>

#include "engine/client/from_reply.hpp"
#include "engine/client/paths.hpp"
#include "engine/records/json_members.hpp"
#include "engine/records/reply_reading.hpp"

namespace cv {
namespace {

// The body of requests without parameters: an empty JSON object, not null and not a missing body.
Json empty_object() { return Json::object(); }

Result<Json> post(const EngineClient& c, std::string_view path, Json body) {
  return engine_request_json(c, "POST", path, std::move(body));
}

// GETs a list and hands the text to a reader that reports its error as a plain string. Readers
// that also need the path, like the snapshot one, do not fit this signature.
template <typename T>
Result<std::vector<T>> list_reply(const EngineClient& c, std::string_view path,
                                  Result<std::vector<T>, std::string> (*read)(std::string_view)) {
  auto text = engine_send(c, "GET", path);
  if (!text.ok()) return make_error(std::move(text).error());
  return from_reply(read(text.value()));
}

}  // namespace

Result<std::vector<ImageEntry>> fetch_images_call(EngineClient client) { return list_images(client); }

Result<std::vector<VmSnapshot>> fetch_snapshots_call(EngineClient client, std::string path) {
  auto text = engine_send(client, "GET", path);
  if (!text.ok()) return make_error(std::move(text).error());
  return from_reply(vm_snapshots_from_reply(path, text.value()));
}

Result<std::vector<TemplateDef>> fetch_templates_call(EngineClient client) {
  return list_templates(client);
}

Result<std::vector<CatalogEntry>> fetch_catalog_call(EngineClient client) {
  return list_reply<CatalogEntry>(client, "api/catalog", catalog_entries_from_reply);
}

Result<std::vector<ImportCandidate>> fetch_import_candidates_call(EngineClient client) {
  return list_reply<ImportCandidate>(client, "api/import/scan", import_candidates_from_reply);
}

Result<Job> fetch_job_call(EngineClient client, std::string job_id) {
  return engine_get_job(client, job_path(job_id));
}

Result<Job> start_export_call(EngineClient client, std::string path, Json body) {
  return engine_post_job(client, path, std::move(body));
}

Result<Job> start_catalog_download_call(EngineClient client, std::string catalog_id) {
  // The double braces build an object with one member. The download by URL below posts to the same
  // path, and the member names tell the two requests apart.
  return engine_post_job(client, "api/images/download", Json{{"catalog_id", std::move(catalog_id)}});
}

Result<Job> start_url_download_call(EngineClient client, std::string url, std::string filename) {
  return engine_post_job(client, "api/images/download",
                         Json{{"url", std::move(url)}, {"filename", std::move(filename)}});
}

Result<Job> start_folder_import_call(EngineClient client, Json body) {
  return engine_post_job(client, "api/import/folder", std::move(body));
}

Result<Job> start_clone_call(EngineClient client, std::string path, std::string name, bool link) {
  return engine_post_job(client, path, Json{{"name", std::move(name)}, {"link", link}});
}

Result<Job> start_snapshot_call(EngineClient client, std::string path, std::string tag) {
  return engine_post_job(client, path, Json{{"tag", std::move(tag)}});
}

// Reverting posts to the snapshot's path with "/revert" added, while deleting sends DELETE to the
// path itself, without a body. Both come back as a Job, but by different readers, so only the
// delete branch has to reshape its reading error.
Result<Job> revert_or_delete_snapshot_call(EngineClient client, std::string snapshot_path,
                                           bool revert) {
  if (revert) return engine_post_job(client, snapshot_path + "/revert", empty_object());
  auto text = engine_send(client, "DELETE", snapshot_path);
  if (!text.ok()) return make_error(std::move(text).error());
  auto job = job_from_text(text.value());
  // The reading error alone, without the path in front.
  if (!job.ok()) return make_error(EngineError{std::move(job).error().message, std::nullopt, 0});
  return std::move(job).value();
}

Result<Job> start_image_scan_call(EngineClient client, Json body) {
  return engine_post_job(client, "api/images/scan", std::move(body));
}

Result<Job> start_vm_creation_call(EngineClient client, Json create_request) {
  return engine_post_job(client, "api/vms", std::move(create_request));
}

Result<Json> put_vm_config_call(EngineClient client, std::string path, Json config) {
  return engine_request_json(client, "PUT", path, std::move(config));
}

// The engine answers with a Job, of which only the id is passed on: a job with id "7" becomes
// {"id":"7"}. This gives the call the same Json outcome as the other disk and drive calls.
Result<Json> resize_disk_call(EngineClient client, std::string vm_id, std::uint64_t position,
                              std::int64_t size_gib) {
  auto job = engine_post_job(client, disk_resize_path(vm_id, position), Json{{"size_gib", size_gib}});
  if (!job.ok()) return make_error(std::move(job).error());
  return Json{{"id", std::move(job.value().id)}};
}

Result<Json> add_disk_call(EngineClient client, std::string vm_id, std::int64_t size_gib,
                           std::string format, std::string bus) {
  return post(client, disks_path(vm_id),
              Json{{"size_gib", size_gib}, {"format", std::move(format)}, {"bus", std::move(bus)}});
}

Result<Json> change_cdrom_media_call(EngineClient client, std::string vm_id,
                                     std::uint64_t position, std::optional<std::string> file) {
  Json body = Json::object();
  // With no file the member is sent as an explicit null rather than left out, so the body has a
  // "file" member in either case.
  body["file"] = file ? Json(std::move(*file)) : Json(nullptr);
  return post(client, cdrom_media_path(vm_id, position), std::move(body));
}

Result<Json> fetch_install_offer_call(EngineClient client) {
  return engine_get_json(client, "api/installs/setup");
}

// Posts to the very path that fetch_install_offer_call reads; the method alone separates looking
// from starting.
Result<Json> start_qemu_install_call(EngineClient client) {
  return post(client, "api/installs/setup", empty_object());
}

Result<Json> dismiss_problem_call(EngineClient client, std::string vm_id, std::string code) {
  return post(client, dismiss_problem_path(vm_id, code), empty_object());
}

Result<Json> fetch_caps_call(EngineClient client, std::string install_id) {
  return engine_get_json(client, caps_path(install_id));
}

Result<Json> allow_through_firewall_call(EngineClient client) {
  return post(client, "api/settings/firewall/allow", empty_object());
}

Result<Json> add_install_call(EngineClient client, std::string program_path) {
  return post(client, "api/installs", Json{{"path", std::move(program_path)}});
}

Result<Json> rescan_installs_call(EngineClient client) {
  return post(client, "api/installs/rescan", empty_object());
}

// Sends an empty object as the body and expects a JSON reply, unlike delete_vm_call, which sends
// no body and hands back the reply text unparsed.
Result<Json> delete_call(EngineClient client, std::string path) {
  return engine_request_json(client, "DELETE", path, empty_object());
}

Result<Json> cancel_call(EngineClient client, std::string path) {
  return post(client, path, empty_object());
}

Result<Json> get_json_call(EngineClient client, std::string path) {
  return engine_get_json(client, path);
}

Result<Json> send_monitor_command_call(EngineClient client, std::string path, std::string command) {
  return post(client, path, Json{{"command", std::move(command)}});
}

Result<Json> post_json_call(EngineClient client, std::string path, Json body) {
  return post(client, path, std::move(body));
}

Result<Json> import_found_vm_call(EngineClient client, std::string folder, bool keep_open_forwards) {
  return post(client, "api/import/vm-manager", Json{{"path", std::move(folder)}, {"keep_open_forwards", keep_open_forwards}});
}

Result<Json> review_folder_import_call(EngineClient client, std::string folder) {
  return post(client, "api/import/folder/review", Json{{"path", std::move(folder)}});
}

Result<Json> save_imported_config_call(EngineClient client, Json body) {
  return post(client, "api/vms/import-config", std::move(body));
}

Result<Json> preview_command_line_call(EngineClient client, Json body) {
  return post(client, "api/import/command", std::move(body));
}

Result<Json> preview_new_vm_call(EngineClient client, Json create_request) {
  return post(client, "api/vms/preview", std::move(create_request));
}

Result<Json> put_settings(EngineClient client, Json partial_settings) {
  return engine_request_json(client, "PUT", "api/settings", std::move(partial_settings));
}

// The action goes into the path unencoded, so it must be a fixed word: a slash or question mark in
// it would change which path is requested.
Result<Json> post_power_action_call(EngineClient client, std::string vm_id, std::string action) {
  return post(client, power_action_path(vm_id, action), empty_object());
}

Result<std::string> delete_vm_call(EngineClient client, std::string path) {
  return engine_send(client, "DELETE", path);
}

Result<std::string> add_image_folder_call(EngineClient client, std::string folder) {
  // The folder is copied into the body, not moved, because it is also the return value. The reply
  // only decides between success and failure.
  auto reply = post(client, "api/images/folders", Json{{"path", folder}});
  if (!reply.ok()) return make_error(std::move(reply).error());
  return folder;
}

// Settings and host are both required, and the first failure ends the call. The firewall state is
// an extra: it is asked for only when the settings have lan.enabled true, and otherwise stays
// null.
Result<SettingsBundle> fetch_settings_bundle(EngineClient client) {
  auto settings = engine_get_json(client, "api/settings");
  if (!settings.ok()) return make_error(std::move(settings).error());
  auto host = engine_get_json(client, "api/host");
  if (!host.ok()) return make_error(std::move(host).error());
  SettingsBundle bundle{std::move(settings).value(), std::move(host).value(), Json(nullptr)};
  if (json_true(json_object_member(bundle.settings, "lan"), "enabled")) {
    auto firewall = engine_get_json(client, "api/settings/firewall");
    // A failed firewall request is dropped on purpose of the null default, so the settings and
    // host already fetched are still delivered.
    if (firewall.ok()) bundle.firewall = std::move(firewall).value();
  }
  return bundle;
}

Result<VmWithClient> fetch_vm_call(EngineClient client, std::string path) {
  auto vm = engine_get_json(client, path);
  if (!vm.ok()) return make_error(std::move(vm).error());
  // The client is moved out only after its last request here, and travels with the machine's data
  // so that the follow-up has the very client it was fetched with.
  return VmWithClient{std::move(vm).value(), std::move(client)};
}

// With `resave`, first writes the engine's own list of installs back to it, where any failure ends
// the call. Then asks for the host up to `polls` times, until "qemu_missing" is no longer true.
// Running out of polls is also a success, so the result does not say whether QEMU was found.
Result<Unit> check_qemu_installs_call(EngineClient client, std::uint32_t polls, bool resave,
                                      std::chrono::milliseconds poll_pause) {
  if (resave) {
    auto settings = engine_get_json(client, "api/settings");
    if (!settings.ok()) return make_error(std::move(settings).error());
    // Points into the settings value, which must stay alive until the member has been copied into
    // the body.
    const Json* installs = json_member(settings.value(), "installs");
    Json body = Json::object();
    body["installs"] = installs ? *installs : Json(nullptr);
    auto saved = engine_request_json(client, "PUT", "api/settings", std::move(body));
    if (!saved.ok()) return make_error(std::move(saved).error());
  }
  for (std::uint32_t i = 0; i < polls; ++i) {
    // Pauses before each poll, the first included: 3 polls with a 500 ms pause sleep for up to 1.5
    // s, plus the requests' own time. With 0 polls the loop is skipped.
    std::this_thread::sleep_for(poll_pause);
    auto host = engine_get_json(client, "api/host");
    // A failed poll uses up its turn but does not end the wait.
    if (!host.ok()) continue;
    if (!json_true(host.value(), "qemu_missing")) break;
  }
  return Unit{};
}

// Used by run_on_worker when the work throws: FaultOutcome calls it for outcomes that are not a
// Result. The same error goes into every part, so a follow-up that checks the parts one by one
// needs no extra case.
NewVmData NewVmData::from_fault(const EngineError& e) {
  return NewVmData{make_error(e), make_error(e), make_error(e)};
}

// The requests run one after another, and none depends on the others: if the host request fails,
// the templates and images are still delivered.
NewVmData fetch_new_vm_data_call(EngineClient client) {
  auto templates = list_templates(client);
  auto host = engine_get_json(client, "api/host");
  auto images = list_images(client);
  return NewVmData{std::move(templates), std::move(host), std::move(images)};
}

SettingsAndJobs SettingsAndJobs::from_fault(const EngineError& e) {
  return SettingsAndJobs{make_error(e), make_error(e)};
}

// As in fetch_new_vm_data_call, a failure stays in its own part, so the job list can arrive
// without the settings and the other way round.
SettingsAndJobs fetch_settings_and_jobs_call(EngineClient client) {
  auto settings = engine_get_json(client, "api/settings");
  auto jobs = list_reply<Job>(client, "api/jobs", jobs_from_reply);
  return SettingsAndJobs{std::move(settings), std::move(jobs)};
}

VmsAndHost VmsAndHost::from_fault(const EngineError& e) {
  return VmsAndHost{make_error(e), make_error(e)};
}

// Borrows the client, for callers that keep one during the call; fetch_vms_call below owns its
// copy and is the form for a worker.
VmsAndHost fetch_vms_and_host(const EngineClient& client) {
  auto host = engine_get_json(client, "api/host");
  auto vms = list_reply<VmSummary>(client, "api/vms", vm_summaries_from_reply);
  return VmsAndHost{std::move(host), std::move(vms)};
}

VmsAndHost fetch_vms_call(EngineClient client) { return fetch_vms_and_host(client); }

}  // namespace cv
