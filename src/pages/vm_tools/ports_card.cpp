/*
 * Draws the card of port forwards and opens Remote Desktop from it. build_forwarded_ports compares
 * a signature of its inputs with the last one and stops when they match; otherwise it empties the
 * card and draws a header, then a row for each live forward or a caption about the configured
 * ones. A row for guest port 3389 looks up what can open Remote Desktop while it is being built,
 * and its button passes that result to open_remote_desktop. Failures travel as optional text,
 * where no value means success.
 */
#include "pages/vm_tools/ports_card.hpp"

#include <gio/gio.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "engine/records/vm_summary.hpp"
#include "format/labels.hpp"
#include "pages/vm_tools/display_text.hpp"
#include "pages/vm_tools/forwarded_ports.hpp"
#include "shell/page_context.hpp"
#include "ui/accessible.hpp"
#include "ui/clipboard.hpp"
#include "ui/dialogs.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"

namespace cv {

namespace {

// Takes ownership of the error and frees it, so the caller must not use it again. The message is
// copied first; a null error gives empty text.
std::string take_error(GError* error) {
  std::string message = error && error->message ? error->message : "";
  if (error) g_error_free(error);
  return message;
}

// Starts the client and leaves it to run; GLib reaps it.
std::optional<std::string> start_client(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in `argv`, which must stay unchanged until the spawn call
  // returns. The list ends in a null pointer, as GLib expects.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // Success means only that the program was started. What it does afterwards, such as failing to
  // connect, isn't reported here.
  if (g_spawn_async(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr,
                    nullptr, &error))
    return std::nullopt;
  return take_error(error);
}

Gtk::Widget* card_header(const ShowHardwareRow& show_hardware_row) {
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  head->add_css_class("cv-card-head");
  Gtk::Label* title = heading_label("Forwarded ports");
  title->set_hexpand(true);
  title->set_valign(Gtk::Align::CENTER);
  head->append(*title);
  auto* edit = Gtk::make_managed<Gtk::Button>("Edit");
  edit->add_css_class("flat");
  edit->set_valign(Gtk::Align::CENTER);
  set_accessible_label(*edit, "Edit forwarded ports in Hardware");
  // The callback is copied into the handler, so the button doesn't depend on the PortsCard it came
  // from. An empty callback makes the click do nothing.
  edit->signal_clicked().connect([show_hardware_row] {
    if (show_hardware_row) show_hardware_row("network");
  });
  head->append(*edit);
  return head;
}

Gtk::Widget* remote_desktop_button(const RemoteDesktopLaunch& launch, const MachineState& state,
                                   const PageShellPtr& shell) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("video-display-symbolic");
  hide_from_screen_readers(*icon);
  inner->append(*icon);
  inner->append(*Gtk::make_managed<Gtk::Label>("Open Remote Desktop"));
  button->set_child(*inner);
  set_accessible_label(*button, "Open Remote Desktop");
  button->set_halign(Gtk::Align::START);
  // The button is set once, from the state at build time. It stays right because the state is part
  // of the card's signature, so a change of state builds a new row.
  const bool running = state == MachineState::Running;
  button->set_sensitive(running);
  if (!running) button->set_tooltip_text("Start the virtual machine first");
  // The launch details date from when the row was built, while the parent window is looked up at
  // the click.
  button->signal_clicked().connect([launch, shell] { open_remote_desktop(launch, shell_window(shell)); });
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->append(*button);
  return row;
}

Gtk::Widget* forward_row(const RuntimeForward& forward, const std::string& user, const MachineState& state,
                         const PageShellPtr& shell) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  row->add_css_class("cv-port-row");
  const std::string address = display_text(forward_address(forward));

  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  // A forward that names no protocol is shown as TCP. Only the letters a to z are raised,
  // independent of the locale.
  std::string proto = display_text(forward.proto.value_or("tcp"));
  for (char& c : proto) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Gtk::Label* chip = chip_label(proto);
  chip->set_valign(Gtk::Align::CENTER);
  line->append(*chip);
  auto* text = Gtk::make_managed<Gtk::Label>(
      address + " \u2192 " + std::to_string(forward.guest_port) + " (" +
      display_text(port_service_name(forward.guest_port, forward.label.value_or(""))) + ")");
  text->add_css_class("monospace");
  make_selectable(*text);
  line->append(*text);
  line->append(*copy_button(address, "address " + address));
  row->append(*line);

