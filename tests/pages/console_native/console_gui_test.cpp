// The Console tab in the real window, against the real engine running tiny
// machines under QEMU (TCG, no disk: each sits at its firmware's "No bootable
// device"). The firmware keeps typed keys in its keyboard buffer, which the
// QEMU monitor shows: that is how a test sees a key reach the guest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "app/sidebar.hpp"
#include "pages/app_harness.hpp"
#include "pages/console_native/console_view.hpp"
#include "pages/console_native/send_keys.hpp"
#include "shell/launchers.hpp"
#include "shell/router.hpp"
#include "vnc/rfb_script.hpp"
#include "vnc/ws_bridge.hpp"

namespace cvtest {
namespace {

// A multiboot kernel that sets the standard VGA card to 1600 x 1200 and paints
// each pixel with red x / 8 and green y / 8, then halts: a screen bigger than
// the tab whose every part tells where it is.
std::string big_screen_kernel() {
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  const std::uint32_t magic = 0x1BADB002, flags = 0x00010000;
  std::string k = u32(magic) + u32(flags) + u32(0u - (magic + flags)) + u32(0x100000) + u32(0x100000) + u32(0) +
                  u32(0) + u32(0x100020);
  const unsigned char code[] = {
      0xb8, 0x10, 0x10, 0x00, 0x80,  // mov eax, 0x80001010: PCI 00:02.0, BAR 0
      0x66, 0xba, 0xf8, 0x0c, 0xef,  // out 0xcf8, eax
      0x66, 0xba, 0xfc, 0x0c, 0xed,  // in eax, 0xcfc
      0x83, 0xe0, 0xf0, 0x89, 0xc7,  // edi = the frame buffer's address
      0x66, 0xba, 0xce, 0x01,        // dx = the display interface's index port
      0x66, 0xb8, 0x01, 0x00, 0x66, 0xef, 0x66, 0x42, 0x66, 0xb8, 0x40, 0x06, 0x66, 0xef, 0x66, 0x4a,  // width 1600
      0x66, 0xb8, 0x02, 0x00, 0x66, 0xef, 0x66, 0x42, 0x66, 0xb8, 0xb0, 0x04, 0x66, 0xef, 0x66, 0x4a,  // height 1200
      0x66, 0xb8, 0x03, 0x00, 0x66, 0xef, 0x66, 0x42, 0x66, 0xb8, 0x20, 0x00, 0x66, 0xef, 0x66, 0x4a,  // 32 bits
      0x66, 0xb8, 0x04, 0x00, 0x66, 0xef, 0x66, 0x42, 0x66, 0xb8, 0x41, 0x00, 0x66, 0xef,              // enable
      0x31, 0xc9,                                                        // y = 0
      0x31, 0xdb,                                                        // next row: x = 0
      0x89, 0xd8, 0xc1, 0xe8, 0x03, 0xc1, 0xe0, 0x10,                    // next pixel: eax = (x / 8) << 16
      0x89, 0xca, 0xc1, 0xea, 0x03, 0xc1, 0xe2, 0x08, 0x09, 0xd0,        // | (y / 8) << 8
      0x83, 0xc8, 0x40, 0x89, 0x07, 0x83, 0xc7, 0x04,                    // | 0x40, stored
      0x43, 0x81, 0xfb, 0x40, 0x06, 0x00, 0x00, 0x75, 0xdd,              // ++x < 1600
      0x41, 0x81, 0xf9, 0xb0, 0x04, 0x00, 0x00, 0x75, 0xd2,              // ++y < 1200
      0xf4, 0xeb, 0xfd,                                                  // halt
  };
  k.append(reinterpret_cast<const char*>(code), sizeof code);
  return k;
}

AppHarness& harness() {
  return AppHarness::get([](const EngineRoot& root) {
    const fs::path kernel = root.path / "big-screen.bin";
    std::ofstream(kernel, std::ios::binary) << big_screen_kernel();
    auto wide = tiny_machine("Wide", "00000000-0000-4000-8000-00000000c004");
    wide["extra_args"] = {"-kernel", kernel.string()};
    write_machine(root, "wide", wide);
    write_machine(root, "box", tiny_machine("Box", "00000000-0000-4000-8000-00000000c001"));
    write_machine(root, "idle", tiny_machine("Idle", "00000000-0000-4000-8000-00000000c002"));
    auto headless = tiny_machine("Headless", "00000000-0000-4000-8000-00000000c003");
    headless["display"]["vnc"] = false;
    write_machine(root, "headless", headless);
    // The desktop's Pictures folder, where screenshots are first offered.
    fs::create_directories(root.home() / "Pictures");
    std::ofstream(root.config_home() / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
  });
}

std::string vm_state(const std::string& id) {
  auto state = cv::app();
  const auto& vms = state->model->machines();
  auto it = vms.find(id);
  return it == vms.end() ? std::string() : std::string(it->second.state.wire());
}

void ensure_running(const std::string& id) {
  if (vm_state(id) != "running") cv::spawn_power_action(*cv::app(), id, "start");
  ASSERT_TRUE(pump_until([&] { return vm_state(id) == "running"; }, 90s)) << vm_state(id);
}

// The console view of the tab on screen, once it shows `status`.
cv::ConsoleViewPtr console_with_status(cv::ConsoleStatus status, std::chrono::milliseconds deadline = 60s) {
  cv::ConsoleViewPtr view;
  pump_until(
      [&] {
        view = cv::current_console_view();
        return view && view->mapped && view->status == status;
      },
      deadline);
  return view && view->status == status ? view : nullptr;
}

bool has_frame(const cv::ConsoleView& view) { return cv::console_frame_size(view).has_value(); }

// The firmware's keyboard buffer: the offsets of its head and tail.
std::optional<std::pair<unsigned, unsigned>> keyboard_buffer(const std::string& id) {
  auto reply = harness().engine().post("api/vms/" + id + "/monitor", R"({"command":"xp /2hx 0x41a"})");
  const std::string output = reply.json().value("output", "");
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"(:\s*0x([0-9a-f]+)\s+0x([0-9a-f]+))"))) return std::nullopt;
  return std::make_pair(std::stoul(m[1], nullptr, 16), std::stoul(m[2], nullptr, 16));
}

