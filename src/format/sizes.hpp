#pragma once
// Display texts for sizes, memory amounts, durations and transfer progress.
// Pure functions: any thread may call them.
//
// Byte counts and MiB amounts come from the engine; a negative one is not a
// size at all and shows as the missing-value form "—".

#include <cstdint>
#include <optional>
#include <string>

namespace cv {

// "{} bytes" below 1024, else KiB/MiB/GiB/TiB with one decimal (ties to even,
// a final ".0" dropped): 1280 -> "1.2 KiB", 1048576 -> "1 MiB".
std::string format_bytes(std::int64_t bytes);

// "{} MiB" below 1024, else GiB, whole or with one decimal: 1536 -> "1.5 GiB".
std::string format_mib(std::int64_t mib);

// "{} d {} h", "{} h {:02} min", "{} min {:02} s" or "{} s"; negative counts as 0.
std::string format_duration(std::int64_t seconds);

// "{done} of {total} · {rate}/s · {time} left", pieces left out when unknown.
std::string transfer_progress_text(std::int64_t bytes_done, std::optional<std::int64_t> bytes_total,
                                   std::optional<std::int64_t> rate_bps);

}  // namespace cv
