/*
 * Turns menu picks and typed or pasted text into key requests for the engine and reports how they
 * went. Both ways in meet at send_guest_keys: a menu row arrives as a "keys" body, the dialog's
 * text as a "text" body, and that difference picks the wording of the messages. The reply handler
 * holds the view weakly and does nothing once the view is gone. A success borrows the status label
 * for a moment, and a serial kept on the view decides which timer may give it back.
 */
#include "pages/console_native/send_keys.hpp"

#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "engine/records/json_members.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/dialogs.hpp"
#include "ui/page_scaffold.hpp"

namespace cv {

namespace {

constexpr unsigned kConfirmationMs = 2500;

void restore_console_status(const ConsoleViewWeak& weak, std::uint32_t serial) {
  auto view = weak.lock();
  if (!view || view->confirmation_serial != serial) return;  // a newer confirmation ends itself
  view->confirmation_serial = 0;
  // Takes the status as it is now, not as it was when the confirmation began, so a change made in
  // between is what appears.
  set_console_status(*view, view->status);
}

// The characters the engine left untyped, when the reply names any.
std::string skipped_characters(const nlohmann::json& reply) {
  return json_text_or_empty(reply, "skipped");
}

void on_send_keys_item(const ConsoleViewWeak& weak, const SendKeysEntry& entry) {
  if (auto view = weak.lock()) send_guest_keys(view, send_keys_body(entry), std::string(entry.label));
}

// Empty text leaves the dialog open. Otherwise it closes at once, without waiting for the reply,
// whose outcome appears on the console view instead. The label is empty because messages about
// text don't use it.
void on_type_clicked(Gtk::Window& dialog, Gtk::TextView& text_view, const ConsoleViewWeak& weak) {
  const std::string text = text_view_text(text_view);
  if (text.empty()) return;
  if (auto view = weak.lock()) send_guest_keys(view, nlohmann::json{{"text", text}}, "");
  dialog.close();
}

// Runs when the clipboard read ends, which may be after the dialog has closed, so the text view is
// looked up again and checked before use. A failed read or empty text leaves the field as it is.
void prefill_from_clipboard(const Glib::RefPtr<Gdk::Clipboard>& clipboard, const Glib::RefPtr<Gio::AsyncResult>& result,
                            const std::shared_ptr<WeakWidget>& text_view) {
  Glib::ustring text;
  try {
    text = clipboard->read_text_finish(result);
  } catch (const Glib::Error&) {
    return;
  }
  if (text.empty()) return;
  Glib::RefPtr<Gtk::Widget> widget = text_view->get();
  auto* view = dynamic_cast<Gtk::TextView*>(widget.get());
  if (!view) return;
  // What the user typed first wins.
  if (view->get_buffer()->size() == 0) view->get_buffer()->set_text(text);
}

}  // namespace

// The key array has three fixed places, and unused ones must not reach the engine: Alt+Tab fills
// two, so its body is {"keys": ["alt", "tab"]}.
nlohmann::json send_keys_body(const SendKeysEntry& entry) {
  nlohmann::json keys = nlohmann::json::array();
  for (std::string_view key : entry.keys)
    if (!key.empty()) keys.push_back(std::string(key));
  return nlohmann::json{{"keys", std::move(keys)}};
}

void attach_send_keys_menu(Gtk::MenuButton& button, const ConsoleViewWeak& view) {
  auto menu = Gio::Menu::create();
  auto group = Gio::SimpleActionGroup::create();
  Glib::RefPtr<Gio::Menu> section;
  std::string_view section_group;
  for (std::size_t i = 0; i < kSendKeysTable.size(); ++i) {
    const SendKeysEntry& entry = kSendKeysTable[i];
    if (!section || entry.group != section_group) {
      section = Gio::Menu::create();
      section_group = entry.group;
      menu->append_section(std::string(entry.group), section);
    }
    // The action is named by its table index and the menu item adds the group's prefix; the two
    // must agree or the item does nothing. Row 6, Ctrl+Alt+F1, is "k6" in the group and
    // "console.k6" in the menu.
    const std::string name = "k" + std::to_string(i);
    section->append(std::string(entry.label), "console." + name);
    // Capturing the entry by reference is sound only because the table has static lifetime; an
    // entry copied into a local here would dangle by the time the item is picked.
    group->add_action(name, [view, &entry] { on_send_keys_item(view, entry); });
  }
  button.insert_action_group("console", group);
  button.set_menu_model(menu);
}

void show_console_confirmation(const ConsoleViewPtr& view, const std::string& text) {
  view->status_label->set_text(text);
  // Each confirmation takes a new serial and starts its own timer. With two shown a second apart,
  // the first timer holds 1, finds 2 and leaves the label alone, so the second text gets its full
  // 2.5 s.
  if (++view->confirmation_serial == 0) view->confirmation_serial = 1;  // 0 means none
  ConsoleViewWeak weak = view;
  Glib::signal_timeout().connect_once([weak, serial = view->confirmation_serial] { restore_console_status(weak, serial); },
                                      kConfirmationMs);
}

void send_guest_keys(const ConsoleViewPtr& view, nlohmann::json body, const std::string& label) {
  const std::optional<EngineClient>& client = view->context.model->engine();
  if (!client) return;
  std::string path = vm_sub_path(view->vm_id, "keys");
  // Must be read before the body is moved into the worker's closure below.
  const bool is_text = json_member(body, "text") != nullptr;
  ConsoleViewWeak weak = view;
  // The worker's closure owns copies of the client, path and body and never touches the view; only
  // the reply handler does, after locking it.
  run_on_worker(
      [client = *client, path = std::move(path), body = std::move(body)] { return post_json_call(client, path, body); },
      [weak, is_text, label](Result<nlohmann::json> reply) {
        auto view = weak.lock();
        if (!view) return;
        Gtk::Window* window = shell_window(view->context.shell);
        if (reply.ok()) {
          // Skipped characters still count as success: the dialog lists them and the confirmation
          // is shown as well.
          const std::string skipped = skipped_characters(reply.value());
          if (!skipped.empty())
            show_error_dialog(window, "Some characters weren't typed", "These have no key on a US keyboard: " + skipped);
          show_console_confirmation(view, is_text ? "Typed the text" : "Sent " + label);
        } else {
          show_error_dialog(window, is_text ? "Couldn't type the text" : "Couldn't send " + label,
                            reply.error().message);
        }
        view->screen->grab_focus();
      },
      weak);
}

void show_paste_as_keys_dialog(const ConsoleViewPtr& view) {
  Gtk::Window* dialog = adw::window_new();
  if (Gtk::Window* parent = shell_window(view->context.shell)) dialog->set_transient_for(*parent);
  dialog->set_modal(true);
  dialog->set_title("Paste as keys");
  dialog->set_default_size(520, -1);

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  Gtk::Widget* header = adw::header_bar_new();
  adw::header_bar_set_show_start_title_buttons(*header, false);
  adw::header_bar_set_show_end_title_buttons(*header, false);
  adw::header_bar_set_title_widget(*header, adw::window_title_new("Paste as keys", ""));
  auto* cancel = Gtk::make_managed<Gtk::Button>("Cancel");
  close_window_on_click(*cancel, *dialog);
  adw::header_bar_pack_start(*header, *cancel);
  auto* type = Gtk::make_managed<Gtk::Button>("Type");
  type->add_css_class("suggested-action");
  adw::header_bar_pack_end(*header, *type);
  content->append(*header);

  auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Without horizontal scrolling the content has to wrap to the window's width. The height follows
  // the content up to 640, and beyond that it scrolls.
  scrolled->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scrolled->set_propagate_natural_height(true);
  scrolled->set_max_content_height(640);
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  body->set_margin(18);
  auto* intro = Gtk::make_managed<Gtk::Label>(
      "Types the text into the virtual machine one key at a time, for passwords and commands when the clipboard "
      "isn't shared. A US keyboard layout is assumed.");
  intro->set_halign(Gtk::Align::START);
  intro->set_xalign(0);
  intro->set_wrap(true);
  intro->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  intro->set_max_width_chars(30);
  body->append(*intro);
  TextArea area = text_area("", true, 140);
  set_accessible_label(*area.view, "Text to type");
  body->append(*area.scrolled);
  scrolled->set_child(*body);
  content->append(*scrolled);
  adw::window_set_content(*dialog, content);

  ConsoleViewWeak weak = view;
  Gtk::TextView* text_view = area.view;
  // Raw pointers are enough for the dialog and text view, since the button sits inside the same
  // dialog. The console view can go away first, so it is held weakly.
  type->signal_clicked().connect([dialog, text_view, weak] { on_type_clicked(*dialog, *text_view, weak); });
  dialog->set_default_widget(*type);
  close_on_escape(*dialog);
  dialog->present();

  Glib::RefPtr<Gdk::Clipboard> clipboard = view->screen->get_clipboard();
  // Unlike the click handler, the clipboard read isn't tied to the dialog's life, so it gets a
  // weak holder instead of the raw pointer.
  auto held = std::make_shared<WeakWidget>(*text_view);
  clipboard->read_text_async([clipboard, held](Glib::RefPtr<Gio::AsyncResult>& result) {
    prefill_from_clipboard(clipboard, result, held);
  });
  text_view->grab_focus();
}

}  // namespace cv