// Keys waiting in the firmware's buffer (each takes two bytes); -1 before the
// firmware has set its buffer up.
int keys_buffered(const std::string& id) {
  auto b = keyboard_buffer(id);
  if (!b || b->first == 0) return -1;
  return static_cast<int>(((b->second - b->first) & 0x1f) / 2);
}

// How many pixels of the frame are lit.
int lit_pixels(const Glib::RefPtr<Gdk::Texture>& texture) {
  const int w = texture->get_width(), h = texture->get_height();
  std::vector<guchar> px(static_cast<std::size_t>(w) * h * 4);
  gdk_texture_download(texture->gobj(), px.data(), static_cast<gsize>(w) * 4);
  int lit = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) lit += px[i] > 96 || px[i + 1] > 96 || px[i + 2] > 96;
  return lit;
}

// Waits until the guest's screen holds text and has stopped changing for two
// seconds (a blinking cursor aside).
bool wait_screen_settled(const cv::ConsoleView& view, std::chrono::milliseconds deadline = 90s) {
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  return pump_until(
      [&] {
        auto texture = cv::console_frame_texture(view);
        if (!texture) return false;
        const int lit = lit_pixels(texture);
        const auto now = std::chrono::steady_clock::now();
        if (last < 0 || std::abs(lit - last) > 200) {
          last = lit;
          since = now;
        }
        return lit > 2000 && now - since >= 2s;
      },
      deadline);
}

Gtk::Widget* button_with_tooltip(Gtk::Widget& root, const std::string& tooltip) {
  return find_first(root, [&](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Button*>(&w) && w.get_mapped() && std::string(w.get_tooltip_text()) == tooltip;
  });
}

// Presses the screenshot button and returns the save dialog once it shows its
// folder (it takes that up after looking at it).
GtkWidget* open_screenshot_chooser() {
  click(button_with_tooltip(*cv::app()->content_box, "Take screenshot"));
  GtkWidget* chooser = wait_file_chooser();
  if (!chooser) return nullptr;
  pump_until([&] {
    GFile* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    if (folder) g_object_unref(folder);
    return folder != nullptr;
  });
  return chooser;
}

std::string chooser_folder(GtkWidget* chooser) {
  GFile* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  gchar* path = folder ? g_file_get_path(folder) : nullptr;
  std::string out = path ? path : "";
  g_free(path);
  if (folder) g_object_unref(folder);
  return out;
}

std::string chooser_name(GtkWidget* chooser) {
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Standard error into a file for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(harness().root().path / "stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(stderr);
    return read_text_file(path_);
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

std::vector<Glib::ustring> quit_accels() { return cv::app()->application->get_accels_for_action("app.quit"); }

class ConsoleTab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness().ready()) << harness().engine().log();
    cv::show_view(*cv::app(), cv::Route::home());
  }
};

TEST_F(ConsoleTab, ShowsTheScreenTypesIntoTheGuestAndSendsCtrlAltDel) {
  ensure_running("box");
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view) << "the console never connected";
  EXPECT_EQ(cv::label_text(*view->status_label), "Connected");
  ASSERT_TRUE(pump_until([&] { return has_frame(*view); }, 60s));
  EXPECT_TRUE(view->screenshot_button->get_sensitive());
  EXPECT_FALSE(view->notice_box->get_visible());
  // The firmware ends its boot at "No bootable device." with an empty buffer.
  ASSERT_TRUE(wait_screen_settled(*view));
  ASSERT_TRUE(pump_until([] { return keys_buffered("box") == 0; }, 60s));
  for (bool dark : {false, true}) {
    ASSERT_TRUE(show_color_scheme(dark));
    ASSERT_TRUE(wait_frames(harness().window()));
    EXPECT_FALSE(save_screenshot(harness().window(), dark ? "console-firmware-dark" : "console-firmware-light").empty());
  }
  show_color_scheme(false);

  // A key typed on the screen (the keycode is evdev + 8) reaches the firmware.
  view->screen->grab_focus();
  cv::on_console_key(*view, true, GDK_KEY_a, 30 + 8);
  cv::on_console_key(*view, false, GDK_KEY_a, 30 + 8);
  EXPECT_TRUE(pump_until([] { return keys_buffered("box") == 1; }, 30s)) << keys_buffered("box");

  // Ctrl+Alt+Del from Send keys resets the machine: the firmware starts over
  // with an empty buffer; the status text confirms it for a moment.
  auto* menu = dynamic_cast<Gtk::MenuButton*>(find_first(*cv::app()->content_box, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::MenuButton*>(&w) && w.get_mapped() && shows_label(w, "Send keys");
  }));
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(menu->gobj()), "console.k0", nullptr));
  EXPECT_TRUE(pump_until([&] { return cv::label_text(*view->status_label) == "Sent Ctrl+Alt+Del"; }, 30s))
      << cv::label_text(*view->status_label);
  EXPECT_TRUE(pump_until([] { return keys_buffered("box") <= 0; }, 60s));
  EXPECT_TRUE(pump_until([&] { return cv::label_text(*view->status_label) == "Connected"; }, 30s));
}

