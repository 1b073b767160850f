#pragma once
// A QMP connection over QEMU's unix socket: greeting, capabilities, commands
// matched to replies by id, and events. All callbacks run on the executor
// given at creation (the machine's strand).

#include "engine/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace cvd {

struct QmpError {
  std::string cls;   // QMP error class; "Disconnected" when the socket went away
  std::string desc;
};

using QmpReply = cv::Result<nlohmann::json, QmpError>;

class QmpClient : public std::enable_shared_from_this<QmpClient> {
 public:
  using ReplyHandler = std::function<void(QmpReply)>;
  using EventHandler = std::function<void(const std::string& event, const nlohmann::json& data)>;
  using ConnectHandler = std::function<void(cv::Result<cv::Unit, std::string>)>;

  static std::shared_ptr<QmpClient> create(boost::asio::any_io_executor strand);
  ~QmpClient();

  // Retries every 20 ms while QEMU makes its socket; then reads the greeting and runs
  // qmp_capabilities, all within `timeout` (a QEMU that takes the connection but never
  // greets fails too). `keep_trying` is asked before each retry (false: give up, e.g.
  // because QEMU exited).
  void connect(std::string path, std::chrono::milliseconds timeout, std::function<bool()> keep_trying,
               ConnectHandler done);
  void execute(std::string command, nlohmann::json arguments, ReplyHandler done);
  void set_event_handler(EventHandler h);
  // Drops the connection; pending commands fail with "Disconnected".
  void close();
  bool connected() const;

 private:
  explicit QmpClient(boost::asio::any_io_executor strand);
  void read_loop();
  void write_next();
  void handle_line(const std::string& line);
  void connection_lost();
  void handshake_timed_out();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvd
