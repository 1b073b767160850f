/*
 * Speaks QMP as one JSON object per line over a unix socket. connect() retries until the socket
 * opens, then one read loop hands each line on as the greeting, an event or a reply, while writes
 * leave one at a time from a queue. The state all sits in Impl and has no lock: connect(),
 * execute() and close() post their work to the executor, which has to run handlers one after
 * another. A lost connection, a handshake timeout and close() each fail the waiting commands.
 */
#include "vm/qmp_client.hpp"
#include "engine/records/json_members.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <map>

namespace cvd {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol::socket;
using nlohmann::json;

struct QmpClient::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(ex), socket(ex), timer(ex) {}

  asio::any_io_executor strand;
  unix_socket socket;
  asio::steady_timer timer;
  asio::streambuf in;
  std::deque<std::string> out;
  // Handlers of commands not answered yet, by id; those still held in `early` are here too.
  std::map<std::uint64_t, ReplyHandler> pending;
  // Starts at 1 because id 0 belongs to qmp_capabilities.
  std::uint64_t next_id = 1;
  bool open = false;          // socket connected and not yet lost
  // Counts the connections lost: a read or write of one already lost finds it
  // changed and leaves the queue alone (it was emptied, or is the next connection's).
  std::uint64_t lost = 0;
  // Nothing sets this back, so a connect() after close() fails with "closed".
  bool closed_by_us = false;
  EventHandler on_event;
  // While set, the handshake is unfinished and connected() is false even though the socket is
  // open.
  ConnectHandler connecting;  // until qmp_capabilities answers
  bool connect_pending = false; // from connect() until it succeeds or gives up
  bool greeted = false;
  // Commands asked for before the greeting go out right behind qmp_capabilities,
  // in the same write: under TCG each round trip waits for the vCPU thread.
  std::deque<std::string> early;

  void fail_pending(const char* why) {
    // Moved out first, so the handlers run with the map and the early queue already empty.
    auto p = std::move(pending);
    pending.clear();
    early.clear();
    for (auto& [id, h] : p) h(cv::make_error(QmpError{"Disconnected", why}));
  }
};

std::shared_ptr<QmpClient> QmpClient::create(asio::any_io_executor strand) {
  return std::shared_ptr<QmpClient>(new QmpClient(strand));
}

QmpClient::QmpClient(asio::any_io_executor strand) : impl_(std::make_unique<Impl>(strand)) {}
QmpClient::~QmpClient() = default;

// Reads Impl directly, as set_event_handler does, without a post; both therefore belong on the
// strand.
bool QmpClient::connected() const { return impl_->open && !impl_->connecting; }
void QmpClient::set_event_handler(EventHandler h) { impl_->on_event = std::move(h); }

void QmpClient::connect(std::string path, std::chrono::milliseconds timeout, std::function<bool()> keep_trying,
                        ConnectHandler done) {
  auto self = shared_from_this();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // One attempt; on failure it schedules itself again through the timer.
  struct Attempt : std::enable_shared_from_this<Attempt> {
    std::shared_ptr<QmpClient> client;
    std::string path;
    std::chrono::steady_clock::time_point deadline;
    std::function<bool()> keep_trying;
    ConnectHandler done;
    void run() {
      Impl& s = *client->impl_;
      if (s.closed_by_us) {
        s.connect_pending = false;
        s.fail_pending("QEMU's monitor was closed.");
        return done(cv::make_error(std::string("closed")));
      }
      // Each attempt starts with a new socket, as the failed one before it was closed.
      s.socket = unix_socket(s.strand);
      auto me = shared_from_this();
      s.socket.async_connect(asio::local::stream_protocol::endpoint(path), [me](boost::system::error_code ec) {
        Impl& s = *me->client->impl_;
        if (!ec && !s.closed_by_us) {
          // From here the attempt is over: the handler waits in Impl for the answer to
          // qmp_capabilities, a lost connection or the timeout, whichever comes first.
          s.connecting = std::move(me->done);
          s.open = true;
          me->client->read_loop();
          // The greeting and the capabilities answer count against the same deadline.
          s.timer.expires_at(me->deadline);
          s.timer.async_wait([client = me->client](boost::system::error_code e) {
            if (!e) client->handshake_timed_out();
          });
          return;
        }
        boost::system::error_code ignored;
        s.socket.close(ignored);
        // The deadline is checked after a failure, so even a zero timeout gets one attempt. An
        // empty keep_trying means go on until the deadline.
        bool give_up = s.closed_by_us || std::chrono::steady_clock::now() >= me->deadline ||
                       (me->keep_trying && !me->keep_trying());
        if (give_up) {
          s.connect_pending = false;
          s.fail_pending("QEMU's monitor didn't answer.");
          return me->done(cv::make_error("QMP socket: " + ec.message()));
        }
        s.timer.expires_after(std::chrono::milliseconds(20));
        // The error code isn't looked at: when close() cancels this wait, run() is still called,
        // sees closed_by_us and reports the failure to `done`.
        s.timer.async_wait([me](boost::system::error_code) { me->run(); });
      });
    }
  };
  auto a = std::make_shared<Attempt>();
  a->client = self;
  a->path = std::move(path);
  a->deadline = deadline;
  a->keep_trying = std::move(keep_trying);
  a->done = std::move(done);
  asio::post(impl_->strand, [a] {
    a->client->impl_->connect_pending = true;
    a->run();
  });
}

