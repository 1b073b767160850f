/*
 * Turns the stored `lan` settings into a running HTTPS listener and keeps the two in step. Start,
 * a settings change and the address timer all lead to reconcile_locked, which sets up certificate,
 * server and announcement under mu_ and then copies what requests need into view_. The server's
 * hooks and the announcer's callback use view_mu_ or tables with their own locks, so they don't
 * wait for mu_. Where both mutexes are held, mu_ is taken first. A sign-in passes the limiter,
 * then the check queue, and ends in cookies.
 */
#include "lan/remote_access.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine_context.hpp"
#include "core/log.hpp"
#include "lan/peer_ranges.hpp"
#include "settings/lan_password.hpp"
#include "engine/records/json_members.hpp"

namespace cvd {

namespace {
using json = nlohmann::json;
namespace ssl = boost::asio::ssl;
// At 32 MiB a check, two at once keep password hashing to about 64 MiB however many devices try.
constexpr std::size_t kChecksAtOnce = 2;
constexpr std::size_t kChecksWaiting = 64;
constexpr auto kAddressCheck = std::chrono::seconds(15);
constexpr auto kDeviceIdle = std::chrono::hours(24 * 30);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Asio reports a bad certificate or key by throwing; the exception becomes an error result here,
// so reconcile_locked can refuse the settings while the old server keeps running.
cv::Result<std::shared_ptr<ssl::context>, std::string> tls_context(const TlsIdentity& id) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->use_certificate_chain(boost::asio::buffer(id.cert_pem));
    ctx->use_private_key(boost::asio::buffer(id.key_pem), ssl::context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return cv::make_error(std::string(e.code().message()));
  }
}

SettingsError refusal(std::string message, std::optional<std::string> field = std::nullopt) {
  return SettingsError{std::move(message), std::move(field), 409};
}
}  // namespace