TEST_F(ConsoleTab, PasteAsKeysTypesTheClipboardsTextAndNamesWhatItCouldNot) {
  ensure_running("box");
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait_screen_settled(*view));
  ASSERT_TRUE(pump_until([] { return keys_buffered("box") == 0; }, 60s));
  view->screen->get_clipboard()->set_text("hi\xC3\xA9");  // "hié": é has no key on a US keyboard

  Gtk::Button* paste = find_button(*cv::app()->content_box, "Paste as keys");
  ASSERT_NE(paste, nullptr);
  click(paste);
  Gtk::Window* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] {
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
      if (w->get_visible() && std::string(w->get_title()) == "Paste as keys") dialog = w;
    return dialog != nullptr;
  }));
  EXPECT_TRUE(dialog->get_modal());
  auto* text = dynamic_cast<Gtk::TextView*>(find_first(*dialog, [](Gtk::Widget& w) { return dynamic_cast<Gtk::TextView*>(&w); }));
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(pump_until([&] { return text->get_buffer()->get_text() == "hi\xC3\xA9"; }));
  ASSERT_TRUE(wait_frames(*dialog));
  EXPECT_FALSE(save_screenshot(*dialog, "console-paste-as-keys").empty());

  click(find_button(*dialog, "Type"));
  GtkWidget* warning = wait_message_dialog();
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(dialog_text(warning, "text"), "Some characters weren't typed");
  EXPECT_EQ(dialog_text(warning, "secondary-text"), "These have no key on a US keyboard: \xC3\xA9");
  gtk_dialog_response(GTK_DIALOG(warning), GTK_RESPONSE_CLOSE);
  EXPECT_TRUE(pump_until([&] { return cv::label_text(*view->status_label) == "Typed the text"; }));
  EXPECT_TRUE(pump_until([] { return keys_buffered("box") == 2; }, 30s)) << keys_buffered("box");
}

