// The QMP connection against a monitor socket the test serves itself: it greets,
// negotiates and hands on events, and once closed by its owner it keeps nothing of
// the owner's handler (which holds the owner, who holds the client).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vm/qmp_client.hpp"

namespace cvd {
namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol;

TEST(QmpClient, HandsOnEventsAndLetsGoOfItsHandlerWhenClosed) {
  asio::io_context io;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("corrivan-qmp-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "qmp.sock").string();
  unix_socket::acceptor acceptor(io, unix_socket::endpoint(path));

  // The monitor: greets, answers qmp_capabilities, then sends one event.
  unix_socket::socket monitor(io);
  asio::streambuf in;
  acceptor.async_accept(monitor, [&](boost::system::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    asio::write(monitor, asio::buffer(std::string(R"({"QMP": {"version": {}, "capabilities": []}})" "\n")));
    asio::async_read_until(monitor, in, '\n', [&](boost::system::error_code read_ec, std::size_t) {
      ASSERT_FALSE(read_ec) << read_ec.message();
      asio::write(monitor, asio::buffer(std::string(R"({"return": {}, "id": 0})" "\n"
                                                    R"({"event": "STOP", "data": {}})" "\n")));
    });
  });

  auto client = QmpClient::create(asio::make_strand(io));
  auto owner = std::make_shared<int>(0);  // what a machine's handler holds: the machine
  std::weak_ptr<int> watched = owner;
  std::optional<std::string> event;
  client->set_event_handler([owner, &event](const std::string& e, const nlohmann::json&) { event = e; });
  owner.reset();
  std::optional<bool> connected;
  client->connect(path, std::chrono::seconds(30), [] { return true; },
                  [&](cv::Result<cv::Unit, std::string> r) { connected = r.ok(); });

  asio::steady_timer deadline(io, std::chrono::seconds(60));
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  while (!event && !io.stopped()) io.run_one();
  ASSERT_EQ(connected, std::optional<bool>(true));
  EXPECT_EQ(event, std::optional<std::string>("STOP"));
  EXPECT_FALSE(watched.expired()) << "the handler is kept while the connection is open";

  client->close();
  while (!watched.expired() && !io.stopped()) io.run_one();
  EXPECT_TRUE(watched.expired()) << "a closed client still holds its owner's handler";
  deadline.cancel();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace cvd