void QmpClient::read_loop() {
  auto self = shared_from_this();
  asio::async_read_until(impl_->socket, impl_->in, '\n', [this, self, lost = impl_->lost](boost::system::error_code ec,
                                                                                          std::size_t n) {
    Impl& s = *impl_;
    if (lost != s.lost) return;
    if (ec) {
      connection_lost();
      return;
    }
    // `n` runs up to and including the newline. The buffer may already hold part of the next line
    // or several more, so exactly `n` bytes are taken out and the rest waits for the next read.
    std::string line(asio::buffers_begin(s.in.data()), asio::buffers_begin(s.in.data()) + static_cast<long>(n));
    s.in.consume(n);
    handle_line(line);
    if (s.open) read_loop();
  });
}

void QmpClient::handle_line(const std::string& line) {
  Impl& s = *impl_;
  // With exceptions off, text that isn't JSON gives a discarded value, which isn't an object and
  // is dropped below.
  json msg = json::parse(line, nullptr, false);
  if (!msg.is_object()) return;
  if (msg.contains("QMP")) {
    // The greeting: negotiate, then the connection is usable.
    json cmd{{"execute", "qmp_capabilities"}, {"id", 0}};
    bool idle = s.out.empty();
    s.greeted = true;
    s.out.push_back(cmd.dump() + "\n");
    // Placed behind qmp_capabilities because QEMU refuses other commands until that one has been
    // accepted.
    for (auto& line : s.early) s.out.push_back(std::move(line));
    s.early.clear();
    if (idle) write_next();
    return;
  }
  if (msg.contains("event")) {
    if (s.on_event && msg["event"].is_string()) {
      json data = msg.contains("data") ? msg["data"] : json::object();
      s.on_event(msg["event"].get<std::string>(), data);
    }
    return;
  }
  // Replies without a usable id can't be matched to a handler and are dropped.
  if (!msg.contains("id") || !msg["id"].is_number_unsigned()) return;
  std::uint64_t id = msg["id"].get<std::uint64_t>();
  if (id == 0) {
    s.connect_pending = false;
    // The handshake is answered, so its deadline must not fire any more.
    s.timer.cancel();
    if (s.connecting) {
      auto c = std::move(s.connecting);
      s.connecting = nullptr;
      if (msg.contains("error")) c(cv::make_error(std::string("qmp_capabilities was refused")));
      else c(cv::Unit{});
    }
    return;
  }
  auto it = s.pending.find(id);
  if (it == s.pending.end()) return;
  // Taken out of the map before the call, so a second reply with the same id finds nothing and the
  // handler runs once.
  ReplyHandler h = std::move(it->second);
  s.pending.erase(it);
  if (msg.contains("error")) {
    const json& e = msg["error"];
    h(cv::make_error(QmpError{cv::json_text(e, "class").value_or("GenericError"), cv::json_text_or_empty(e, "desc")}));
  } else {
    h(msg.contains("return") ? msg["return"] : json::object());
  }
}