TEST_F(ConsoleTab, ScalesGoesFullScreenAndSavesAScreenshot) {
  ensure_running("box");
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  ASSERT_TRUE(wait_screen_settled(*view));
  auto texture = cv::console_frame_texture(*view);

  // Unticked, the screen keeps its own size, centred.
  auto* scale = dynamic_cast<Gtk::CheckButton*>(find_first(*cv::app()->content_box, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::CheckButton*>(&w) && std::string(static_cast<Gtk::CheckButton&>(w).get_label()) == "Scale to fit";
  }));
  ASSERT_NE(scale, nullptr);
  scale->set_active(false);
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_EQ(view->screen->get_width(), texture->get_width());
  EXPECT_EQ(view->screen->get_height(), texture->get_height());
  EXPECT_FALSE(save_screenshot(harness().window(), "console-natural-size").empty());
  scale->set_active(true);
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_GT(view->screen->get_width(), texture->get_width());

  // Full screen moves the screen into its own window and back, on the same connection.
  const std::uint32_t generation = view->generation;
  click(button_with_tooltip(*cv::app()->content_box, "Full screen"));
  Glib::RefPtr<Gtk::Window> full = view->full_screen_window.get();
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->has_css_class("cv-console-full"));
  EXPECT_EQ(std::string(full->get_title()), "Box");
  EXPECT_EQ(view->stage->get_root(), static_cast<Gtk::Root*>(full.get()));
  ASSERT_TRUE(wait_frames(*full));
  EXPECT_FALSE(save_screenshot(*full, "console-full-screen").empty());
  Gtk::Button* leave = find_button(*full, "Leave full screen");
  ASSERT_NE(leave, nullptr);
  click(leave);
  ASSERT_TRUE(pump_until([&] { return !view->full_screen_window.get(); }));
  EXPECT_EQ(view->stage->get_parent(), static_cast<Gtk::Widget*>(view->frame.get()));
  EXPECT_EQ(view->generation, generation);
  EXPECT_EQ(view->status, cv::ConsoleStatus::Connected);

  // Another tab while in full screen: the connection goes on until full screen
  // closes; back on the tab it connects anew.
  click(button_with_tooltip(*cv::app()->content_box, "Full screen"));
  ASSERT_TRUE(view->full_screen_window.get());
  auto* stack = dynamic_cast<Gtk::Stack*>(find_first(*cv::app()->content_box, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Stack*>(&w) && static_cast<Gtk::Stack&>(w).get_child_by_name("console");
  }));
  ASSERT_NE(stack, nullptr);
  stack->set_visible_child("overview");
  ASSERT_TRUE(pump_until([&] { return !view->mapped || !view->root_box.get()->get_mapped(); }));
  EXPECT_TRUE(view->session.read()->has_value());
  EXPECT_EQ(view->generation, generation);
  view->full_screen_window.get()->close();
  ASSERT_TRUE(pump_until([&] { return !view->full_screen_window.get(); }));
  EXPECT_FALSE(view->session.read()->has_value());
  EXPECT_FALSE(view->mapped);
  stack->set_visible_child("console");
  EXPECT_TRUE(pump_until([&] { return view->status == cv::ConsoleStatus::Connected && view->session.read()->has_value(); }, 60s));

  // The screenshot is offered in Pictures as "{name} {date time}.png" and saved
  // there at the frame's size, opaque.
  GtkWidget* chooser = open_screenshot_chooser();
  ASSERT_NE(chooser, nullptr);
  const std::string name = chooser_name(chooser);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Box \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)"))) << name;
  EXPECT_EQ(chooser_folder(chooser), (harness().root().home() / "Pictures").string());
  auto shown = cv::console_frame_texture(*view);
  const fs::path saved = harness().root().home() / "Pictures" / name;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return fs::exists(saved) && fs::file_size(saved) > 0; }));
  GError* error = nullptr;
  GdkTexture* png = gdk_texture_new_from_filename(saved.c_str(), &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_texture_get_width(png), shown->get_width());
  EXPECT_EQ(gdk_texture_get_height(png), shown->get_height());
  std::vector<guchar> pixels(static_cast<std::size_t>(gdk_texture_get_width(png)) * gdk_texture_get_height(png) * 4);
  gdk_texture_download(png, pixels.data(), static_cast<gsize>(gdk_texture_get_width(png)) * 4);
  bool opaque = true;
  for (std::size_t i = 3; i < pixels.size(); i += 4) opaque = opaque && pixels[i] == 255;
  EXPECT_TRUE(opaque);
  g_object_unref(png);

  // A place it cannot be written shows why. The tests run as root, whom
  // permissions do not stop; but a file is written beside its final name and
  // then renamed, and beside a name of 255 bytes there is no room.
  chooser = open_screenshot_chooser();
  ASSERT_NE(chooser, nullptr);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), (std::string(251, 'x') + ".png").c_str());
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  GtkWidget* failure = wait_message_dialog();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(dialog_text(failure, "text"), "Couldn't save the screenshot");
  EXPECT_EQ(dialog_text(failure, "secondary-text"), "Failed to save the texture as png");
  gtk_dialog_response(GTK_DIALOG(failure), GTK_RESPONSE_CLOSE);

  // Leaving the page while in full screen closes the full-screen window with the view.
  click(button_with_tooltip(*cv::app()->content_box, "Full screen"));
  ASSERT_TRUE(view->full_screen_window.get());
  const cv::ConsoleViewWeak weak = view;
  view.reset();
  texture.reset();
  shown.reset();
  cv::show_view(*cv::app(), cv::Route::home());
  EXPECT_TRUE(pump_until([&] { return weak.expired(); }));
  for (Gtk::Window* w : Gtk::Window::list_toplevels())
    EXPECT_FALSE(w->has_css_class("cv-console-full") && w->get_visible()) << "a full-screen window outlived its view";
}

// The guest's colour at a point of the rendered widget: red x / 8, green y / 8.
std::optional<std::pair<int, int>> painted_position(Gtk::Widget& widget, int x, int y) {
  GdkTexture* texture = render_widget(widget);
  if (!texture) return std::nullopt;
  const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
  std::vector<guchar> px(static_cast<std::size_t>(w) * h * 4);
  gdk_texture_download(texture, px.data(), static_cast<gsize>(w) * 4);
  g_object_unref(texture);
  if (x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
  const guchar* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];  // B G R A
  if (p[0] != 0x40) return std::nullopt;  // not the guest's picture
  return std::make_pair(p[2] * 8, p[1] * 8);
}

