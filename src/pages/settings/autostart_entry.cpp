/*
 * Turns starting the engine at sign-in on or off by writing or deleting one desktop-entry file,
 * and reads that file back to tell which it is. The switch handler calls set_autostart_entry,
 * which finds the path, builds the text around the quoted engine path and replaces the file.
 * Failures travel up as text for the error dialog, and the handler then puts the switch back. The
 * file is the only lasting state; a per-thread flag keeps the handler from acting on its own
 * correction.
 */
#include "pages/settings/autostart_entry.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include "engine/client/discovery.hpp"
#include "engine/client/utf8.hpp"
#include "ui/dialogs.hpp"

namespace cv {

namespace {

constexpr const char* kEntryName = "app.corrivan.Corrivan.desktop";

std::string os_error_text(int number) {
  return std::string(g_strerror(number)) + " (os error " + std::to_string(number) + ")";
}

// The errno behind a GLib file error, so a failed write reads like any failed call.
int errno_of(const GError* error) {
  // Zero means that no errno fits, and the caller then shows GLib's own message.
  if (error->domain != G_FILE_ERROR) return 0;
  switch (static_cast<GFileError>(error->code)) {
    case G_FILE_ERROR_EXIST: return EEXIST;
    case G_FILE_ERROR_ISDIR: return EISDIR;
    case G_FILE_ERROR_ACCES: return EACCES;
    case G_FILE_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_FILE_ERROR_NOENT: return ENOENT;
    case G_FILE_ERROR_NOTDIR: return ENOTDIR;
    case G_FILE_ERROR_NXIO: return ENXIO;
    case G_FILE_ERROR_NODEV: return ENODEV;
    case G_FILE_ERROR_ROFS: return EROFS;
    case G_FILE_ERROR_TXTBSY: return ETXTBSY;
    case G_FILE_ERROR_FAULT: return EFAULT;
    case G_FILE_ERROR_LOOP: return ELOOP;
    case G_FILE_ERROR_NOSPC: return ENOSPC;
    case G_FILE_ERROR_NOMEM: return ENOMEM;
    case G_FILE_ERROR_MFILE: return EMFILE;
    case G_FILE_ERROR_NFILE: return ENFILE;
    case G_FILE_ERROR_BADF: return EBADF;
    case G_FILE_ERROR_INVAL: return EINVAL;
    case G_FILE_ERROR_PIPE: return EPIPE;
    case G_FILE_ERROR_AGAIN: return EAGAIN;
    case G_FILE_ERROR_INTR: return EINTR;
    case G_FILE_ERROR_IO: return EIO;
    case G_FILE_ERROR_PERM: return EPERM;
    case G_FILE_ERROR_NOSYS: return ENOSYS;
    case G_FILE_ERROR_FAILED: break;
  }
  return 0;
}

// Works on bytes and relies on valid UTF-8: 0xC2 0x85 is a control character, while 0xC2 0xA0, the
// no-break space, passes.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be signed; bytes from 0x80 up would then be negative and count as below
    // 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls, U+0080..U+009F, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A switch being put back after a failure: its "state-set" must not act again.
thread_local bool g_reverting = false;

}  // namespace

// A relative or empty XDG_CONFIG_HOME is passed over and HOME is tried next. Trailing slashes are
// dropped, so "/cfg/" and "/cfg" lead to the same entry.
std::optional<std::string> autostart_entry_path_for(const char* xdg_config_home, const char* home) {
  std::string config;
  if (xdg_config_home && xdg_config_home[0] == '/') {
    config = xdg_config_home;
  } else if (home && *home) {
    // An empty HOME would put the entry under the working directory.
    config = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  return config + "/autostart/" + kEntryName;
}

std::optional<std::string> autostart_entry_path() {
  return autostart_entry_path_for(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

// The UTF-8 check comes first because the control-character check reads two-byte sequences. A line
// break in the path would end the Exec line and start a new one in the entry.
Result<std::string, std::string> autostart_exec_value(std::string_view engine_path) {
  if (!is_valid_utf8(engine_path))
    return make_error(std::string("The path of Corrivan's engine isn't valid UTF-8, so a sign-in entry can't name it."));
  if (has_control_character(engine_path))
    return make_error(
        std::string("The path of Corrivan's engine holds a control character, so a sign-in entry can't name it."));
  // Inside double quotes the Exec rules escape " ` $ and \ with a backslash; the
  // value itself is a desktop-entry string, whose own rule doubles each backslash;
  // "%" would start a field code.
  std::string value = "\"";
  for (char c : engine_path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        // Two backslashes reach the file: reading the string leaves one, and the Exec quoting uses
        // that one to escape the character. The path /opt/a$b is written as "/opt/a\\$b" in the
        // entry.
        value += "\\\\";
        value += c;
        break;
      // Both rules double a backslash, so one in the path becomes four in the file.
      case '\\': value += "\\\\\\\\"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  value += "\" --background";
  return value;
}

Result<std::string, std::string> autostart_entry_text(std::string_view engine_path) {
  Result<std::string, std::string> exec = autostart_exec_value(engine_path);
  if (!exec.ok()) return make_error(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corrivan\n"
         "Comment=Starts Corrivan in the background\n"
         "Exec=" + exec.value() + "\n"
         "Icon=app.corrivan.Corrivan\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// A plain search of the text: an entry with neither setting, even an empty one, counts as on.
bool autostart_text_is_on(std::string_view text) {
  return text.find("Hidden=true") == std::string_view::npos &&
         text.find("X-GNOME-Autostart-enabled=false") == std::string_view::npos;
}

bool autostart_entry_is_on() {
  const std::optional<std::string> path = autostart_entry_path();
  if (!path) return false;
  gchar* contents = nullptr;
  gsize length = 0;
  // Any failure to read, a missing file included, means off, so no error details are asked for.
  if (!g_file_get_contents(path->c_str(), &contents, &length, nullptr)) return false;
  // Copied by length, so a zero byte doesn't cut the text short, and before GLib's buffer is
  // freed.
  const std::string text(contents, length);
  g_free(contents);
  return is_valid_utf8(text) && autostart_text_is_on(text);
}

Result<Unit, std::string> set_autostart_entry(bool on) {
  const std::optional<std::string> path = autostart_entry_path();
  if (!path) return make_error(std::string("No home folder."));
  if (!on) {
    if (g_unlink(path->c_str()) != 0 && errno != ENOENT) return make_error(os_error_text(errno));
    return Unit{};
  }
  Result<std::string, std::string> text = autostart_entry_text(engine_executable_path());
  if (!text.ok()) return make_error(text.error());
  gchar* folder = g_path_get_dirname(path->c_str());
  // Succeeds when the folder is already there. The umask narrows the 0777 of the folders it
  // creates.
  const int made = g_mkdir_with_parents(folder, 0777);
  // Saved at once, because a later call may change errno before it is reported.
  const int mkdir_errno = errno;
  g_free(folder);
  if (made != 0) return make_error(os_error_text(mkdir_errno));
  // Written to a temporary file and renamed over the entry: never a half-written one.
  GError* error = nullptr;
  if (!g_file_set_contents(path->c_str(), text.value().data(), static_cast<gssize>(text.value().size()), &error)) {
    const int number = errno_of(error);
    // The message is copied here because g_error_free releases the original.
    std::string message = number ? os_error_text(number) : std::string(error->message);
    g_error_free(error);
    return make_error(std::move(message));
  }
  return Unit{};
}

bool on_autostart_toggled(Gtk::Switch& toggle, bool new_state, Gtk::Window* parent) {
  // The set_active call below emits "state-set" again and comes back in here. Returning false lets
  // GTK apply the old state without another write or a second dialog.
  if (g_reverting) return false;
  Result<Unit, std::string> done = set_autostart_entry(new_state);
  if (done.ok()) return false;
  show_error_dialog(parent, "Corrivan couldn't change that", done.error());
  // Returning TRUE keeps the switch's state; its knob goes back too, so the two agree.
  g_reverting = true;
  toggle.set_active(!new_state);
  g_reverting = false;
  return true;
}

}  // namespace cv
