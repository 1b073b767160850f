// Command line: the QEMU command the engine would start for the stored
// configuration, its warnings, and Copy.
#include <utility>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/label.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "format/command_line.hpp"
#include "format/text_transforms.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "pages/hardware/preview_lines.hpp"
#include "ui/adw.hpp"
#include "ui/clipboard.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"

namespace cv {


void show_command_preview(HardwareView& view, std::uint64_t serial, Result<Json> result) {
  // Only the newest request's outcome is shown, whatever order they come back in.
  if (!view.attached || serial != view.preview_serial) return;
  // Cleared before either outcome, so an error never stands beside an older reply's warnings.
  remove_all_children(*view.command_messages);
  if (!result.ok()) {
    // The stored text goes as well as the label: Copy does nothing while it is empty, so a stale
    // command can't be copied after a failure.
    view.command_text.clear();
    view.command_label->set_text("");
    Gtk::Label* error = dim_label(result.error().message);
    error->add_css_class("caption");
    error->add_css_class("error");
    view.command_messages->append(*error);
    return;
  }
  const Json& reply = result.value();
  const std::string program = text_at(reply, {"program"});
  const std::vector<std::string> args = string_list_at(reply, {"args"});
  const std::string command_line = text_at(reply, {"command_line"});
  // Copy uses the engine's own command line when there is one and otherwise joins the program and
  // arguments. The label is always built from the parts, so its layout can differ from the copied
  // text.
  view.command_text = command_line.empty() ? join_args(program, args) : command_line;
  view.command_label->set_text(preview_lines(program, args));
  for (const auto& warning : string_list_at(reply, {"warnings"})) {
    Gtk::Label* line = dim_label(as_sentence(warning));
    line->add_css_class("caption");
    line->remove_css_class("dim-label");
    line->add_css_class("warning");
    view.command_messages->append(*line);
  }
}

// Keeps at most one preview request running. Three edits during a request only set preview_again,
// so a single further request follows, carrying the configuration as it is by then.
void spawn_command_preview(HardwareView& view) {
  if (view.vz || !view.attached) return;
  std::optional<EngineClient> client = view.context.model->engine();
  if (!client) return;
  if (view.preview_in_flight) {
    view.preview_again = true;
    return;
  }
  view.preview_in_flight = true;
  const std::uint64_t serial = ++view.preview_serial;
  run_on_worker(
      [client = std::move(*client), path = vm_sub_path(view.vm_id, "preview"), body = view.config]() mutable {
        return post_json_call(std::move(client), std::move(path), std::move(body));
      },
      [view = strong_view(view), serial](Result<Json> result) {
        // Must be cleared before the call below, which would otherwise see a request still
        // running, set preview_again and send nothing.
        view->preview_in_flight = false;
        if (std::exchange(view->preview_again, false) && view->attached) {
          spawn_command_preview(*view);  // this reply already describes an older configuration
          // If the new request couldn't start, for instance because the engine is gone, the serial
          // hasn't moved and this reply is shown after all.
          if (view->preview_in_flight) return;
        }
        show_command_preview(*view, serial, std::move(result));
      });
}

void build_command_section(HardwareView& view) {
  Gtk::Button* copy = header_button("edit-copy-symbolic", "Copy", "Copy the command line", [weak = view.self_ref] {
    auto v = weak.lock();
    if (!v || !v->attached || v->command_text.empty()) return;
    copy_to_clipboard(v->command_text, *v->root);
  });
  Gtk::Widget* group = add_section(view, "command", "Command line",
                                   "The exact command Corrivan starts QEMU with, from the settings above. It changes as "
                                   "you change them.",
                                   copy);
  // The command box belongs to the view and is reused when the section is built again. A GTK
  // widget can have only one parent, so it must leave the old one before it joins the new group.
  if (Gtk::Widget* parent = view.command_box->get_parent()) {
    if (auto* box = dynamic_cast<Gtk::Box*>(parent)) {
      box->remove(*view.command_box);
    } else {
      view.command_box->unparent();
    }
  }
  adw::group_add(*group, *view.command_box);
  // Fills the box straight away; later calls refresh it.
  spawn_command_preview(view);
}

}  // namespace cv
