#pragma once
// What the catalogue section shows, without widgets: the display order, the chips,
// the guide note and source link of a tile, and which download job belongs to an
// entry with the key that decides whether the tiles need rebuilding.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/image_entry.hpp"
#include "engine/records/job.hpp"

namespace cv {

// The architecture this program was built for, in the engine's naming. A build
// constant: images for this computer are those it runs without emulation.
#if defined(__x86_64__)
inline constexpr std::string_view kAppArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kAppArchitecture = "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kAppArchitecture = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kAppArchitecture = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kAppArchitecture = "s390x";
#else
inline constexpr std::string_view kAppArchitecture = "unknown";
#endif

// 0: this computer's (or unnamed), 1: "any", 2: any other.
int catalogue_arch_rank(const std::optional<std::string>& arch, std::string_view own_arch = kAppArchitecture);

// Positions in `entries` by rank, then by the engine's order.
std::vector<std::size_t> catalogue_display_order(const std::vector<CatalogEntry>& entries,
                                                 std::string_view own_arch = kAppArchitecture);

// The logo family for the entry's operating-system family.
std::string catalogue_logo_family(const std::optional<std::string>& os_family);

// "x86-64, emulated", "ARM64, emulated", "Emulated", "ARM64" or nothing.
std::optional<std::string> catalogue_arch_chip(const CatalogEntry& entry);

// The entry's size: `bytes` when present, else `approx_bytes`.
std::optional<std::int64_t> catalogue_size(const CatalogEntry& entry);
// The size as a chip when it is more than nothing.
std::optional<std::string> catalogue_size_chip(const CatalogEntry& entry);

// Kind, architecture, size and the support note, in that order, as present.
std::vector<std::string> catalogue_chips(const CatalogEntry& entry);

// A guide's notes as one short line: links as their text, no emphasis marks, the
// first sentence only. Nothing for blank notes.
std::optional<std::string> guide_note(const std::string& notes);

// The host of a publisher's page without "www.", or nothing without "://".
std::optional<std::string> link_host(const std::string& homepage);

// The download jobs a render looks at: the ones this page started and every
// active download. One copy per render, so every tile sees the same jobs.
using DownloadJobs = std::map<std::string, Job>;
DownloadJobs download_jobs_of(const std::map<std::string, Job>& jobs,
                              const std::map<std::string, std::string>& catalogue_jobs);

// The job this page started for the entry when the map still has it, else an
// active download whose title holds the entry's label.
const Job* find_download_job(const CatalogEntry& entry, const std::map<std::string, std::string>& catalogue_jobs,
                             const DownloadJobs& jobs);

// Differs whenever the job's presence, state, progress or bytes done differ.
std::string download_state_key(const Job* job);
// Differs whenever what the tile holds differs (a bar and Cancel while queued or
// running, a failure, which button), not with the figures it shows.
std::string download_shape_key(const Job* job);

// The line under a running download's bar.
std::string download_progress_text(const Job& job, const CatalogEntry& entry);

// The failed job's message as a sentence, or "The download failed.".
std::string download_failure_text(const Job& job);

}  // namespace cv
