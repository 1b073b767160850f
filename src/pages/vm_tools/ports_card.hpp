#pragma once
// The Overview's Forwarded ports card: each live forward with its address and a
// copy button, SSH and Remote Desktop commands, the button that opens Remote
// Desktop, or a summary of the forwards the configuration sets up.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Gtk {
class Box;
class Window;
}  // namespace Gtk

namespace cv {

class PageShell;
struct VmSummary;

// Opens the machine page's Hardware tab at a row ("network"); the page hands it in.
using ShowHardwareRow = std::function<void(const std::string& key)>;

struct PortsCard {
  Gtk::Box* card = nullptr;
  std::string signature;  // what the card was last built from; empty forces a rebuild
  ShowHardwareRow show_hardware_row;  // the Edit button's; may be empty
  std::shared_ptr<PageShell> shell;   // the parent of its dialogs; may be null
};

// Rebuilds the card when what it shows would change.
void build_forwarded_ports(PortsCard& ports, const nlohmann::json& config, const VmSummary& vm);

// What the Open Remote Desktop button carries.
struct RemoteDesktopLaunch {
  std::string uri;                     // "rdp://{address}"
  std::string address;                 // "{host}:{port}"
  std::optional<std::string> program;  // the first client found on the search path
  bool has_default_handler = false;    // the desktop opens "rdp" addresses itself
};
// Looks, now, for a default "rdp" handler and a client program.
RemoteDesktopLaunch find_remote_desktop(const std::string& address);
// The desktop's handler when there is one, else the client program; a failure
// shows "Corrivan couldn't open Remote Desktop" over `parent`.
void open_remote_desktop(const RemoteDesktopLaunch& launch, Gtk::Window* parent);

}  // namespace cv