// The header only declares this type, so the unique_ptr holding it must be destroyed in this file,
// where the type is complete.
struct RemoteAccess::AddressTimer {
  explicit AddressTimer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

// The announcer's callback touches only view_mu_ and view_, which are declared before announcer_
// and so outlive it. Password checks are posted to the blocking pool, away from the io threads.
RemoteAccess::RemoteAccess(EngineContext& ctx)
    : ctx_(ctx), announcer_([this](const std::string& name) { set_mdns_name(name); }),
      times_(lan_times()), devices_(kDeviceIdle),
      checks_([&ctx](CheckQueue::Task task) { boost::asio::post(ctx.blocking, std::move(task)); }, kChecksAtOnce,
              kChecksWaiting) {}

RemoteAccess::~RemoteAccess() { stop(); }

RemoteAccess::Wanted RemoteAccess::wanted_from(const json& lan) {
  Wanted w;
  // `lan` has its defaults filled in (SettingsStore::filled_lan).
  w.password_hash = cv::json_text_or_empty(lan, "password_hash");
  // Without a password hash access stays off even when `enabled` is true, so the listener never
  // runs with nothing to check a sign-in against.
  w.on = cv::json_true(lan, "enabled") && !w.password_hash.empty();
  w.port = static_cast<std::uint16_t>(cv::json_member(lan, "port") ? cv::json_integer_member(lan, "port") : 8443);
  w.label = cv::json_text(lan, "hostname").value_or("corrivan");
  w.made_fingerprint = cv::json_text_or_empty(lan, "tls_made_fingerprint");
  return w;
}

void RemoteAccess::start(std::uint16_t loopback_port, std::string token) {
  std::string made;
  {
    std::lock_guard lock(mu_);
    loopback_port_ = loopback_port;
    token_ = std::move(token);
    started_ = true;
    const Wanted w = wanted_from(ctx_.settings.snapshot()["lan"]);
    auto r = reconcile_locked(w, false);
    if (!r.ok()) {
      log_warn("lan", "remote access stays off: " + r.error().message);
    } else {
      made = r.value();
    }
    // The timer is made even when access is off or failed to start; a tick without a server does
    // nothing, and access turned on later is then already being watched.
    address_timer_ = std::make_unique<AddressTimer>(ctx_.io);
  }
  // The fingerprint is saved only after mu_ is released: apply takes mu_ while the settings' lock
  // is held, so calling modify with mu_ held would take the two locks in the opposite order and
  // could deadlock.
  if (!made.empty()) {
    ctx_.settings.modify([&](json& s) {
      s["lan"]["tls_made_fingerprint"] = made;
      return cv::Result<cv::Unit, SettingsError>(cv::Unit{});
    });
  }
  // Locks mu_ itself, so it has to come after the block above has let go of it.
  watch_addresses();
}

void RemoteAccess::stop() {
  std::lock_guard lock(mu_);
  if (address_timer_) address_timer_->timer.cancel();
  // With the pointer gone, a check already under way finds no timer in watch_addresses and doesn't
  // arm another one.
  address_timer_.reset();
  stop_locked();
}

void RemoteAccess::stop_locked() {
  announcer_.stop();
  if (server_) server_->stop();
  server_.reset();
  identity_.reset();
  sessions_.end_all();
  devices_.end_all();
  publish_view_locked();
}

cv::Result<cv::Unit, SettingsError> RemoteAccess::apply(json& next, const json& old, bool password_changed) {
  (void)old;
  std::lock_guard lock(mu_);
  // Before start there is no loopback port or token to serve with. The change is accepted as it
  // is, and start later reads it from the stored settings.
  if (!started_) return cv::Unit{};
  auto made = reconcile_locked(wanted_from(next), password_changed);
  if (!made.ok()) return cv::make_error(made.error());
  // The settings' lock is already held here, so the fingerprint goes straight into the settings
  // being saved instead of through modify.
  if (!made.value().empty()) next["tls_made_fingerprint"] = made.value();
  return cv::Unit{};
}

// Steps that can fail come before current_, identity_ and the view are replaced, so after an error
// the previous server, certificate and password hash stay in use. Sign-ins ended at the top stay
// ended even then.
cv::Result<std::string, SettingsError> RemoteAccess::reconcile_locked(const Wanted& w, bool password_changed) {
  if (password_changed || !w.on) {
    // A new password, or access turned off, ends every sign-in and every open connection,
    // and no device is known to have the password any more.
    sessions_.end_all();
    devices_.end_all();
    if (server_) server_->close_connections();
  }
  if (!w.on) {
    stop_locked();
    current_ = w;
    // stop_locked has already published once, but with the old current_; this second call brings
    // the new port, label and hash into the view.
    publish_view_locked();
    return std::string();
  }
  const LanAddresses addresses = lan_addresses();
  // The certificate is asked for with the label and every current address, which is why a changed
  // address has to come back through here.
  TlsNames names{w.label, addresses.ipv4};
  names.addresses.insert(names.addresses.end(), addresses.ipv6.begin(), addresses.ipv6.end());
  auto id = ensure_tls_identity(ctx_.paths.tls_dir(), names, w.made_fingerprint);
  if (!id.ok()) return cv::make_error(refusal("Corrivan couldn't set up its certificate: " + id.error() + "."));
  auto tls = tls_context(id.value());
  if (!tls.ok()) {
    return cv::make_error(refusal("Corrivan couldn't use the certificate in " + ctx_.paths.tls_dir().string() +
                                  ": " + tls.error() + "."));
  }
  // A new port needs a new listener, while the same port only gets the new TLS context and keeps
  // its socket.
  if (!server_ || server_->port() != w.port) {
    LanServerHooks hooks;
    // None of these hooks may take mu_: stopping a server happens with mu_ held and may wait for
    // the io threads, so a hook waiting for mu_ there would deadlock.
    hooks.host_served = [this](std::string_view host) { return host_served(host); };
    hooks.sign_in = [this](const boost::asio::ip::address& peer, std::string password, std::string device,
                           std::function<void(SignInResult, LanServerHooks::SignedIn)> done) {
      sign_in(peer, std::move(password), std::move(device), std::move(done));
    };
    hooks.session_valid = [this](std::string_view cookie) { return sessions_.check(cookie, Clock::now()); };
    auto fresh = std::make_unique<LanServer>(ctx_.io, loopback_port_, token_, std::move(hooks), times_);
    // The new port is opened before the old server stops. Moving from 8443 to a port that is taken
    // returns an error on the `port` field, and 8443 goes on serving.
    if (auto listening = fresh->listen(w.port); !listening.ok()) {
      return cv::make_error(refusal(listening.error(), "port"));
    }
    if (server_) server_->stop();
    server_ = std::move(fresh);
    server_->start(tls.value());
    log_info("lan", "serving other devices on port " + std::to_string(w.port));
  } else {
    server_->set_tls(tls.value());
  }
  // Only a self-signed certificate with a fingerprint other than the stored one counts as new. If
  // the stored and current fingerprints are equal, the result is "" and callers save nothing.
  const bool made_new = id.value().self_signed && id.value().fingerprint != w.made_fingerprint;
  identity_ = std::move(id).value();
  addresses_ = addresses;
  current_ = w;
  // Later address checks reconcile from current_, so it must already carry the new fingerprint and
  // not the one from the settings passed in.
  if (made_new) current_.made_fingerprint = identity_->fingerprint;
  // An IPv6-only network still gets its name.
  const std::string announced = !addresses.ipv4.empty()   ? addresses.ipv4.front()
                                : !addresses.ipv6.empty() ? addresses.ipv6.front()
                                                          : std::string();
  announcer_.announce(w.label, announced);
  publish_view_locked();
  return made_new ? identity_->fingerprint : std::string();
}

// Called with mu_ held. Readers see port, hash, addresses and fingerprint change together, because
// all are copied under one hold of view_mu_.
void RemoteAccess::publish_view_locked() {
  std::lock_guard lock(view_mu_);
  view_.running = server_ != nullptr;
  view_.port = current_.port;
  view_.label = current_.label;
  view_.password_hash = current_.password_hash;
  view_.fingerprint = identity_ ? identity_->fingerprint : "";
  view_.self_signed = identity_ ? identity_->self_signed : true;
  view_.ipv4 = addresses_.ipv4;
  view_.ipv6 = addresses_.ipv6;
  if (!view_.running) view_.mdns_name.clear();
}

// Runs on the announcer's thread, possibly while stop_locked holds mu_ and waits for the
// announcer, so it must keep to view_mu_.
void RemoteAccess::set_mdns_name(const std::string& name) {
  std::lock_guard lock(view_mu_);
  view_.mdns_name = view_.running ? name : "";
}

// While access is off `urls` is an empty array, and the name and fingerprint members are left
// untouched.
void RemoteAccess::fill_view(json& lan) const {
  std::lock_guard lock(view_mu_);
  json urls = json::array();
  if (view_.running) {
    if (!view_.mdns_name.empty()) lan["mdns_name"] = view_.mdns_name;
    urls = reach_urls(view_.mdns_name, LanAddresses{view_.ipv4, view_.ipv6}, view_.port);
    lan["tls_fingerprint"] = view_.fingerprint;
  }
  lan["urls"] = std::move(urls);
  lan["tls_self_signed"] = view_.self_signed;
}

// A Host header names this computer with the listener's port: against DNS rebinding,
// a page served from another name can't reach the engine through the browser.
bool RemoteAccess::host_served(std::string_view host) const {
  std::lock_guard lock(view_mu_);
  if (!view_.running) return false;
  const std::string h = lower(host);
  const std::string port = ":" + std::to_string(view_.port);
  std::vector<std::string> names = {view_.label, view_.label + ".local", "localhost", "127.0.0.1", "[::1]"};
  if (!view_.mdns_name.empty()) names.push_back(view_.mdns_name);
  for (const auto& a : view_.ipv4) names.push_back(a);
  for (const auto& a : view_.ipv6) names.push_back("[" + a + "]");
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    const std::string name = lower(n);
    // With label "box" and port 8443, "Box:8443" matches and "box" doesn't. Clients leave out the
    // default HTTPS port, so on 443 the bare name is accepted too.
    return h == name + port || (view_.port == 443 && h == name);
  });
}