void QmpClient::write_next() {
  auto self = shared_from_this();
  Impl& s = *impl_;
  // The write reads the front string until its handler runs, so the string stays queued until
  // then. Commands added meanwhile go to the back, which doesn't move the front of a deque.
  asio::async_write(s.socket, asio::buffer(s.out.front()), [this, self, lost = s.lost](boost::system::error_code ec,
                                                                                       std::size_t) {
    Impl& s = *impl_;
    // A write that finished as its connection was lost: the queue it wrote from is gone.
    if (lost != s.lost) return;
    if (ec) {
      s.out.clear();
      connection_lost();
      return;
    }
    s.out.pop_front();
    if (!s.out.empty()) write_next();
  });
}

void QmpClient::connection_lost() {
  Impl& s = *impl_;
  // Makes a second call harmless, for instance close() after the socket has already failed.
  if (!s.open) return;
  s.open = false;
  // Without this, the cancelled read of the old connection could report its error after a new
  // connect() and take the new connection down.
  ++s.lost;
  boost::system::error_code ignored;
  s.socket.close(ignored);
  s.out.clear();
  s.greeted = false;
  s.connect_pending = false;
  s.fail_pending("QEMU's monitor closed.");
  // Lost during the handshake: the waiting commands have failed by now, and the connect handler
  // hears of it last.
  if (s.connecting) {
    auto c = std::move(s.connecting);
    s.connecting = nullptr;
    c(cv::make_error(std::string("QEMU closed its monitor during the greeting")));
  }
}

void QmpClient::handshake_timed_out() {
  Impl& s = *impl_;
  // The timer may have fired just before the answer to qmp_capabilities cancelled it; `connecting`
  // is empty then and nothing is torn down.
  if (!s.open || !s.connecting) return;
  auto c = std::move(s.connecting);
  s.connecting = nullptr;
  s.open = false;
  ++s.lost;
  s.greeted = false;
  s.connect_pending = false;
  boost::system::error_code ignored;
  s.socket.close(ignored);
  s.out.clear();
  s.fail_pending("QEMU's monitor didn't answer.");
  c(cv::make_error(std::string("QEMU's monitor took the connection but didn't greet in time")));
}

void QmpClient::execute(std::string command, json arguments, ReplyHandler done) {
  auto self = shared_from_this();
  asio::post(impl_->strand, [this, self, command = std::move(command), arguments = std::move(arguments),
                             done = std::move(done)]() mutable {
    Impl& s = *impl_;
    bool usable = s.open && s.greeted;
    // Commands are accepted while connect() is still trying. Its post has to run before this one
    // for connect_pending to be set.
    if (!usable && !s.connect_pending) {
      done(cv::make_error(QmpError{"Disconnected", "QEMU's monitor isn't connected."}));
      return;
    }
    std::uint64_t id = s.next_id++;
    json msg{{"execute", command}, {"id", id}};
    if (arguments.is_object() && !arguments.empty()) msg["arguments"] = std::move(arguments);
    s.pending.emplace(id, std::move(done));
    // Without indentation the dump is a single line, as the framing needs. Invalid UTF-8 is
    // replaced, where the default would throw.
    std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (!usable) {
      s.early.push_back(std::move(line));
      return;
    }
    s.out.push_back(std::move(line));
    // A size of 1 means the queue was empty and no write is running. Otherwise the running write's
    // handler picks this line up; two writes at once could mix their bytes.
    if (s.out.size() == 1) write_next();
  });
}

void QmpClient::close() {
  auto self = shared_from_this();
  asio::post(impl_->strand, [this, self] {
    Impl& s = *impl_;
    s.closed_by_us = true;
    s.timer.cancel();
    connection_lost();
    boost::system::error_code ignored;
    // connection_lost() returns early while a connect attempt is still open, so the socket is
    // closed here too, which ends that attempt.
    s.socket.close(ignored);
    // Closed by us, it has no more events to hand on. Its owner's handler holds the
    // owner, which holds this client: kept, the two would keep each other forever.
    s.on_event = nullptr;
  });
}

}  // namespace cvd
