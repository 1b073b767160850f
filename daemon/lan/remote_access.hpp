#pragma once
// Remote access as the settings' `lan` asks for it: the HTTPS listener, its certificate,
// the sign-ins and the name announcement, changed at once when the settings change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/result.hpp"
#include "lan/lan_addresses.hpp"
#include "lan/lan_server.hpp"
#include "lan/mdns_announcer.hpp"
#include "lan/sign_in.hpp"
#include "lan/tls_identity.hpp"
#include "settings/settings_store.hpp"

namespace cvd {

struct EngineContext;

class RemoteAccess {
 public:
  explicit RemoteAccess(EngineContext& ctx);
  ~RemoteAccess();

  // Once the loopback server answers: applies the stored settings.
  void start(std::uint16_t loopback_port, std::string token);
  void stop();

  // The settings hook (SettingsStore::LanApply): runs under the settings' lock.
  cv::Result<cv::Unit, SettingsError> apply(nlohmann::json& next, const nlohmann::json& old, bool password_changed);
  // The derived members of the settings' `lan`.
  void fill_view(nlohmann::json& lan) const;

 private:
  struct Wanted {
    bool on = false;
    std::uint16_t port = 8443;
    std::string label;
    std::string password_hash;
    std::string made_fingerprint;
  };
  static Wanted wanted_from(const nlohmann::json& lan);
  // Brings the running state to `w`. Holds mu_. Returns the fingerprint of a
  // certificate it made ("" when it made none).
  cv::Result<std::string, SettingsError> reconcile_locked(const Wanted& w, bool password_changed);
  void stop_locked();
  bool host_served(std::string_view host) const;
  void sign_in(const boost::asio::ip::address& peer, std::string password, std::string device,
               std::function<void(SignInResult, LanServerHooks::SignedIn)> done);
  void watch_addresses();
  void on_addresses_maybe_changed();

  EngineContext& ctx_;
  std::uint16_t loopback_port_ = 0;
  std::string token_;
  bool started_ = false;

  mutable std::mutex mu_;  // the running state below; never held while calling into the settings
  Wanted current_;
  std::unique_ptr<LanServer> server_;
  std::optional<TlsIdentity> identity_;
  LanAddresses addresses_;
  struct AddressTimer;
  std::unique_ptr<AddressTimer> address_timer_;

  // What requests read: never waits for a reconcile (which may wait for the io threads).
  struct View {
    bool running = false;
    std::uint16_t port = 0;
    std::string label, mdns_name, password_hash, fingerprint;
    bool self_signed = true;
    std::vector<std::string> ipv4, ipv6;
  };
  void publish_view_locked();
  void set_mdns_name(const std::string& name);
  mutable std::mutex view_mu_;
  View view_;
  MdnsAnnouncer announcer_;

  const LanTimes times_;
  SessionTable sessions_;
  SessionTable devices_;  // device cookies: devices that signed in before
  SignInLimiter limiter_;
  CheckQueue checks_;
};

}  // namespace cvd