void RemoteAccess::sign_in(const boost::asio::ip::address& peer, std::string password, std::string device,
                           std::function<void(SignInResult, LanServerHooks::SignedIn)> done) {
  // A device that signed in before is counted by its cookie: whoever shares its address
  // or prefix can't lock it out.
  const bool known = !device.empty() && devices_.check(device, Clock::now());
  // The "device " prefix keeps these keys apart from address keys in the limiter's table. Device
  // and address are then the same string, so the rules for IPv6 prefixes don't apply.
  const std::string holder = known ? "device " + SessionTable::holder(device) : "";
  const SignInSource counted = known ? SignInSource{holder, holder} : SignInSource{sign_in_key(peer), connection_key(peer)};
  // An admitted attempt is counted from here on, so each path below must hand `admit` back once,
  // through end or drop; otherwise its place stays taken.
  const auto admit = limiter_.begin(counted, Clock::now());
  if (admit == SignInLimiter::Admit::Refused) return done(SignInResult::TooMany, {});
  std::string hash;
  {
    std::lock_guard lock(view_mu_);
    hash = view_.password_hash;
  }
  // Both closures own `done`'s one copy between them: exactly one of them runs.
  auto answer = std::make_shared<std::function<void(SignInResult, LanServerHooks::SignedIn)>>(std::move(done));
  auto check = [this, counted, known, admit, address = peer.to_string(), password = std::move(password),
                hash = std::move(hash), answer]() mutable {
    const bool right = !hash.empty() && lan_password_matches(password, hash);
    std::fill(password.begin(), password.end(), '\0');
    // The result is recorded before the answer goes out, so the client's next attempt meets the
    // updated counts.
    limiter_.end(counted, admit, right, Clock::now());
    if (!right) {
      log_info("lan", "a wrong password from " + address);
      return (*answer)(SignInResult::Wrong, {});
    }
    // A device already known gets an empty device cookie here, since the one it sent is still
    // valid.
    LanServerHooks::SignedIn in{sessions_.create(Clock::now()), known ? "" : devices_.create(Clock::now())};
    (*answer)(SignInResult::Right, std::move(in));
  };
  auto busy = [this, counted, admit, answer] {
    limiter_.drop(counted, admit, Clock::now());
    (*answer)(SignInResult::Busy, {});
  };
  checks_.submit(admit == SignInLimiter::Admit::First, std::move(check), std::move(busy));
}