TEST_F(ConsoleTab, UnscaledABigScreenScrollsToEveryCornerAndPointsStayOnTheirPixels) {
  ensure_running("wide");
  cv::open_vm_tab(*cv::app(), "wide", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  ASSERT_TRUE(pump_until([&] {
    auto texture = cv::console_frame_texture(*view);
    return texture && texture->get_width() == 1600 && texture->get_height() == 1200;
  }, 90s)) << "the guest never set its big screen";
  auto* scale = dynamic_cast<Gtk::CheckButton*>(find_first(*cv::app()->content_box, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::CheckButton*>(&w) && w.get_mapped() &&
           std::string(static_cast<Gtk::CheckButton&>(w).get_label()) == "Scale to fit";
  }));
  ASSERT_NE(scale, nullptr);
  scale->set_active(false);

  Gtk::ScrolledWindow* scroller = nullptr;
  for (Gtk::Widget* w = view->screen->get_parent(); w && !scroller; w = w->get_parent())
    scroller = dynamic_cast<Gtk::ScrolledWindow*>(w);
  ASSERT_NE(scroller, nullptr);
  auto h = scroller->get_hadjustment(), v = scroller->get_vadjustment();
  // The tab is smaller than the screen, which keeps its size and scrolls.
  ASSERT_TRUE(pump_until([&] {
    return view->screen->get_width() == 1600 && view->screen->get_height() == 1200 && h->get_upper() >= 1600 &&
           v->get_upper() >= 1200 && h->get_page_size() > 0 && v->get_page_size() > 0;
  }, 30s)) << "screen " << view->screen->get_width() << " x " << view->screen->get_height() << ", scrolls "
           << h->get_upper() << " x " << v->get_upper() << " in " << h->get_page_size() << " x " << v->get_page_size();
  ASSERT_LT(h->get_page_size(), 1600);
  ASSERT_LT(v->get_page_size(), 1200);
  // The wheel goes to the guest, so the scroll bars are there to use: drawn
  // all the time, beside the screen rather than over it.
  ASSERT_TRUE(wait_frames(harness().window()));
  for (Gtk::Widget* bar : {scroller->get_hscrollbar(), scroller->get_vscrollbar()}) {
    EXPECT_TRUE(bar->get_mapped());
    GdkTexture* drawn = render_widget(*bar);
    ASSERT_NE(drawn, nullptr);
    const int w = gdk_texture_get_width(drawn), hh = gdk_texture_get_height(drawn);
    std::vector<guchar> px(static_cast<std::size_t>(w) * hh * 4);
    gdk_texture_download(drawn, px.data(), static_cast<gsize>(w) * 4);
    g_object_unref(drawn);
    int opaque = 0;
    for (std::size_t i = 3; i < px.size(); i += 4) opaque += px[i] > 128;
    EXPECT_GT(opaque, w * hh / 4) << "a scroll bar that shows only while scrolling";
  }
  EXPECT_LE(h->get_page_size() + scroller->get_vscrollbar()->get_width(), scroller->get_width());
  EXPECT_LE(v->get_page_size() + scroller->get_hscrollbar()->get_height(), scroller->get_height());

  // At both ends each corner of the guest's screen shows in the view, and a
  // point there reaches the guest as that pixel.
  struct Corner {
    const char* name;
    bool right, bottom;
  };
  for (const Corner& c : {Corner{"top left", false, false}, Corner{"bottom right", true, true},
                          Corner{"top right", true, false}, Corner{"bottom left", false, true}}) {
    h->set_value(c.right ? h->get_upper() - h->get_page_size() : h->get_lower());
    v->set_value(c.bottom ? v->get_upper() - v->get_page_size() : v->get_lower());
    ASSERT_TRUE(wait_frames(harness().window()));
    // A point 20 pixels in from the corner of the visible part.
    Gtk::Widget& visible = *view->screen->get_parent();
    const double px = c.right ? visible.get_width() - 21 : 20, py = c.bottom ? visible.get_height() - 21 : 20;
    const int want_x = c.right ? 1600 - 21 : 20, want_y = c.bottom ? 1200 - 21 : 20;
    double sx = 0, sy = 0;
    ASSERT_TRUE(visible.translate_coordinates(*view->screen, px, py, sx, sy));
    auto at = cv::widget_to_framebuffer(*view, sx, sy);
    ASSERT_TRUE(at) << c.name;
    EXPECT_EQ(at->first, want_x) << c.name;
    EXPECT_EQ(at->second, want_y) << c.name;
    auto shown = painted_position(visible, static_cast<int>(px), static_cast<int>(py));
    ASSERT_TRUE(shown) << c.name << ": the guest's picture is not drawn there";
    EXPECT_EQ(shown->first, want_x / 8 * 8) << c.name;
    EXPECT_EQ(shown->second, want_y / 8 * 8) << c.name;
    if (c.right && c.bottom) {
      EXPECT_FALSE(save_screenshot(harness().window(), "console-unscaled-bottom-right").empty());
    }
  }

  // Scaled to fit again, the whole screen fits: nothing scrolls.
  scale->set_active(true);
  EXPECT_TRUE(pump_until([&] {
    return view->screen->get_width() < 1600 && h->get_upper() <= h->get_page_size() && v->get_upper() <= v->get_page_size();
  })) << h->get_upper() << " in " << h->get_page_size();
  // Scaled, the screen's bands of rows meet without a seam: down a column, every
  // row of the picture is the guest's (none blends with what is behind it), in order.
  ASSERT_TRUE(wait_frames(harness().window()));
  GdkTexture* drawn = render_widget(*view->screen);
  ASSERT_NE(drawn, nullptr);
  const int dw = gdk_texture_get_width(drawn), dh = gdk_texture_get_height(drawn);
  std::vector<guchar> px(static_cast<std::size_t>(dw) * dh * 4);
  gdk_texture_download(drawn, px.data(), static_cast<gsize>(dw) * 4);
  g_object_unref(drawn);
  auto at = [&](int y) { return &px[(static_cast<std::size_t>(y) * dw + dw / 2) * 4]; };  // B G R A
  int first = -1, last = -1;
  for (int y = 0; y < dh; ++y)
    if (at(y)[0] == 0x40 && at(y)[3] == 255) {
      if (first < 0) first = y;
      last = y;
    }
  ASSERT_GT(last - first, 1200 / 4) << "the picture is not drawn down the middle";
  ASSERT_LT(last - first, 1200) << "the picture is not scaled";
  int green = 0;
  for (int y = first; y <= last; ++y) {
    EXPECT_EQ(at(y)[0], 0x40) << "row " << y << " of " << first << ".." << last;
    EXPECT_GE(at(y)[1], green) << "row " << y;
    green = at(y)[1];
  }
  cv::spawn_power_action(*cv::app(), "wide", "stop");
  EXPECT_TRUE(pump_until([] { return vm_state("wide") == "stopped"; }, 60s));
}

