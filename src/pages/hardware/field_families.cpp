/*
 * Builds the form fields that the hardware sections share and turns what the user does in them
 * into configuration edits. Entries, choices and text areas remember the last text they handled
 * and act only on a different one, so several signals for one change lead to one save. Handlers
 * hold the view weakly and save only while it is attached, since widgets and dialogs can outlast
 * it. File fields share that remembered text between typing and browsing, and the engine checks at
 * the end serve requests that go through the queue.
 */
#include "pages/hardware/field_families.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/entrycompletion.h>
#include <gtkmm/liststore.h>
#include <gtkmm/eventcontrollerfocus.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include "format/text_transforms.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/handlers.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"

namespace cv {

namespace {

std::string trimmed_text(const Glib::ustring& text) { return std::string(trim_white_space(text.raw())); }

// Runs `handler` when keyboard focus leaves the widget or anything inside it.
void on_focus_leave(Gtk::Widget& widget, std::function<void()> handler) {
  auto focus = Gtk::EventControllerFocus::create();
  focus->signal_leave().connect(std::move(handler));
  // The widget takes over the controller, so the handler lives as long as the widget does.
  widget.add_controller(focus);
}

}  // namespace

void name_control(Gtk::Widget& control, const std::string& name) { set_accessible_label(control, name); }

// Takes the entry's present text as the one already saved, so the text has to be set before this
// call.
CommittedText connect_entry_commit(Gtk::Entry& entry, HardwareViewWeak view, EntryStep step) {
  return connect_entry_commit(entry, std::move(view), std::move(step), entry.get_text());
}

// Calls `step` with the trimmed text on Enter or when the focus leaves, if it differs from the
// last one. The returned text is shared with the handlers: code that changes the entry itself
// updates it to keep the change from being committed again.
CommittedText connect_entry_commit(Gtk::Entry& entry, HardwareViewWeak view, EntryStep step,
                                   const std::string& initial) {
  // Trimmed like the text it is compared with; otherwise a stored value with outer spaces would
  // count as edited.
  auto committed = std::make_shared<std::string>(trim_white_space(initial));
  Gtk::Entry* field = &entry;
  // Both signals get a copy of this lambda, but the copies share `committed`. Changing 3 to 4 and
  // pressing Enter runs the step once; when the focus then leaves, the texts match and nothing
  // happens.
  auto commit = [field, committed, view = std::move(view), step = std::move(step)] {
    std::string text = trimmed_text(field->get_text());
    if (text == *committed) return;
    // Remembered before any check, so the same refused text is not refused twice.
    *committed = text;
    auto v = view.lock();
    if (!v || !v->attached) return;
    step(*v, text);
  };
  entry.signal_activate().connect(commit);
  on_focus_leave(entry, commit);
  return committed;
}

void refuse_entry(HardwareView& view, const std::string& heading, const std::string& body) {
  show_view_notice(view, NoticeKind::Error, heading, body, true);
}

void connect_switch_save(Gtk::Switch& control, HardwareViewWeak view, SwitchEdit edit) {
  // The `false` at the end connects this ahead of GTK's own handler, and returning false lets that
  // handler go on to set the state.
  control.signal_state_set().connect(
      [view = std::move(view), edit = std::move(edit)](bool state) {
        if (auto v = view.lock(); v && v->attached) save_config(*v, edit(state), false, std::nullopt);
        return false;  // the switch moves at once; it never waits for the engine
      },
      false);
}

// Reads and writes the same path, so one path is all a caller gives for a plain flag.
Gtk::ListBoxRow* switch_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                              const ConfigPath& path) {
  auto r = switch_row(title, subtitle, flag_at(view.shown, path));
  connect_switch_save(*r.control, view.self_ref, [path](bool state) { return ConfigEdit::write(path, state); });
  return r.row;
}

// Describes how a choice is saved; choice_field carries it out. `rebuild` is for choices that
// other rows or their own subtitle depend on.
ChoiceSave choice_write(ConfigPath path, bool empty_is_null, bool rebuild, std::optional<std::string> reveal) {
  ChoiceSave save;
  save.edit = [path = std::move(path), empty_is_null](const std::string& value) {
    // An empty value becomes null with `empty_is_null` and stays an empty text without it. Any
    // other value is written as text.
    return ConfigEdit::write(path, value.empty() && empty_is_null ? Json(nullptr) : Json(value));
  };
  save.rebuild = rebuild;
  save.reveal = std::move(reveal);
  return save;
}