  // 3389 is the standard Remote Desktop port. The test is on the guest's port, since the host side
  // may use a different number.
  if (forward.guest_port == 3389) {
    const RemoteDesktopLaunch launch = find_remote_desktop(address);
    // The button appears only if something here can open the address. The command is shown
    // regardless, so the user can copy it to another computer or run it after installing a client.
    if (launch.has_default_handler || launch.program) row->append(*remote_desktop_button(launch, state, shell));
    row->append(*command_block(rdp_command(address), "the Remote Desktop command"));
  }
  // 22 is the standard SSH port, again on the guest's side.
  if (forward.guest_port == 22)
    row->append(*command_block(display_text(ssh_command(forward, user)), "the SSH command"));
  return row;
}

}  // namespace

RemoteDesktopLaunch find_remote_desktop(const std::string& address) {
  RemoteDesktopLaunch launch;
  launch.address = address;
  launch.uri = rdp_uri(address);
  // GLib hands over a reference to the handler. Only its existence matters here, so the reference
  // is given back at once.
  if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme("rdp")) {
    launch.has_default_handler = true;
    g_object_unref(handler);
  }
  // The first program found wins, so the order of kRemoteDesktopClients is the order of
  // preference. Its bare name is kept, not the path found, and start_client searches for it again.
  for (const char* program : kRemoteDesktopClients) {
    if (gchar* found = g_find_program_in_path(program)) {
      g_free(found);
      launch.program = program;
      break;
    }
  }
  return launch;
}

void open_remote_desktop(const RemoteDesktopLaunch& launch, Gtk::Window* parent) {
  std::optional<std::string> failure;
  // A handler that fails is reported and the client program isn't tried after it, even when one
  // was found.
  if (launch.has_default_handler) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(launch.uri.c_str(), nullptr, &error)) failure = take_error(error);
  } else if (launch.program) {
    failure = start_client(rdp_client_argv(*launch.program, launch.address));
  } else {
    failure = "No Remote Desktop program was found.";
  }
  // The test is for a value, not for text, so a failure with an empty message still brings up the
  // dialog.
  if (failure)
    show_error_dialog(parent, "Corrivan couldn't open Remote Desktop", *failure);
}

void build_forwarded_ports(PortsCard& ports, const nlohmann::json& config, const VmSummary& vm) {
  const std::vector<RuntimeForward> live = live_forwards(vm);
  const std::vector<ConfiguredForward> configured = configured_forwards(config);
  const std::string user = cloud_init_user(config);
  std::string signature = ports_signature(live, configured.size(), user, std::string(vm.state.wire()));
  // Leaving the card alone while nothing changed keeps the keyboard focus and any selected text in
  // its rows from one summary to the next.
  if (signature == ports.signature) return;
  ports.signature = std::move(signature);

  remove_all_children(*ports.card);
  ports.card->append(*card_header(ports.show_hardware_row));
  // Live forwards replace the configured summary entirely; the caption is drawn only when there
  // are none.
  if (!live.empty()) {
    for (const auto& forward : live)
      ports.card->append(*forward_row(forward, display_text(user), vm.state, ports.shell));
    return;
  }
  Gtk::Label* caption = dim_label(display_text(configured_forwards_text(configured)));
  caption->add_css_class("caption");
  caption->set_margin_start(16);
  caption->set_margin_end(16);
  caption->set_margin_bottom(14);
  ports.card->append(*caption);
}

}  // namespace cv