void RemoteAccess::watch_addresses() {
  std::lock_guard lock(mu_);
  if (!address_timer_) return;
  address_timer_->timer.expires_after(kAddressCheck);
  // The wait fires once and is armed again only after the check has finished, so checks don't
  // overlap. The check runs on the blocking pool because a reconcile may wait for the io threads.
  // Cancelling gives an error code, which ends the chain.
  address_timer_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    boost::asio::post(ctx_.blocking, [this] {
      on_addresses_maybe_changed();
      watch_addresses();
    });
  });
}

// New addresses (another network, a new lease): a new certificate of our own, a new
// announcement and new urls.
void RemoteAccess::on_addresses_maybe_changed() {
  std::string made;
  {
    std::lock_guard lock(mu_);
    if (!server_ || lan_addresses() == addresses_) return;
    // Passing false for password_changed keeps sign-ins and open connections through a change of
    // address.
    auto r = reconcile_locked(current_, false);
    if (!r.ok()) {
      log_warn("lan", r.error().message);
      return;
    }
    made = r.value();
  }
  if (made.empty()) return;
  ctx_.settings.modify([&](json& s) {
    s["lan"]["tls_made_fingerprint"] = made;
    return cv::Result<cv::Unit, SettingsError>(cv::Unit{});
  });
}

}  // namespace cvd