Gtk::ListBoxRow* choice_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                              const ChoiceOptions& options, const std::string& current, ChoiceSave save) {
  Gtk::ListBoxRow* row = combo_row(title, subtitle, options, current);
  // Selection signals that leave the value as it was are ignored by comparing with this.
  auto remembered = std::make_shared<std::string>(current);
  adw::connect_combo_selected(
      *row, [row, options, remembered, view = view.self_ref, save = std::move(save)] {
        const unsigned position = adw::combo_row_selected(*row);
        // A position past the end, as when nothing is selected, counts as the empty value.
        const std::string value = position < options.size() ? options[position].first : std::string();
        if (value == *remembered) return;
        *remembered = value;
        auto v = view.lock();
        if (!v || !v->attached) return;
        save_config(*v, save.edit(value), save.rebuild, save.reveal);
      });
  return row;
}

// Each extension in lower and upper case: "qcow2" gives "*.qcow2" and "*.QCOW2".
std::vector<std::string> image_patterns(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& ext : extensions) {
    out.push_back("*." + ext);
    out.push_back("*." + Glib::ustring(ext).uppercase());
  }
  return out;
}

void on_file_chosen(Gtk::Entry& entry, const HardwareViewWeak& view, const CommittedText& committed,
                    const FileTarget& target, const Glib::RefPtr<Gio::File>& file) {
  auto path = chooser_file_path(file);
  auto v = view.lock();
  if (path.ok()) {
    // The remembered text is updated along with the entry, so leaving the field afterwards doesn't
    // save the same path a second time.
    entry.set_text(path.value());
    *committed = path.value();
    // The entry takes the path even if the view is detached; only the save needs an attached one.
    if (v && v->attached) target(*v, path.value());
  } else if (!path.error().empty() && v && v->attached) {
    // JSON cannot carry the name as it is: nothing is sent for it.
    show_view_notice(*v, NoticeKind::Error, path.error(), "", true);
  }
}

void browse_for_file(Gtk::Entry& entry, HardwareViewWeak view, std::vector<std::string> extensions,
                     CommittedText committed, FileTarget target) {
  HardwareViewPtr shown = view.lock();
  if (!shown) return;  // the tab is gone: nothing to choose a file for
  auto chooser = Gtk::FileChooserNative::create("Choose a file", *shown->context.shell->window(),
                                                Gtk::FileChooser::Action::OPEN, "Open", "Cancel");
  chooser->set_modal(true);
  // With no extensions there are no filters at all. Otherwise the images come first, with all
  // files as the second choice.
  if (!extensions.empty()) {
    auto images = Gtk::FileFilter::create();
    images->set_name("Images");
    for (const auto& pattern : image_patterns(extensions)) images->add_pattern(pattern);
    chooser->add_filter(images);
    auto all = Gtk::FileFilter::create();
    all->set_name("All files");
    all->add_pattern("*");
    chooser->add_filter(all);
  }
  // The entry is held until the response; the view only weakly.
  entry.reference();
  // make_refptr_for_instance takes over a reference without adding one, which is why reference()
  // is called just before it. The entry then stays valid even if its row is rebuilt while the
  // chooser is open.
  auto field = Glib::make_refptr_for_instance<Gtk::Entry>(&entry);
  // The handler needs its own connection, which exists only after connecting, so it is shared
  // through a pointer.
  auto connection = std::make_shared<sigc::connection>();
  *connection = chooser->signal_response().connect(
      [chooser, field, view = std::move(view), committed, target = std::move(target), connection](int response) {
        if (response == GTK_RESPONSE_ACCEPT) on_file_chosen(*field, view, committed, target, chooser->get_file());
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser->gobj()));
        // The handler holds the chooser and the chooser holds the handler, so neither would be
        // freed without this. It comes last because the captures may go with it.
        connection->disconnect();
      });
  chooser->show();
}

// Typing and browsing both end in `target`. An emptied entry reaches it as no value, and the
// caller decides what to store for that.
FileField file_field(HardwareView& view, const std::string& title, const std::string& subtitle,
                     const std::string& text, const std::string& placeholder, std::vector<std::string> extensions,
                     FileTarget target) {
  auto r = entry_row(title, subtitle, text, placeholder);
  r.control->add_css_class("monospace");
  r.control->set_width_chars(30);
  name_control(*r.control, title);
  CommittedText committed = connect_entry_commit(*r.control, view.self_ref, [target](HardwareView& v, const std::string& t) {
    target(v, t.empty() ? std::nullopt : std::optional<std::string>(t));
  });
  auto* browse = Gtk::make_managed<Gtk::Button>("Browse…");
  browse->set_valign(Gtk::Align::CENTER);
  Gtk::Entry* entry = r.control;
  // Passes on the same `committed` that the entry uses, which is how a chosen file counts as
  // already saved.
  browse->signal_clicked().connect(
      [entry, view = view.self_ref, extensions = std::move(extensions), committed, target = std::move(target)] {
        browse_for_file(*entry, view, extensions, committed, target);
      });
  adw::row_add_suffix(*r.row, *browse);
  return {r.row, r.control};
}