TEST_F(ConsoleTab, AMachineWithoutConsoleSaysSo) {
  ensure_running("headless");
  cv::open_vm_tab(*cv::app(), "headless", "console");
  Gtk::Widget& content = *cv::app()->content_box;
  ASSERT_TRUE(pump_until([&] { return shows_label(content, "No console"); }, 60s));
  EXPECT_TRUE(shows_label(content, "The console is turned off. Turn it on in Hardware, then restart the virtual machine."));
  auto view = cv::current_console_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, cv::ConsoleStatus::WaitingForDisplay);
  EXPECT_FALSE(view->spinner->get_spinning());
  EXPECT_FALSE(view->screenshot_button->get_sensitive());
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_FALSE(save_screenshot(harness().window(), "console-no-console").empty());
  // It keeps asking once a second while shown, and keeps saying so.
  const std::uint32_t generation = view->generation;
  ASSERT_TRUE(pump_until([&] { return view->generation >= generation + 2; }, 30s));
  EXPECT_TRUE(pump_until([&] { return shows_label(content, "No console"); }, 30s));
  cv::spawn_power_action(*cv::app(), "headless", "stop");
  ASSERT_TRUE(pump_until([] { return vm_state("headless") == "stopped"; }, 60s));
}

TEST_F(ConsoleTab, AStoppedMachineOffersStartAndItsScreenFollows) {
  if (vm_state("idle") != "stopped") {
    cv::spawn_power_action(*cv::app(), "idle", "stop");
    ASSERT_TRUE(pump_until([] { return vm_state("idle") == "stopped"; }, 60s));
  }
  cv::open_vm_tab(*cv::app(), "idle", "console");
  Gtk::Widget& content = *cv::app()->content_box;
  ASSERT_TRUE(pump_until([&] { return shows_label(content, "The virtual machine isn't running"); }));
  EXPECT_TRUE(shows_label(content, "Its screen shows here once it starts."));
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_FALSE(save_screenshot(harness().window(), "console-stopped").empty());
  Gtk::Button* start = find_button(content, "Start");
  ASSERT_NE(start, nullptr);
  click(start);
  ASSERT_TRUE(pump_until([] { return vm_state("idle") == "running"; }, 90s));
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->vm_id, "idle");

  // The machine stops: the connection ends and the tab offers Start again.
  cv::spawn_power_action(*cv::app(), "idle", "stop");
  EXPECT_TRUE(pump_until([&] { return shows_label(content, "The virtual machine isn't running"); }, 60s));
  EXPECT_FALSE(view->session.read()->has_value());
}

}  // namespace
}  // namespace cvtest

