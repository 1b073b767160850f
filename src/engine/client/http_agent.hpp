#pragma once
// Internal to the client: the pool of curl easy handles behind one EngineClient.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "engine/client/engine_client.hpp"

namespace cv {

class HttpAgent {
 public:
  explicit HttpAgent(ClientSettings settings);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  const ClientSettings& settings() const { return settings_; }

  // An easy handle with its idle connection, returned to the pool on release.
  struct HandleDeleter {
    HttpAgent* agent;
    void operator()(CURL* h) const { agent->give_back(h); }
  };
  using Handle = std::unique_ptr<CURL, HandleDeleter>;
  Handle take();

 private:
  void give_back(CURL* h);

  ClientSettings settings_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace cv
