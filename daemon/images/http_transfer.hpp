#pragma once
// One HTTP(S) GET with libcurl, as every download uses it: the system's trust store
// (or the test engine's, core/test_seams.hpp), http and https only, never https -> http, at most
// 5 redirects, a stall of 30 s at under 1 byte/s ends it, and a cancel lands within
// a second because the progress callback asks at least once a second.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace cvd {

// The final response's status line and the headers a resume needs.
struct ResponseHead {
  long status = 0;
  std::optional<std::int64_t> content_length;
  std::optional<std::int64_t> range_start;  // from Content-Range on a 206
  std::optional<std::int64_t> range_total;
  std::optional<std::string> etag;           // strong validators only
  std::optional<std::string> last_modified;
};

struct TransferRequest {
  std::string url;
  std::optional<std::int64_t> resume_from;  // Range: bytes=N-
  std::optional<std::string> if_range;      // the stored ETag or Last-Modified
  std::function<bool()> cancelled;
  // Called once, before the first body byte (or at the end for an empty body). An
  // error text aborts the transfer with that text.
  std::function<std::optional<std::string>(const ResponseHead&)> on_head;
  // Body bytes of a 2xx response. An error text aborts the transfer with that text.
  std::function<std::optional<std::string>(const char* data, std::size_t size)> on_data;
  std::function<void()> on_tick;  // at least once a second while it runs
};

enum class TransferEnd {
  Done,
  Cancelled,
  Aborted,     // a callback said why (`message`)
  Dropped,     // the connection broke or stalled: worth resuming
  HttpStatus,  // the server answered with an error status (`status`)
  Failed,      // anything else; `message` says what
};

struct TransferOutcome {
  TransferEnd end = TransferEnd::Failed;
  long status = 0;
  std::string message;  // for users, whenever it didn't end Done
};

// libcurl's global set-up, once per process, before any thread uses it.
void init_http_transfers();

TransferOutcome run_transfer(const TransferRequest& request);

// A small text (a folder listing, a SUMS file), at most `max_bytes`.
struct TextFetch {
  std::optional<std::string> text;
  TransferOutcome outcome;
};
TextFetch fetch_text(const std::string& url, std::size_t max_bytes, const std::function<bool()>& cancelled);

}  // namespace cvd