namespace cvtest {
namespace {

TEST_F(ConsoleTab, TheScreenTakesTheShortcutsWhileItHasFocus) {
  ensure_running("box");
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  ASSERT_EQ(quit_accels(), std::vector<Glib::ustring>{"<Control>q"});
  view->screen->grab_focus();
  EXPECT_TRUE(pump_until([] { return quit_accels().empty(); })) << "Ctrl+Q still quits while typing into the guest";
  view->full_screen_button->grab_focus();
  EXPECT_TRUE(pump_until([] { return quit_accels() == std::vector<Glib::ustring>{"<Control>q"}; }));
  // Leaving the tab while the screen has focus gives them back too.
  view->screen->grab_focus();
  ASSERT_TRUE(pump_until([] { return quit_accels().empty(); }));
  view.reset();
  cv::show_view(*cv::app(), cv::Route::home());
  EXPECT_TRUE(pump_until([] { return quit_accels() == std::vector<Glib::ustring>{"<Control>q"}; }));
}

// True once no full-screen window is left among the toplevels (closing one
// destroys it a moment later, with the last focus events of its own).
bool no_full_screen_window() {
  for (Gtk::Window* w : Gtk::Window::list_toplevels())
    if (w->has_css_class("cv-console-full")) return false;
  return true;
}

bool focus_is(Gtk::Window& window, Gtk::Widget& widget) {
  return gtk_root_get_focus(GTK_ROOT(window.gobj())) == GTK_WIDGET(widget.gobj());
}

TEST_F(ConsoleTab, TheScreenKeepsTheShortcutsThroughEveryTripToFullScreen) {
  ensure_running("box");
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  ASSERT_TRUE(pump_until([&] { return has_frame(*view); }, 60s));
  view->screen->grab_focus();
  ASSERT_TRUE(pump_until([] { return quit_accels().empty(); }));
  for (int trip = 1; trip <= 3; ++trip) {
    SCOPED_TRACE("trip " + std::to_string(trip));
    click(button_with_tooltip(*cv::app()->content_box, "Full screen"));
    Glib::RefPtr<Gtk::Window> full = view->full_screen_window.get();
    ASSERT_TRUE(full);
    ASSERT_TRUE(wait_frames(*full));
    EXPECT_TRUE(focus_is(*full, *view->screen));
    EXPECT_TRUE(quit_accels().empty()) << "in full screen, Ctrl+Q quits instead of reaching the guest";
    Gtk::Button* leave = find_button(*full, "Leave full screen");
    ASSERT_NE(leave, nullptr);
    full.reset();
    click(leave);
    ASSERT_TRUE(pump_until(no_full_screen_window));
    ASSERT_TRUE(wait_frames(harness().window()));
    // Back in the main window the screen has the focus, so every key is the guest's.
    EXPECT_TRUE(focus_is(harness().window(), *view->screen));
    EXPECT_TRUE(quit_accels().empty()) << "after full screen, Ctrl+Q quits instead of reaching the guest";
    EXPECT_TRUE(cv::app()->application->get_accels_for_action("app.new-vm").empty());
  }
  // Focus elsewhere in the window gives the shortcuts back, once and whole.
  view->full_screen_button->grab_focus();
  EXPECT_TRUE(pump_until([] { return quit_accels() == std::vector<Glib::ustring>{"<Control>q"}; }));
  EXPECT_EQ(cv::app()->application->get_accels_for_action("app.new-vm"), std::vector<Glib::ustring>{"<Control>n"});
}

TEST_F(ConsoleTab, SendKeysMenuAndItsConfirmationBesideAStatusChange) {
  ensure_running("box");
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  auto* menu_button = dynamic_cast<Gtk::MenuButton*>(find_first(*cv::app()->content_box, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::MenuButton*>(&w) && w.get_mapped() && shows_label(w, "Send keys");
  }));
  ASSERT_NE(menu_button, nullptr);
  EXPECT_EQ(std::string(menu_button->get_tooltip_text()), "Send a key combination this computer would catch");
  auto model = menu_button->get_menu_model();
  ASSERT_TRUE(model);
  std::vector<std::pair<std::string, int>> sections;
  GMenuModel* menu = model->gobj();
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(menu, i, "label", "s", &label);
    GMenuModel* section = g_menu_model_get_item_link(menu, i, "section");
    sections.emplace_back(label ? label : "", section ? g_menu_model_get_n_items(section) : 0);
    g_free(label);
    if (section) g_object_unref(section);
  }
  EXPECT_EQ(sections, (std::vector<std::pair<std::string, int>>{{"Common", 6}, {"Linux consoles", 7}, {"macOS", 4}}));

  // Alt+Tab goes out; while its confirmation shows, a status change redraws
  // everything but the short text, which comes back when it ends.
  ASSERT_TRUE(gtk_widget_activate_action(GTK_WIDGET(menu_button->gobj()), "console.k2", nullptr));
  ASSERT_TRUE(pump_until([&] { return cv::label_text(*view->status_label) == "Sent Alt+Tab"; }, 30s));
  cv::set_console_status(*view, cv::ConsoleStatus::Disconnected);
  EXPECT_EQ(cv::label_text(*view->status_label), "Sent Alt+Tab");
  EXPECT_TRUE(view->reconnect_button->get_visible());
  EXPECT_TRUE(view->notice_box->get_visible());
  EXPECT_EQ(cv::label_text(*view->notice_label), "The console connection dropped. Reconnecting…");
  EXPECT_TRUE(pump_until([&] { return cv::label_text(*view->status_label) == "Disconnected"; }, 30s));
  cv::set_console_status(*view, cv::ConsoleStatus::Connected);
  EXPECT_FALSE(view->reconnect_button->get_visible());
}