namespace {

// The names go into a one-column list, with "auto" first when asked for, and matches show from the
// first character typed.
void attach_suggestions(Gtk::Entry& entry, const std::vector<std::string>& names, bool with_auto) {
  Gtk::TreeModelColumnRecord columns;
  Gtk::TreeModelColumn<Glib::ustring> column;
  columns.add(column);
  auto store = Gtk::ListStore::create(columns);
  if (with_auto) (*store->append())[column] = "auto";
  for (const auto& name : names) (*store->append())[column] = name;
  auto completion = Gtk::EntryCompletion::create();
  completion->set_model(store);
  completion->set_text_column(0);
  completion->set_minimum_key_length(1);
  completion->set_popup_completion(true);
  entry.set_completion(completion);
}

}  // namespace

void add_entry_suggestions(Gtk::Entry& entry, const std::vector<std::string>& names, bool with_auto) {
  if (names.empty()) return;
  // Made when the entry is first focused or edited: a completion over a build's
  // hundred models costs its section's frame tens of milliseconds, and most opens of
  // the tab never type here.
  auto waiting = std::make_shared<std::optional<std::vector<std::string>>>(names);
  Gtk::Entry* field = &entry;
  // Runs on the first focus or the first change, whichever comes first. It empties `waiting`, so
  // later calls return at once and the completion is made only once.
  auto attach = [field, waiting, with_auto] {
    if (!*waiting) return;
    const std::vector<std::string> list = std::move(**waiting);
    waiting->reset();
    attach_suggestions(*field, list, with_auto);
  };
  auto focus = Gtk::EventControllerFocus::create();
  focus->signal_enter().connect(attach);
  entry.add_controller(focus);
  entry.signal_changed().connect(attach);
}

// The button's child is a box rather than a plain label, so its name for screen readers is set
// explicitly and the icon is hidden from them.
Gtk::Button* header_button(const std::string& icon_name, const std::string& text, const std::string& name,
                           std::function<void()> on_click) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(icon_name);
  hide_from_screen_readers(*icon);
  box->append(*icon);
  box->append(*Gtk::make_managed<Gtk::Label>(text));
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_child(*box);
  button->add_css_class("flat");
  name_control(*button, name);
  button->signal_clicked().connect(std::move(on_click));
  return button;
}

Gtk::Button* header_add_button(const std::string& text, std::function<void()> on_click) {
  return header_button("list-add-symbolic", text, text, std::move(on_click));
}

// True means the caller must stop; the notice has been shown. Meant for the moment of the click,
// before anything is queued.
bool refuse_without_engine(HardwareView& view, const char* heading) {
  if (view.context.model->engine()) return false;
  show_view_notice(view, NoticeKind::Error, heading, kNoEngineText, true);
  return true;
}

// The check for a queued request whose turn has come: it gives the client to use, or shows the
// notice and gives nothing.
std::optional<EngineClient> turn_client(HardwareView& view, const char* heading) {
  std::optional<EngineClient> client = view.context.model->engine();
  if (!client) show_view_notice(view, NoticeKind::Error, heading, kNoEngineText, true);
  return client;
}

void group_add_text_area(Gtk::Widget& group, Gtk::ScrolledWindow& area) {
  Gtk::ListBoxRow* row = adw::preferences_row_new();
  // The row itself takes no clicks or selection; it only frames the text area.
  row->set_activatable(false);
  row->set_selectable(false);
  area.set_margin_top(6);
  area.set_margin_bottom(6);
  area.set_margin_start(12);
  area.set_margin_end(12);
  row->set_child(area);
  adw::group_add(group, *row);
}

// Edits a list of texts, one per line, at the top-level `key`. It saves only when the focus
// leaves, since Enter starts a new line here.
void multiline_row(HardwareView& view, Gtk::Widget& group, const std::string& title, const std::string& subtitle,
                   const std::string& key) {
  Gtk::ListBoxRow* row = action_row(title, subtitle);
  adw::group_add(group, *row);
  const std::string shown = join_lines(string_list_at(view.shown, {key}));
  TextArea area = text_area(shown, true, 56);
  name_control(*area.view, title);
  group_add_text_area(group, *area.scrolled);
  auto committed = std::make_shared<std::string>(shown);
  Gtk::TextView* text_view = area.view;
  on_focus_leave(*area.scrolled, [text_view, committed, key, view = view.self_ref] {
    // Compared after cleaning, so an edit that cleaning undoes isn't saved. The list is written
    // whole, not line by line.
    const std::vector<std::string> lines = clean_string_list(text_view_text(*text_view));
    const std::string joined = join_lines(lines);
    if (joined == *committed) return;
    *committed = joined;
    auto v = view.lock();
    if (!v || !v->attached) return;
    save_config(*v, ConfigEdit::write({key}, Json(lines)), false, std::nullopt);
  });
}

}  // namespace cv
