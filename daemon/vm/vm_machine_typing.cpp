#include "vm/vm_machine_live.hpp"

#include "vm/qmp_client.hpp"

#include <boost/asio/post.hpp>

namespace cvd {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Typed text a machine holds at most: four of the longest texts one request may carry.
constexpr std::size_t kMaxQueuedChords = 4 * 4096;

json key_list(const std::vector<std::string>& keys) {
  json arr = json::array();
  for (const auto& k : keys) arr.push_back({{"type", "qcode"}, {"data", k}});
  return arr;
}

}  // namespace

void VmMachine::send_keys(std::vector<std::string> qcodes, MachineReply reply) {
  auto self = shared_from_this();
  asio::post(strand_, [this, self, qcodes = std::move(qcodes), reply = std::move(reply)] {
    const cv::MachineState st = state();
    if (!live_ || !live_->handshake_done || !st.is_live() || st == cv::MachineState::Starting)
      return reply(Reply::error(409, "Start the virtual machine first."));
    live_->qmp->execute("send-key", {{"keys", key_list(qcodes)}, {"hold-time", 100}}, [reply](QmpReply r) {
      if (!r.ok()) return reply(Reply::error(409, "QEMU refused: " + r.error().desc));
      reply(Reply::json({{"skipped", ""}}));
    });
  });
}

bool VmMachine::type_text(std::vector<std::vector<std::string>> chords) {
  {
    std::lock_guard l(mu_);
    if (typing_queued_ + chords.size() > kMaxQueuedChords) return false;
    typing_queued_ += chords.size();
  }
  auto self = shared_from_this();
  asio::post(strand_, [this, self, chords = std::move(chords)]() mutable {
    if (!live_ || !live_->qmp) {
      std::lock_guard l(mu_);
      typing_queued_ -= chords.size();
      return;
    }
    for (auto& c : chords) live_->typing.push_back(std::move(c));
    type_next();
  });
  return true;
}

// One chord in flight at a time: pings, power actions and monitor commands queue behind
// one send-key, not behind a whole paste.
void VmMachine::type_next() {
  if (!live_ || live_->typing_busy || live_->typing.empty()) return;
  live_->typing_busy = true;
  auto self = shared_from_this();
  const Live* typed_into = live_.get();
  live_->qmp->execute("send-key", {{"keys", key_list(live_->typing.front())}, {"hold-time", 20}},
                      [this, self, typed_into](QmpReply) {
                        if (live_.get() != typed_into) return;  // that QEMU is gone, and its queue with it
                        live_->typing.pop_front();
                        live_->typing_busy = false;
                        {
                          std::lock_guard l(mu_);
                          --typing_queued_;
                        }
                        type_next();
                      });
}

}  // namespace cvd