TEST_F(ConsoleTab, StatisticsNameTheConnectionButNoTypedCharacter) {
  ensure_running("box");
  auto capture = std::make_unique<StderrCapture>();
  ::setenv("CORRIVAN_CONSOLE_STATS", "", 1);
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view);
  ASSERT_TRUE(pump_until([&] { return has_frame(*view); }, 60s));
  cv::on_console_key(*view, true, 0xffe1, 50);  // Shift
  cv::on_console_key(*view, true, 'P', 33 + 8);
  cv::on_console_key(*view, false, 'P', 33 + 8);
  cv::on_console_key(*view, false, 0xffe1, 50);
  // The session's own line comes at the end of an update (the text cursor blinks).
  EXPECT_TRUE(pump_until([&] { return capture->text().find("vnc: ") != std::string::npos; }, 30s));
  view.reset();
  cv::show_view(*cv::app(), cv::Route::home());
  EXPECT_TRUE(pump_until([&] { return capture->text().find("console: closed\n") != std::string::npos; }));
  ::unsetenv("CORRIVAN_CONSOLE_STATS");
  const std::string text = capture->text();
  capture.reset();
  EXPECT_NE(text.find("console: connected to \""), std::string::npos) << text;
  EXPECT_NE(text.find("console: screen 720x400\n"), std::string::npos) << text;
  EXPECT_NE(text.find("console: key down keycode 50 keysym 0xffe1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("console: key down keycode - keysym -\n"), std::string::npos) << text;
  EXPECT_NE(text.find("console: key up keycode - keysym -\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("keycode 41"), std::string::npos) << text;
  EXPECT_EQ(text.find("0x50"), std::string::npos) << text;
  std::smatch line;
  EXPECT_TRUE(std::regex_search(text, line, std::regex(R"(vnc: \d+ updates, \d+ rectangles \(\d+ raw, \d+ copyrect\), \d+ KiB/s, 720x400, extended keys true\n)")))
      << text;
}

// The engine cannot be made to drop a running machine's console, so a test
// server stands in for its console stream here: it serves one screen, then
// goes away.
TEST_F(ConsoleTab, ADroppedConnectionOffersReconnectAndTriesAgain) {
  ensure_running("box");
  WsBridgeOptions options;
  options.script = [](WsPeer& peer) {
    peer.send(greeting_38(320, 200, "stand-in"));
    peer.read(12 + 1 + 1 + 48 + 10, 30s);
    peer.send(update(0));
    peer.read(10, 30s);
    peer.drop();
  };
  WsBridge bridge(options);
  const std::optional<cv::EngineClient> real = cv::engine_client(*cv::app());
  ASSERT_TRUE(real);
  cv::app()->model->set_engine(cv::EngineClient(bridge.base_url(), "stand-in-token"));
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Disconnected);
  cv::app()->model->set_engine(*real);
  ASSERT_TRUE(view);
  EXPECT_EQ(cv::label_text(*view->status_label), "Disconnected");
  EXPECT_TRUE(view->reconnect_button->get_visible());
  EXPECT_TRUE(view->spinner->get_spinning());
  EXPECT_EQ(cv::label_text(*view->notice_label), "The console connection dropped. Reconnecting…");
  // The last frame stays under the notice.
  ASSERT_TRUE(cv::console_frame_texture(*view));
  EXPECT_EQ(cv::console_frame_texture(*view)->get_width(), 320);
  ASSERT_TRUE(wait_frames(harness().window()));
  EXPECT_FALSE(save_screenshot(harness().window(), "console-disconnected").empty());
  // Two seconds later it connects again, to the real engine now.
  EXPECT_TRUE(pump_until([&] { return view->status == cv::ConsoleStatus::Connected; }, 30s));
  EXPECT_TRUE(pump_until([&] { return cv::console_frame_texture(*view) && cv::console_frame_texture(*view)->get_width() == 720; }, 30s));
  EXPECT_EQ(bridge.connections(), 1);
}


TEST_F(ConsoleTab, SwitchingMachinesWhileTheirTabsBuildLeavesTheLastOneWorking) {
  // As a user going down the sidebar with Page Down while a machine's Console or
  // Hardware tab is still building: every switch comes before the page it left
  // has finished, over and over, with connections opening and closing under it.
  ensure_running("box");
  ensure_running("wide");
  // The session it was seen in: Send keys and Paste as keys opened and closed with
  // Escape on a running machine's Console tab, then its Hardware tab.
  cv::open_vm_tab(*cv::app(), "box", "console");
  ASSERT_TRUE(console_with_status(cv::ConsoleStatus::Connected)) << "the console never connected";
  Gtk::Widget& content = *cv::app()->content_box;
  Found<Gtk::MenuButton> send_keys(dynamic_cast<Gtk::MenuButton*>(find_first(content, [](Gtk::Widget& w) {
                                     return dynamic_cast<Gtk::MenuButton*>(&w) && w.get_mapped() &&
                                            shows_label(w, "Send keys");
                                   })),
                                   "\"Send keys\" menu");
  send_keys->popup();
  ASSERT_TRUE(pump_until([&] { return send_keys->get_popover() && send_keys->get_popover()->get_mapped(); }));
  send_keys->popdown();
  click(find_button(content, "Paste as keys"));
  auto paste_dialog = [] {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_title(GTK_WINDOW(l->data)) &&
          std::string(gtk_window_get_title(GTK_WINDOW(l->data))) == "Paste as keys")
        found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
  };
  ASSERT_TRUE(pump_until([&] { return paste_dialog() != nullptr; }));
  gtk_window_close(GTK_WINDOW(paste_dialog()));  // what its Escape does
  ASSERT_TRUE(pump_until([&] { return paste_dialog() == nullptr; }));
  cv::open_vm_tab(*cv::app(), "box", "hardware");

  std::vector<guint> machine_rows;
  const std::vector<std::string> names = cv::sidebar_row_names(*cv::app());
  for (guint i = 0; i < names.size(); ++i)
    if (names[i].rfind("vm:", 0) == 0) machine_rows.push_back(i);
  ASSERT_EQ(machine_rows.size(), 4u) << ::testing::PrintToString(names);
  for (int round = 0; round < 3; ++round) {
    for (const char* tab : {"console", "hardware"}) {
      for (const char* id : {"box", "wide"}) {
        cv::open_vm_tab(*cv::app(), id, tab);
        g_main_context_iteration(nullptr, FALSE);
        for (guint row : machine_rows) {
          cv::sidebar_selection(*cv::app()).set_selected(row);
          g_main_context_iteration(nullptr, FALSE);
        }
      }
    }
  }
  // Whatever was still on its way lands on pages long gone; the last page works.
  cv::open_vm_tab(*cv::app(), "box", "console");
  auto view = console_with_status(cv::ConsoleStatus::Connected);
  ASSERT_TRUE(view) << "the console never connected";
  EXPECT_EQ(view->vm_id, "box");
  EXPECT_TRUE(pump_until([&] { return has_frame(*view); }, 60s));
}

}  // namespace
}  // namespace cvtest
