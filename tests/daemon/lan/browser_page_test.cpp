// The page other devices use, in a real browser: headless Chromium loads it over HTTPS
// on loopback, signs in (after a wrong password) and shows the machines with their
// states, keeps the focus while machine events arrive and names every control, read
// back through the DevTools protocol.
#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "daemon/lan/lan_client.hpp"
#include "daemon/vm/vm_test_support.hpp"

namespace {
using namespace cvtest;
using nlohmann::json;

const std::string kPagePassword = "kitchen table 42";

// base64(SHA-256(SubjectPublicKeyInfo)): lets Chromium trust exactly this certificate.
std::string spki_hash(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  X509_free(cert);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, sizeof digest);
  return reinterpret_cast<char*>(out);
}

std::optional<std::string> find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// Chromium driven over --remote-debugging-pipe (commands on fd 3, replies on fd 4,
// each JSON message ended by a NUL byte).
class Browser {
 public:
  Browser(const std::string& program, const fs::path& profile, const std::string& spki, const fs::path& log) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, to[0], 3);
    posix_spawn_file_actions_adddup2(&fa, from[1], 4);
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string(),
                                     "--remote-debugging-pipe",
                                     "--ignore-certificate-errors-spki-list=" + spki,
                                     "--window-size=900,700",
                                     "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    write_fd_ = to[1];
    read_fd_ = from[0];
  }
  ~Browser() {
    ::close(write_fd_);
    ::close(read_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends a command and waits for its reply (events in between are skipped).
  std::optional<json> call(const std::string& method, json params = json::object(), const std::string& session = "",
                           std::chrono::milliseconds deadline = 30s) {
    json msg = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    const std::string text = msg.dump() + std::string(1, '\0');
    if (::write(write_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (auto reply = next_message(end))
      if (reply->value("id", -1) == next_id_) return reply;
    return std::nullopt;
  }

  // The next event `method` that `matches`, or none when none came within the deadline.
  std::optional<json> wait_event(const std::string& method, const std::function<bool(const json&)>& matches = {},
                                 std::chrono::milliseconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (auto message = next_message(end))
      if (message->value("method", "") == method && (!matches || matches(*message))) return message;
    return std::nullopt;
  }

  // Evaluates `expression` in the page until it gives something other than false, null or "".
  json wait_for(const std::string& session, const std::string& expression, std::chrono::milliseconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    json value;
    while (std::chrono::steady_clock::now() < end) {
      const auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
      if (r && r->contains("result")) value = (*r)["result"]["result"].value("value", json());
      if (!value.is_null() && value != false && value != "") return value;
      std::this_thread::sleep_for(100ms);
    }
    return value;
  }

  void evaluate(const std::string& session, const std::string& expression) {
    call("Runtime.evaluate", {{"expression", expression}}, session);
  }

  bool screenshot(const std::string& session, const fs::path& file) {
    const auto r = call("Page.captureScreenshot", {{"format", "png"}}, session);
    if (!r || !r->contains("result")) return false;
    const std::string b64 = (*r)["result"].value("data", "");
    std::string png(3 * b64.size() / 4 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n <= 0) return false;
    std::size_t pad = 0;
    for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
    png.resize(static_cast<std::size_t>(n) - pad);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << png;
    return true;
  }

  bool started() const { return pid_ > 0; }

 private:
  // The next message from the browser (a reply or an event), or none by `end`.
  std::optional<json> next_message(std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
      const auto zero = pending_.find('\0');
      if (zero != std::string::npos) {
        const json message = json::parse(pending_.substr(0, zero), nullptr, false);
        pending_.erase(0, zero + 1);
        if (message.is_object()) return message;
        continue;
      }
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1;
  int next_id_ = 0;
  std::string pending_;
};

// An engine with two machines, "Box one" running and "Box two" stopped, remote access
// on, and Chromium showing its page at the sign-in form.
class RemotePage : public testing::Test {
 protected:
  void SetUp() override {
    const auto chromium = find_chromium();
    ASSERT_TRUE(chromium) << "chromium isn't installed (scripts/setup.sh installs it)";
    write_machine(root_, "box-one", tiny_machine("Box one", "0b0a0a0a-0000-4000-8000-000000000001"));
    write_machine(root_, "box-two", tiny_machine("Box two", "0b0a0a0a-0000-4000-8000-000000000002"));
    engine_.emplace(root_);
    ASSERT_TRUE(engine_->wait_ready()) << engine_->log();
    const auto started = engine_->post("api/vms/box-one/actions/start", "{}");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::uint16_t port = free_port();
    ASSERT_EQ(enable_remote_access(*engine_, kPagePassword, port).status, 200u);

    const std::string spki = spki_hash(read_text_file(root_.config_home() / "corrivan" / "tls" / "cert.pem"));
    ASSERT_FALSE(spki.empty());
    browser_.emplace(*chromium, root_.path / "chromium-profile", spki, root_.path / "chromium.log");
    ASSERT_TRUE(browser_->started());
    const auto target =
        browser_->call("Target.createTarget", {{"url", "https://127.0.0.1:" + std::to_string(port) + "/"}});
    ASSERT_TRUE(target && target->contains("result")) << (target ? target->dump() : "no reply");
    const auto attached = browser_->call("Target.attachToTarget",
                                         {{"targetId", (*target)["result"]["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached && attached->contains("result"));
    session_ = (*attached)["result"]["sessionId"];
    ASSERT_EQ(browser_->wait_for(session_, "document.getElementById('sign-in').checkVisibility()"), true)
        << read_text_file(root_.path / "chromium.log");
  }

  void TearDown() override {
    browser_.reset();
    kill_qemus_under(root_.path);
  }

  void sign_in(const std::string& password) {
    browser_->evaluate(session_, "(p => { document.getElementById('password').value = p; "
                                 "document.getElementById('sign-in').requestSubmit(); })(" +
                                     json(password).dump() + ")");
  }

  // Each machine row as [name, state, [its buttons' texts]], once both rows are shown.
  json shown_machines() {
    return browser_->wait_for(
        session_,
        "(() => { const rows = [...document.querySelectorAll('li.machine')]; "
        "if (!document.getElementById('machines').checkVisibility() || rows.length < 2) return ''; "
        "if (document.getElementById('sign-in').checkVisibility()) return 'the sign-in form is still shown'; "
        "return rows.map(li => [li.querySelector('.name').textContent, li.querySelector('.state').textContent, "
        "[...li.querySelectorAll('button')].map(b => b.textContent)]); })()");
  }

  // Puts the focus on the button named `label`, remembered for focused().
  bool focus(const std::string& label) {
    return browser_->wait_for(session_, "(l => { const b = [...document.querySelectorAll('button')]"
                                        ".find(b => b.getAttribute('aria-label') === l); "
                                        "if (!b) return false; b.focus(); window.focusedByTest = b; "
                                        "return document.activeElement === b; })(" +
                                            json(label).dump() + ")") == true;
  }

  // [whether the focus is still on the element focus() put it on, the name of where it is].
  json focused() {
    return browser_->wait_for(session_, "(b => [b === window.focusedByTest, b.getAttribute('aria-label') || b.tagName])"
                                        "(document.activeElement)");
  }

  // What a screen reader meets by Tab on the page as it is: every focusable node of
  // Chromium's accessibility tree as [role, name], with its description when it has one.
  json focusable_names() {
    json out = json::array();
    const auto tree = browser_->call("Accessibility.getFullAXTree", json::object(), session_);
    if (!tree || !tree->contains("result")) return out;
    for (const auto& node : (*tree)["result"].value("nodes", json::array())) {
      if (node.value("ignored", false)) continue;
      bool focusable = false;
      for (const auto& p : node.value("properties", json::array()))
        if (p.value("name", "") == "focusable" && p.value("/value/value"_json_pointer, false)) focusable = true;
      if (!focusable) continue;
      json named = {node.value("/role/value"_json_pointer, ""), node.value("/name/value"_json_pointer, "")};
      if (const std::string d = node.value("/description/value"_json_pointer, ""); !d.empty()) named.push_back(d);
      out.push_back(named);
    }
    return out;
  }

  EngineRoot root_;
  std::optional<EngineProcess> engine_;
  std::optional<Browser> browser_;
  std::string session_;
};

TEST_F(RemotePage, SignsInAndShowsTheMachinesWithTheirStates) {
  sign_in("not it at all");
  EXPECT_EQ(browser_->wait_for(session_, "document.getElementById('sign-in-error').checkVisibility() ? "
                                         "document.getElementById('sign-in-error').textContent : ''"),
            "That password isn't right.");
  browser_->screenshot(session_, fs::path(CORRIVAN_BIN_DIR) / "../screenshots/remote-page-sign-in.png");

  sign_in(kPagePassword);
  EXPECT_EQ(shown_machines(), json::parse(R"([["Box one","Running",["Shut down","Pause","Reset","Force stop"]],
                                             ["Box two","Stopped",["Start"]]])"));
  browser_->screenshot(session_, fs::path(CORRIVAN_BIN_DIR) / "../screenshots/remote-page-machines.png");

  // Force stop asks first, as the desktop does: declined, nothing is sent; accepted,
  // the action reaches the machine and its new state comes back. The click goes
  // from a timer, so the evaluation answers before the question holds the page.
  ASSERT_TRUE(browser_->call("Page.enable", json::object(), session_));
  const std::string force_stop = "setTimeout(() => document.querySelector("
                                 "'li.machine[data-id=\"box-one\"] button:nth-child(4)').click(), 0)";
  for (const bool accept : {false, true}) {
    browser_->evaluate(session_, force_stop);
    const auto asked = browser_->wait_event("Page.javascriptDialogOpening");
    ASSERT_TRUE(asked) << "no question";
    EXPECT_EQ((*asked)["params"].value("type", ""), "confirm");
    const std::string message = (*asked)["params"].value("message", "");
    EXPECT_EQ(message.rfind("Force stop Box one?", 0), 0u) << message;
    EXPECT_NE(message.find("Unsaved work in the guest will be lost"), std::string::npos) << message;
    ASSERT_TRUE(browser_->call("Page.handleJavaScriptDialog", {{"accept", accept}}, session_));
    if (!accept) {
      EXPECT_EQ(
          browser_->wait_for(session_, "document.querySelector('li.machine[data-id=\"box-one\"] .state').textContent"),
          "Running");
      EXPECT_EQ(engine_->get("api/vms/box-one").json()["vm"].value("state", ""), "running");
    }
  }
  EXPECT_EQ(browser_->wait_for(session_, "(() => { const s = document.querySelector("
                                         "'li.machine[data-id=\"box-one\"] .state'); "
                                         "return s && s.textContent === 'Stopped'; })()"),
            true);
}

// A running machine's readings come about once a second; a keyboard user's focus on
// one of its buttons, and a screen reader's place, must outlast them, and the press
// of that button too.
TEST_F(RemotePage, KeepsTheFocusWhileMachineEventsArrive) {
  // Frames of sockets opened from now on are reported; the page opens its stream at sign-in.
  ASSERT_TRUE(browser_->call("Network.enable", json::object(), session_));
  ASSERT_TRUE(browser_->call("Page.enable", json::object(), session_));
  sign_in(kPagePassword);
  ASSERT_EQ(shown_machines(), json::parse(R"([["Box one","Running",["Shut down","Pause","Reset","Force stop"]],
                                             ["Box two","Stopped",["Start"]]])"));
  ASSERT_TRUE(focus("Reset Box one"));
  const auto about_box_one = [](const json& event) {
    const json m = json::parse(event.value("/params/response/payloadData"_json_pointer, ""), nullptr, false);
    return m.is_object() && m.value("type", "") == "vm" && m.value("/vm/id"_json_pointer, "") == "box-one";
  };
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(browser_->wait_event("Network.webSocketFrameReceived", about_box_one)) << "machine event " << i;
  EXPECT_EQ(focused(), json::parse(R"([true, "Reset Box one"])"));

  // Pressed and asked, the button keeps the focus while the engine answers and after.
  // The page's own fetch is watched to see the answer come.
  browser_->evaluate(session_, "(() => { const fetched = window.fetch; window.fetch = async (...a) => { "
                               "const r = await fetched(...a); "
                               "if (String(a[0]).endsWith('/actions/reset')) window.resetAnswered = true; "
                               "return r; }; "
                               "setTimeout(() => window.focusedByTest.click(), 0); })()");
  ASSERT_TRUE(browser_->wait_event("Page.javascriptDialogOpening")) << "no question";
  ASSERT_TRUE(browser_->call("Page.handleJavaScriptDialog", {{"accept", true}}, session_));
  ASSERT_EQ(browser_->wait_for(session_, "window.resetAnswered === true"), true);
  EXPECT_EQ(focused(), json::parse(R"([true, "Reset Box one"])"));
}

// A machine renamed elsewhere moves to its place in the list with its buttons named
// anew; one removed leaves it. The focus on another machine's button stays throughout.
TEST_F(RemotePage, FollowsARenamedAndARemovedMachine) {
  sign_in(kPagePassword);
  ASSERT_TRUE(shown_machines().is_array());
  ASSERT_TRUE(focus("Reset Box one"));
  const std::string rows = "[...document.querySelectorAll('li.machine')].map(li => "
                           "[li.querySelector('.name').textContent, "
                           "[...li.querySelectorAll('button')].map(b => b.getAttribute('aria-label'))])";
  const std::string renamed_first = "document.querySelector('li.machine .name').textContent === 'A box'";

  const auto renamed = engine_->put("api/vms/box-two/config",
                                    tiny_machine("A box", "0b0a0a0a-0000-4000-8000-000000000002").dump());
  ASSERT_EQ(renamed.json().value("ok", false), true) << renamed.body;
  ASSERT_EQ(browser_->wait_for(session_, renamed_first), true);
  EXPECT_EQ(browser_->wait_for(session_, rows), json::parse(R"([["A box",["Start A box"]],
      ["Box one",["Shut down Box one","Pause Box one","Reset Box one","Force stop Box one"]]])"));
  EXPECT_EQ(focused(), json::parse(R"([true, "Reset Box one"])"));

  ASSERT_EQ(engine_->del("api/vms/box-two?files=delete").status, 200u);
  ASSERT_EQ(browser_->wait_for(session_, "document.querySelectorAll('li.machine').length === 1"), true);
  EXPECT_EQ(browser_->wait_for(session_, rows), json::parse(R"([
      ["Box one",["Shut down Box one","Pause Box one","Reset Box one","Force stop Box one"]]])"));
  EXPECT_EQ(focused(), json::parse(R"([true, "Reset Box one"])"));
}

// Every control a keyboard or screen-reader user lands on has a name of its own, on the
// sign-in form and on the list of machines.
TEST_F(RemotePage, NamesEveryFocusableControl) {
  EXPECT_EQ(focusable_names(),
            json::parse(R"([["RootWebArea","Corrivan"],["textbox","Password"],["button","Sign in"]])"));
  sign_in(kPagePassword);
  ASSERT_TRUE(shown_machines().is_array());
  EXPECT_EQ(focusable_names(), json::parse(R"([["RootWebArea","Corrivan"],
                                              ["button","Shut down Box one"],["button","Pause Box one"],
                                              ["button","Reset Box one"],["button","Force stop Box one"],
                                              ["button","Start Box two"]])"));
}

}  // namespace
