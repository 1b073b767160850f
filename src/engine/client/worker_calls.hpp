#pragma once
// The blocking engine exchanges that pages run through run_on_worker. Each
// takes its own EngineClient copy and owned inputs. Paths "made by the caller"
// are ready-made (identifiers already encoded, see paths.hpp); the others take
// raw identifiers and build the path here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/client/engine_client.hpp"
#include "engine/client/record_calls.hpp"
#include "engine/records/image_entry.hpp"
#include "engine/records/import_candidate.hpp"
#include "engine/records/job.hpp"
#include "engine/records/template_def.hpp"
#include "engine/records/vm_snapshot.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {

using Json = nlohmann::json;

// Lists and jobs.
Result<std::vector<ImageEntry>> fetch_images_call(EngineClient client);
Result<std::vector<VmSnapshot>> fetch_snapshots_call(EngineClient client, std::string path);
Result<std::vector<TemplateDef>> fetch_templates_call(EngineClient client);
Result<std::vector<CatalogEntry>> fetch_catalog_call(EngineClient client);
Result<std::vector<ImportCandidate>> fetch_import_candidates_call(EngineClient client);
Result<Job> fetch_job_call(EngineClient client, std::string job_id);

// Requests that start a job.
Result<Job> start_export_call(EngineClient client, std::string path, Json body);
Result<Job> start_catalog_download_call(EngineClient client, std::string catalog_id);
Result<Job> start_url_download_call(EngineClient client, std::string url, std::string filename);
// `body`: {"path"} and what the review confirmed ("extra_args", "extra_devices", "keep_open_forwards").
Result<Job> start_folder_import_call(EngineClient client, Json body);
Result<Job> start_clone_call(EngineClient client, std::string path, std::string name, bool link);
Result<Job> start_snapshot_call(EngineClient client, std::string path, std::string tag);
// `snapshot_path` is "api/vms/{id}/snapshots/{tag}"; revert adds "/revert".
Result<Job> revert_or_delete_snapshot_call(EngineClient client, std::string snapshot_path,
                                           bool revert);
Result<Job> start_image_scan_call(EngineClient client, Json body);
Result<Job> start_vm_creation_call(EngineClient client, Json create_request);

// Configuration, disks, drives.
Result<Json> put_vm_config_call(EngineClient client, std::string path, Json config);
// Outcome: {"id": the started job's id}.
Result<Json> resize_disk_call(EngineClient client, std::string vm_id, std::uint64_t position,
                              std::int64_t size_gib);
Result<Json> add_disk_call(EngineClient client, std::string vm_id, std::int64_t size_gib,
                           std::string format, std::string bus);
// `file` empty ejects (sends null).
Result<Json> change_cdrom_media_call(EngineClient client, std::string vm_id,
                                     std::uint64_t position, std::optional<std::string> file);

// QEMU installs, problems, capabilities, firewall.
Result<Json> fetch_install_offer_call(EngineClient client);
Result<Json> start_qemu_install_call(EngineClient client);
Result<Json> dismiss_problem_call(EngineClient client, std::string vm_id, std::string code);
Result<Json> fetch_caps_call(EngineClient client, std::string install_id);
Result<Json> allow_through_firewall_call(EngineClient client);
Result<Json> add_install_call(EngineClient client, std::string program_path);
Result<Json> rescan_installs_call(EngineClient client);
// DELETE on a path made with install_delete_path; sends "{}".
Result<Json> delete_call(EngineClient client, std::string path);

// Generic requests on paths made by the caller.
Result<Json> cancel_call(EngineClient client, std::string path);
Result<Json> get_json_call(EngineClient client, std::string path);
Result<Json> send_monitor_command_call(EngineClient client, std::string path, std::string command);
Result<Json> post_json_call(EngineClient client, std::string path, Json body);

// Import and creation previews.
Result<Json> import_found_vm_call(EngineClient client, std::string folder, bool keep_open_forwards);
// What importing an exported folder would leave out and what it asks for beyond that.
Result<Json> review_folder_import_call(EngineClient client, std::string folder);
Result<Json> save_imported_config_call(EngineClient client, Json body);
Result<Json> preview_command_line_call(EngineClient client, Json body);
Result<Json> preview_new_vm_call(EngineClient client, Json create_request);

// Settings, machines.
Result<Json> put_settings(EngineClient client, Json partial_settings);
// The action word ("start", "shutdown", ...) is placed unencoded.
Result<Json> post_power_action_call(EngineClient client, std::string vm_id, std::string action);
// The reply text, unread.
Result<std::string> delete_vm_call(EngineClient client, std::string path);
// Outcome: the folder that was sent.
Result<std::string> add_image_folder_call(EngineClient client, std::string folder);

// Calls of several exchanges.
struct SettingsBundle {
  Json settings;
  Json host;
  Json firewall;  // null when remote access is off or its request failed
};
Result<SettingsBundle> fetch_settings_bundle(EngineClient client);

struct VmWithClient {
  Json vm;
  EngineClient client;  // the copy that made the request, for the next one
};
Result<VmWithClient> fetch_vm_call(EngineClient client, std::string path);

Result<Unit> check_qemu_installs_call(EngineClient client, std::uint32_t polls, bool resave,
                                      std::chrono::milliseconds poll_pause = std::chrono::seconds(3));

struct NewVmData {
  Result<std::vector<TemplateDef>> templates;
  Result<Json> host;
  Result<std::vector<ImageEntry>> images;
  static NewVmData from_fault(const EngineError& e);
};
NewVmData fetch_new_vm_data_call(EngineClient client);

struct SettingsAndJobs {
  Result<Json> settings;
  Result<std::vector<Job>> jobs;
  static SettingsAndJobs from_fault(const EngineError& e);
};
SettingsAndJobs fetch_settings_and_jobs_call(EngineClient client);

struct VmsAndHost {
  Result<Json> host;
  Result<std::vector<VmSummary>> vms;
  static VmsAndHost from_fault(const EngineError& e);
};
VmsAndHost fetch_vms_and_host(const EngineClient& client);
VmsAndHost fetch_vms_call(EngineClient client);

}  // namespace cv
