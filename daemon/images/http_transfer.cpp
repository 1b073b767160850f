/*
 * Runs one blocking GET in the calling thread and turns libcurl's result into an outcome the
 * caller can act on. run_transfer keeps a Run on its stack and hands its address to three libcurl
 * callbacks: headers collect in it, the first body chunk triggers on_head and then on_data, and
 * the progress callback polls for a cancel. A callback that stops the transfer first records why
 * in the Run, and outcome_of reads those records before it looks at the curl code. fetch_text is a
 * thin layer on top that gathers a bounded body in memory.
 */
#include "images/http_transfer.hpp"

#include <curl/curl.h>

#include "core/test_seams.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/version.hpp"

namespace cvd {

namespace {
// The text for CURLE_TOO_MANY_REDIRECTS in outcome_of spells out this number, so change both
// together.
constexpr long kMaxRedirects = 5;
constexpr long kStallSeconds = 30;
constexpr long kConnectSeconds = 30;
constexpr long kBufferSize = 256 * 1024;

// Lower-cases only `line`, so `name` must already be in lower case.
bool iequal_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Takes digits only, so a sign, a space or the "*" of an unknown total gives nothing. The cap of
// 18 digits keeps the value below 10^18, which fits a signed 64-bit integer without overflow
// checks.
std::optional<std::int64_t> parse_count(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// State of one transfer, shared by the callbacks through their user pointer. It refers to the
// request instead of copying it, which works because curl_easy_perform returns before either goes
// out of scope.
struct Run {
  Run(const TransferRequest& r, CURL* c) : req(r), curl(c) {}

  const TransferRequest& req;
  CURL* curl = nullptr;
  ResponseHead head;
  bool head_sent = false;
  bool cancelled = false;
  std::optional<std::string> abort_message;

  // A header line of any response on the way (redirects included): a status line starts a new one.
  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // Clearing everything keeps a redirect's Content-Length or ETag from being taken for the
      // final response's.
      head = ResponseHead{};
      const auto sp = line.find(' ');
      // In "HTTP/1.1 206 Partial Content" the space is at 8, and the three characters from 9 give
      // 206.
      if (sp != std::string_view::npos) head.status = static_cast<long>(parse_count(line.substr(sp + 1, 3)).value_or(0));
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    const auto is = [&](std::string_view n) { return name.size() == n.size() && iequal_prefix(name, n); };
    if (is("content-length")) {
      head.content_length = parse_count(value);
    } else if (is("etag")) {
      if (!value.starts_with("W/") && !value.empty()) head.etag = std::string(value);  // If-Range needs a strong one
    } else if (is("last-modified")) {
      if (!value.empty()) head.last_modified = std::string(value);
    } else if (is("content-range") && iequal_prefix(value, "bytes ")) {
      const std::string_view range_text = value.substr(6);
      const auto dash = range_text.find('-');
      const auto slash = range_text.find('/');
      if (dash != std::string_view::npos) head.range_start = parse_count(range_text.substr(0, dash));
      if (slash != std::string_view::npos) head.range_total = parse_count(range_text.substr(slash + 1));
    }
  }

  std::optional<std::string> send_head() {
    head_sent = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    return req.on_head ? req.on_head(head) : std::nullopt;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Run*>(user)->header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  const std::size_t n = size * count;
  if (!run->head_sent) {
    if (auto refusal = run->send_head()) {
      run->abort_message = std::move(refusal);
      // A count short of the bytes offered makes libcurl end the transfer with a write error;
      // abort_message, set just before, supplies the text for the user.
      return 0;
    }
  }
  if (run->req.on_data) {
    if (auto refusal = run->req.on_data(data, n)) {
      run->abort_message = std::move(refusal);
      return 0;
    }
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* run = static_cast<Run*>(user);
  if (run->req.cancelled && run->req.cancelled()) {
    // Must be set before the non-zero return ends the transfer, since outcome_of uses it to tell a
    // cancel from a failure.
    run->cancelled = true;
    return 1;
  }
  if (run->req.on_tick) run->req.on_tick();
  return 0;
}

TransferOutcome outcome_of(CURLcode code, Run& run, bool https_start) {
  TransferOutcome out;
  curl_easy_getinfo(run.curl, CURLINFO_RESPONSE_CODE, &out.status);
  // Cancel and abort are tested before the code: a refusal by on_head for an empty body arrives
  // with CURLE_OK and would otherwise count as Done.
  if (run.cancelled) {
    out.end = TransferEnd::Cancelled;
    out.message = "Cancelled.";
    return out;
  }
  if (run.abort_message) {
    out.end = TransferEnd::Aborted;
    out.message = *run.abort_message;
    return out;
  }
  switch (code) {
    case CURLE_OK:
      out.end = TransferEnd::Done;
      return out;
    case CURLE_HTTP_RETURNED_ERROR:
      out.end = TransferEnd::HttpStatus;
      out.message = "The server answered " + std::to_string(out.status) + ".";
      return out;
    // These codes return as Dropped, which tells the caller that resuming is worthwhile; the cases
    // that break out of the switch end as Failed.
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      out.end = TransferEnd::Dropped;
      out.message = "The connection to the server broke off.";
      return out;
    case CURLE_OPERATION_TIMEDOUT:
      out.end = TransferEnd::Dropped;
      out.message = "The server stopped sending.";
      return out;
    case CURLE_UNSUPPORTED_PROTOCOL:
      out.message = https_start ? "The server redirected the download to an insecure address, which Corrivan doesn't follow."
                                : "The server redirected the download to an address that isn't http or https.";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      out.message = "The server redirected the download more than 5 times.";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      out.message = "Corrivan couldn't find the server.";
      break;
    case CURLE_COULDNT_CONNECT:
      out.message = "Corrivan couldn't connect to the server.";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      out.message = "The server's certificate isn't trusted.";
      break;
    default:
      out.message = std::string("The download failed: ") + curl_easy_strerror(code) + ".";
      break;
  }
  out.end = TransferEnd::Failed;
  return out;
}
}  // namespace

void init_http_transfers() { curl_global_init(CURL_GLOBAL_DEFAULT); }

TransferOutcome run_transfer(const TransferRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {TransferEnd::Failed, 0, "Corrivan couldn't start a download."};
  CURL* c = curl.get();
  Run run(request, c);
  const bool https_start = request.url.starts_with("https://");
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect this refuses comes back as CURLE_UNSUPPORTED_PROTOCOL, for which outcome_of picks
  // its text by https_start.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_start ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Turns a status of 400 or above into CURLE_HTTP_RETURNED_ERROR, so an error page isn't passed
  // to on_data as if it were the file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  const std::string user_agent = std::string("Corrivan/") + cv::kVersion;
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  if (const std::string& ca = test_seams().ca_file; !ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &run);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &run);
  // libcurl calls the progress function only with NOPROGRESS off; without this line neither
  // cancelling nor on_tick would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &run);
  std::string range;
  // libcurl keeps a pointer to this list and doesn't copy it, so it must live until
  // curl_easy_perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (request.resume_from) {
    // Resuming at 1000 gives "1000-": from byte 1000 to the end.
    range = std::to_string(*request.resume_from) + "-";
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (request.if_range) headers.reset(curl_slist_append(nullptr, ("If-Range: " + *request.if_range).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  const CURLcode code = curl_easy_perform(c);
  // With an empty body on_write may not have delivered the head, so on_head gets its one call here
  // and can still refuse.
  if (code == CURLE_OK && !run.head_sent && !run.cancelled) {
    if (auto refusal = run.send_head()) run.abort_message = std::move(refusal);
  }
  return outcome_of(code, run, https_start);
}

TextFetch fetch_text(const std::string& url, std::size_t max_bytes, const std::function<bool()>& cancelled) {
  TextFetch fetch;
  std::string body;
  TransferRequest req;
  req.url = url;
  req.cancelled = cancelled;
  req.on_data = [&](const char* data, std::size_t size) -> std::optional<std::string> {
    // Tested before appending, so `body` never grows past max_bytes; an answer of exactly
    // max_bytes is accepted.
    if (body.size() + size > max_bytes) return "The server's answer was larger than expected.";
    body.append(data, size);
    return std::nullopt;
  };
  fetch.outcome = run_transfer(req);
  // Text is set only after a complete transfer; otherwise the partial body is dropped and
  // `outcome` says why.
  if (fetch.outcome.end == TransferEnd::Done) fetch.text = std::move(body);
  return fetch;
}

}  // namespace cvd
