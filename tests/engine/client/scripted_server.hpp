#pragma once
// A small loopback HTTP/WebSocket server whose replies a test scripts, for
// what the real engine cannot be made to do.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cv::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Accept the connection, read the request, never answer.
  bool silent = false;
  // Accept a WebSocket upgrade instead of answering over HTTP.
  bool upgrade = false;
  std::string chosen_subprotocol;      // echoed when not empty
  std::vector<std::string> ws_texts;   // sent right after the upgrade
  int ws_pings = 0;                    // pings sent after the texts
};

inline ScriptedReply http_reply(int status, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
inline ScriptedReply silent_reply() {
  ScriptedReply r;
  r.silent = true;
  return r;
}
inline ScriptedReply ws_reply(std::vector<std::string> texts, std::string subprotocol = {},
                              int pings = 0) {
  ScriptedReply r;
  r.upgrade = true;
  r.ws_texts = std::move(texts);
  r.chosen_subprotocol = std::move(subprotocol);
  r.ws_pings = pings;
  return r;
}

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const SeenRequest&)>;
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();

  std::string base_url() const;  // "http://127.0.0.1:PORT/"
  unsigned short port() const;
  std::vector<SeenRequest> requests() const;
  std::size_t connections() const;  // accepted so far
  // Closes every connection that is open now (WebSockets included).
  void drop_connections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cv::test
