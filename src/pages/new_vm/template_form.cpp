// The Configure step: the form built for one template, its field widgets, its
// validation and the create request read from it.

#include <gtk/gtk.h>
#include <gtkmm.h>
#include <nlohmann/json.hpp>

#include "engine/records/json_integer.hpp"
#include "engine/records/json_members.hpp"
#include "format/format.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/new_vm/template_notes.hpp"
#include "pages/new_vm/wizard_rules.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/handlers.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/rows.hpp"
#include "ui/tiles.hpp"

namespace cv {
namespace {

using Json = nlohmann::json;

// Builds the Configure form for one template, checks it and turns it into the JSON create request.
// build_form() lays out the rows, calling build_field() for each template field, and collects the
// widget pointers in a TemplateForm that becomes form at the end. validate() and
// build_create_request() read the values back through read_field_value(), so the widgets
// themselves hold what the user typed. Errors found here and errors sent by the engine both reach
// the rows through mark_errors(), which needs a form to be set.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// A file field's "Library" button; its list is built the first time it opens, so
// a large library costs nothing until the user looks at it.
Gtk::MenuButton* library_button(std::shared_ptr<const std::vector<ImageEntry>> images,
                                std::optional<std::vector<std::string>> accept, Gtk::Entry& entry) {
  auto* button = Gtk::make_managed<Gtk::MenuButton>();
  button->set_label("Library");
  set_accessible_label(*button, "Library");
  button->set_valign(Gtk::Align::CENTER);
  button->set_tooltip_text("Images Corrivan already knows about");
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  button->set_popover(*popover);
  // The handler holds its own share of the image list, so the list stays valid even if the wizard
  // later takes a new one.
  popover->signal_show().connect([popover, images, accept, entry_ptr = &entry] {
    // The child is set at the end of the first run, so later openings stop here and show the same
    // list.
    if (popover->get_child()) return;
    auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_propagate_natural_width(true);
    scrolled->set_propagate_natural_height(true);
    // The popover grows with its content up to this height, and a longer list scrolls.
    scrolled->set_max_content_height(360);
    auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    for (const ImageEntry& image : new_vm::library_candidates(*images, accept)) {
      auto* pick = Gtk::make_managed<Gtk::Button>(image.name + "  ·  " + format_bytes(image.bytes));
      pick->add_css_class("flat");
      // A button made from text centres its label; this moves the name to the start of the line,
      // so the entries line up as a list.
      if (auto* label = dynamic_cast<Gtk::Label*>(pick->get_child())) label->set_xalign(0);
      // The entry and popover belong to the same row as this button.
      pick->signal_clicked().connect([entry_ptr, popover, path = image.path] {
        entry_ptr->set_text(path);
        popover->popdown();
      });
      list->append(*pick);
    }
    scrolled->set_child(*list);
    popover->set_child(*scrolled);
  });
  return button;
}

// Stops at the first image that fits, without building the list. With a filled accept list the
// image's kind must be on it; with a missing or empty one every kind but "firmware" fits. A
// library holding only firmware therefore gives false for a field with no accept list.
bool has_library_candidate(const std::vector<ImageEntry>& images, const std::optional<std::vector<std::string>>& accept) {
  for (const ImageEntry& image : images) {
    if (accept && !accept->empty()) {
      if (std::find(accept->begin(), accept->end(), image.kind) != accept->end()) return true;
    } else if (image.kind != "firmware") {
      return true;
    }
  }
  return false;
}

void choose_field_file(Gtk::Window& parent, Gtk::Entry& entry, const std::vector<std::string>& extensions) {
  auto chooser = Gtk::FileChooserNative::create("Choose a file", parent, Gtk::FileChooser::Action::OPEN,
                                                "Open", "");
  chooser->set_modal(true);
  // With no known extensions the dialog gets no filter and shows everything. Otherwise "All files"
  // is offered as well, so an image with an unusual ending can still be picked.
  if (!extensions.empty()) {
    auto images = Gtk::FileFilter::create();
    images->set_name("Images");
    for (const std::string& pattern : new_vm::extension_patterns(extensions)) images->add_pattern(pattern);
    chooser->add_filter(images);
    auto all = Gtk::FileFilter::create();
    all->set_name("All files");
    all->add_pattern("*");
    chooser->add_filter(all);
  }
  file_chooser_to_entry(chooser, entry);
  chooser->show();
}

// GtkTextView has no placeholder of its own, so the hint goes to assistive technology as an
// accessible property and to everyone else as a tooltip. The -1 ends the property list.
void set_text_area_hint(Gtk::TextView& view, const std::string& hint) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(view.gobj()), GTK_ACCESSIBLE_PROPERTY_PLACEHOLDER, hint.c_str(), -1);
  view.set_tooltip_text(hint);
}

}  // namespace

// Trusts input.input to name the widget that build_field() made: the pointers for the other kinds
// stay null, and none is checked here. A switch comes back as the text "true" or "false".
std::string read_field_value(const FieldInput& input) {
  switch (input.input) {
    case FieldInput::Input::Entry:
      return input.entry->get_text();
    case FieldInput::Input::Password:
      return input.password->get_text();
    case FieldInput::Input::Select: {
      const unsigned position = adw::combo_row_selected(*input.combo);
      // The row knows only a position, so choices must stay in the order the row was filled with.
      // With nothing selected the position lies past the end, and the value is empty.
      return position < input.choices.size() ? input.choices[position].first : std::string();
    }
    case FieldInput::Input::Switch:
      return input.toggle->get_active() ? "true" : "false";
    case FieldInput::Input::TextArea:
      return text_view_text(*input.text_view);
  }
  return {};
}

// Picks the widget by the field's kind, and a kind with no branch of its own gets a plain entry.
// Each branch must set input, the matching control pointer and row, because read_field_value() and
// mark_errors() use them without a check. The caller puts the row into a group.
FieldInput NewVmWizard::build_field(const TemplateField& field) {
  FieldInput out;
  out.field = field;
  const std::string help = field.help.value_or("");
  const std::string default_text = new_vm::field_default_text(field.default_value);
  if (field.kind == "file") {
    // An empty placeholder counts as missing here, so the entry still gets the fallback hint.
    auto row = entry_row(field.label, help, default_text, non_empty(field.placeholder).value_or("Path on this computer"));
    row.control->set_width_chars(22);
    auto* choose = Gtk::make_managed<Gtk::Button>("Choose…");
    choose->set_valign(Gtk::Align::CENTER);
    set_accessible_label(*choose, "Choose " + field.label);
    choose->signal_clicked().connect(
        [shell = shell_, entry = row.control, extensions = new_vm::accept_extensions(field.accept)] {
          // The window is looked up at the click, not when the row is built; if there is none, no
          // dialog opens.
          if (Gtk::Window* parent = shell->window()) choose_field_file(*parent, *entry, extensions);
        });
    adw::row_add_suffix(*row.row, *choose);
    // The row gets no Library button when no known image suits the field.
    if (has_library_candidate(*images, field.accept))
      adw::row_add_suffix(*row.row, *library_button(images, field.accept, *row.control));
    out.input = FieldInput::Input::Entry;
    out.entry = row.control;
    out.row = row.row;
  } else if (field.kind == "select") {
    ComboOptions choices;
    for (const FieldOption& option : field.options.value_or(std::vector<FieldOption>{}))
      choices.emplace_back(option.value, option.label);
    // Starts from the first option and moves to the default only if it is one of them: with
    // options a and b and default c, a is selected. No options leave it empty.
    std::string current = choices.empty() ? std::string() : choices.front().first;
    for (const auto& choice : choices)
      if (choice.first == default_text) current = default_text;
    out.input = FieldInput::Input::Select;
    out.combo = combo_row(field.label, help, choices, current);
    // Moved only after combo_row() has filled the row from it, so both have the same order.
    out.choices = std::move(choices);
    out.row = out.combo;
  } else if (field.kind == "toggle") {
    // The type is tested before get<bool>(), which throws on JSON that isn't a boolean. A missing
    // default, or the text "true", leaves the switch off.
    const bool on = field.default_value && field.default_value->is_boolean() && field.default_value->get<bool>();
    auto row = switch_row(field.label, help, on);
    out.input = FieldInput::Input::Switch;
    out.toggle = row.control;
    out.row = row.row;
  } else if (field.kind == "password") {
    Gtk::ListBoxRow* row = action_row(field.label, help);
    auto* entry = Gtk::make_managed<Gtk::PasswordEntry>();
    entry->set_show_peek_icon(true);
    entry->set_valign(Gtk::Align::CENTER);
    entry->set_size_request(220, -1);
    if (auto placeholder = non_empty(field.placeholder))
      g_object_set(entry->gobj(), "placeholder-text", placeholder->c_str(), nullptr);
    set_accessible_label(*entry, field.label);
    adw::row_add_suffix(*row, *entry);
    out.input = FieldInput::Input::Password;
    out.password = entry;
    out.row = row;
  } else if (field.kind == "sshkeys" || field.kind == "textarea") {
    Gtk::ListBoxRow* row = adw::preferences_row_new();
    // The row only frames the text view, so a click on it has nothing to activate.
    row->set_activatable(false);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    box->set_margin_top(10);
    box->set_margin_bottom(10);
    box->set_margin_start(12);
    box->set_margin_end(12);
    auto* label = Gtk::make_managed<Gtk::Label>(field.label);
    label->set_xalign(0);
    label->set_wrap(true);
    // Breaks inside a word where it must, so one long word can't widen the form.
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_max_width_chars(30);
    box->append(*label);
    TextArea area = text_area(default_text, true, field.kind == "sshkeys" ? 60 : 84);
    set_accessible_label(*area.view, field.label);
    box->append(*area.scrolled);
    if (!help.empty()) {
      auto* caption = dim_label(help);
      caption->add_css_class("caption");
      box->append(*caption);
    }
    std::string hint = field.placeholder.value_or("");
    // Only a missing placeholder gets the sample key; one that is present but empty leaves the
    // field without a hint.
    if (field.kind == "sshkeys" && !field.placeholder) hint = "ssh-ed25519 AAAAC3Nza… you@laptop";
    // With a default the view already has text in it, so the hint is left out.
    if (!hint.empty() && default_text.empty()) set_text_area_hint(*area.view, hint);
    row->set_child(*box);
    out.input = FieldInput::Input::TextArea;
    out.text_view = area.view;
    out.row = row;
  } else {
    auto row = entry_row(field.label, help, default_text, field.placeholder.value_or(""));
    out.input = FieldInput::Input::Entry;
    out.entry = row.control;
    out.row = row.row;
  }
  // The libadwaita rows are named by their title already, where a second name would be
  // read out after it; the text area's row is one of ours.
  if (out.input == FieldInput::Input::TextArea) set_accessible_label(*out.row, field.label);
  return out;
}

// Replaces the form with one for def. The model's host record and images must be loaded, since
// both are dereferenced unchecked here or in build_field(). From the clearing of form_box to the
// assignment at the end, form still refers to the previous widgets, so the code in between works
// on next alone.
void NewVmWizard::build_form(const TemplateDef& def) {
  remove_all_children(*form_box);
  auto next = std::make_shared<TemplateForm>();
  next->def = def;
  const Json host = *model_->host();
  // Handlers that call the wizard hold it weakly. The wizard owns these widgets through its root
  // box, so a shared pointer in a handler would make a cycle that keeps both alive.
  std::weak_ptr<NewVmWizard> weak = weak_from_this();

  auto* outer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 24);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  column->set_hexpand(true);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  header->append(*os_logo(logo_key_for_family(def), def.id, 32));
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  titles->append(*heading_label(def.label));
  auto* change = Gtk::make_managed<Gtk::LinkButton>("", "Change template");
  change->set_halign(Gtk::Align::START);
  change->add_css_class("cv-link");
  // Returning true tells GTK the link is handled, and the closing false puts this handler ahead of
  // the default one, which would otherwise try to open the empty address.
  change->signal_activate_link().connect(
      [weak] {
        if (auto self = weak.lock()) self->set_step(1);
        return true;
      },
      false);
  titles->append(*change);
  header->append(*titles);
  column->append(*header);

  // Name and size.
  Gtk::Widget* sizes = preferences_group("Name and size", "");
  auto name = entry_row("Name", "", "", "e.g. Ubuntu dev box");
  next->name_entry = name.control;
  next->name_row = name.row;
  adw::group_add(*sizes, *name.row);
  // The host's CPU count is only a hint in the subtitle; the range stays 1 to 256 whatever it
  // says.
  auto vcpus = spin_row("vCPUs", "This computer has " + std::to_string(json_integer_member(host, "cpus")), def.defaults.vcpus,
                        1, 256, 1);
  next->vcpus_spin = vcpus.control;
  adw::group_add(*sizes, *vcpus.row);
  // Counted in GiB, from 0.25 to 4096 in steps of 0.5. The starting 0 is replaced below by the
  // template's default.
  auto memory = row_suffix_label("Memory", "", 0, 0.25, 4096, 0.5);
  memory.control->set_digits(2);
  // The template gives MiB and the row shows GiB: 1536 becomes 1.5, which needs the decimals set
  // just above.
  memory.control->set_value(static_cast<double>(def.defaults.memory_mib) / 1024.0);
  attach_format_spin_value(*memory.control);
  const std::int64_t host_memory = json_integer_member(host, "memory_mib");
  // Set once by hand, because the handler below is connected after the default value and runs only
  // on later changes.
  set_size_subtitle(*memory.row, host_memory, *memory.control);
  memory.control->signal_value_changed().connect(
      [row = memory.row, spin = memory.control, host_memory] { set_size_subtitle(*row, host_memory, *spin); });
  next->memory_spin = memory.control;
  adw::group_add(*sizes, *memory.row);
  auto disk = row_suffix_label("Disk", def.id == "custom" ? "0 for no disk; grows as it's used" : "Grows as it's used",
                               def.defaults.disk_gib, 0, 65536, 1);
  next->disk_spin = disk.control;
  adw::group_add(*sizes, *disk.row);
  column->append(*sizes);

  // Setup, then Advanced.
  bool any_setup = false, any_advanced = false;
  // Finds out which groups are needed, so that neither is drawn empty. The conditional yields one
  // of the two variables itself, and the assignment sets it; a field that doesn't say counts as
  // setup.
  for (const TemplateField& field : def.fields) (field.advanced.value_or(false) ? any_advanced : any_setup) = true;
  if (any_setup) {
    Gtk::Widget* setup = preferences_group("Setup", "");
    for (const TemplateField& field : def.fields) {
      if (field.advanced.value_or(false)) continue;
      // FieldInput holds pointers to widgets, not the widgets, so the rows stay put when the
      // vector grows and moves its elements.
      next->fields.push_back(build_field(field));
      adw::group_add(*setup, *next->fields.back().row);
    }
    column->append(*setup);
  }
  // With fewer than two installs there is nothing to choose between, so the row is left out.
  const bool offer_install = installs.size() >= 2 && def.id != "macos-vz";
  if (any_advanced || offer_install) {
    Gtk::Widget* group = preferences_group("", "");
    Gtk::ListBoxRow* expander = adw::expander_row_new();
    adw::expander_row_set_title_text(*expander, "Advanced");
    for (const TemplateField& field : def.fields) {
      if (!field.advanced.value_or(false)) continue;
      next->fields.push_back(build_field(field));
      adw::expander_row_add_row(*expander, *next->fields.back().row);
    }
    if (offer_install) {
      // The empty value at position 0 is what the request and the Review step read as no choice.
      // The installs follow, so the first of them sits at position 1.
      next->install_choices.emplace_back("", "Default");
      for (const auto& choice : installs) next->install_choices.push_back(choice);
      next->install_row = combo_row("QEMU install", "", next->install_choices, "");
      adw::expander_row_add_row(*expander, *next->install_row);
    }
    adw::group_add(*group, *expander);
    // Kept so that mark_errors() can open the section; it stays null when the template has no
    // Advanced group.
    next->advanced_row = expander;
    column->append(*group);
  }

  auto* error = Gtk::make_managed<Gtk::Label>();
  error->set_xalign(0);
  error->set_wrap(true);
  error->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  error->set_max_width_chars(30);
  error->add_css_class("error");
  error->add_css_class("caption");
  // Hidden until mark_errors() gets an error. The name entry's handler also reads this visibility
  // to tell whether errors are on show.
  error->set_visible(false);
  next->error_label = error;
  column->append(*error);

  // The side card.
  Gtk::Box* card = styled_box();
  card->set_spacing(8);
  card->set_size_request(300, -1);
  card->set_hexpand(false);
  card->set_valign(Gtk::Align::START);
  card->append(*heading_label("About this template"));
  // Notes of nothing but white space count as missing, and the card shows the description instead.
  if (def.notes_md && !trim_white_space(*def.notes_md).empty())
    card->append(*render_template_notes(*def.notes_md));
  else
    card->append(*dim_label(def.description));
  if (def.help_links && !def.help_links->empty()) {
    auto* links = dim_label("Links");
    links->add_css_class("caption");
    links->set_margin_top(8);
    card->append(*links);
    for (const HelpLink& link : *def.help_links) {
      auto* button = Gtk::make_managed<Gtk::LinkButton>(link.url, link.label);
      button->set_halign(Gtk::Align::START);
      button->add_css_class("cv-link");
      button->set_tooltip_text(link.url);
      card->append(*button);
    }
  }
  outer->append(*column);
  outer->append(*card);
  form_box->append(*outer);

  // Typing checks the form again only once errors are on show, so a new form isn't marked while
  // its first name is being typed, and the marks go away as soon as the name is put right.
  next->name_entry->signal_changed().connect([weak] {
    auto self = weak.lock();
    if (self && self->form && self->form->error_label->get_visible()) self->validate();
  });
  // Enter in the name entry does the same as the Review button, check included.
  next->name_entry->signal_activate().connect([weak] {
    if (auto self = weak.lock()) self->on_review_clicked();
  });
  // From here on validation, the Review step and the create request all read the new form.
  form = std::move(next);
}

// Goes through the name and all the fields without stopping at the first problem, so one pass
// marks everything. It redraws the marks even when the form passes, which clears old ones. Without
// a form it returns false.
bool NewVmWizard::validate() {
  if (!form) return false;
  FieldErrors errors;
  {
    const auto& machines = model_->machines();
    if (auto message = new_vm::name_error(std::string(form->name_entry->get_text()), machines)) errors.emplace_back("name", *message);
  }
  for (const FieldInput& input : form->fields)
    if (auto message = new_vm::field_error(input.field, read_field_value(input)))
      errors.emplace_back(input.field.key, *message);
  mark_errors(errors);
  return errors.empty();
}

// Makes the rows show exactly this set of errors: a row without one loses its mark and gets its
// help text back, so an empty list cleans the whole form.
void NewVmWizard::mark_errors(const FieldErrors& errors) {
  const auto message_for = [&](const std::string& key) -> std::optional<std::string> {
    // Doesn't stop at a match, so for one key with messages x and then y the result is y.
    std::optional<std::string> found;
    for (const auto& [k, message] : errors)
      if (k == key) found = message;
    return found;
  };
  if (auto message = message_for("name")) {
    form->name_row->add_css_class("cv-error");
    adw::row_set_subtitle_text(*form->name_row, *message);
  } else {
    form->name_row->remove_css_class("cv-error");
    // The name row is built without a subtitle, so an empty one puts it back as it was.
    adw::row_set_subtitle(*form->name_row, "");
  }
  bool advanced_marked = false;
  for (const FieldInput& input : form->fields) {
    const std::optional<std::string> message = message_for(input.field.key);
    if (message) {
      input.row->add_css_class("cv-error");
      advanced_marked = advanced_marked || input.field.advanced.value_or(false);
    } else {
      input.row->remove_css_class("cv-error");
    }
    // Text areas sit in plain list rows, which have no subtitle.
    if (input.input == FieldInput::Input::TextArea) {
      input.row->set_tooltip_text(message.value_or(""));
    } else {
      adw::row_set_subtitle_text(*input.row, message.value_or(input.field.help.value_or("")));
    }
  }
  // Opens the section so that a marked row isn't hidden inside it. Nothing here closes it again
  // once the error is gone.
  if (advanced_marked && form->advanced_row) adw::expander_row_set_expanded(*form->advanced_row, true);
  form->error_label->set_text("Fix the fields marked above.");
  form->error_label->set_visible(!errors.empty());
}

// Ties an engine error to a row of this form. It returns false, and marks nothing, when the error
// names no field or one the form doesn't have; callers use the result to decide whether to tell
// the user to go back.
bool NewVmWizard::apply_engine_field_error(const EngineError& error) {
  if (!form || !error.field) return false;
  const std::string& field = *error.field;
  bool known = field == "name";
  for (const FieldInput& input : form->fields) known = known || input.field.key == field;
  if (!known) return false;
  // The list holds this one error, so marks left on other rows by an earlier check are cleared.
  mark_errors({{field, error.message}});
  return true;
}

// Only reads the form and checks nothing, so validate() has to come first. Without a form the
// result is JSON null.
nlohmann::json NewVmWizard::build_create_request() const {
  if (!form) return nullptr;
  // Each field gets its key here, even when its text is empty; field_request_value() picks the
  // JSON value to suit the kind.
  Json values = Json::object();
  for (const FieldInput& input : form->fields)
    values[input.field.key] = new_vm::field_request_value(input.field.kind, read_field_value(input));
  // The spin buttons give doubles, which are converted for the engine: a memory value of 1.5 GiB
  // goes out as 1536 under "memory_mib".
  Json request = {
      {"template", form->def.id},
      {"name", std::string(trim_white_space(std::string(form->name_entry->get_text())))},
      {"values", std::move(values)},
      {"memory_mib", gib_value_to_mib(form->memory_spin->get_value())},
      {"vcpus", saturating_integer(form->vcpus_spin->get_value())},
      {"disk_gib", saturating_integer(form->disk_spin->get_value())},
  };
  // "install" is added only for a particular install; with "Default", or with no such row, the key
  // is absent.
  if (form->install_row) {
    const unsigned position = adw::combo_row_selected(*form->install_row);
    if (position < form->install_choices.size() && !form->install_choices[position].first.empty())
      request["install"] = form->install_choices[position].first;
  }
  // The machine keeps the logo its disc or image showed on the Images page.
  // The first file the form names is the one it starts from.
  for (const FieldInput& input : form->fields) {
    if (input.field.kind != "file") continue;
    const std::string path(trim_white_space(read_field_value(input)));
    // An empty file field is passed over without ending the search, so with the first one blank
    // the second can give the hint.
    if (path.empty()) continue;
    // The search ends at the first path even if it yields no hint, so a later file can't lend its
    // logo to the machine.
    if (auto hint = new_vm::os_hint_for_image_path(path)) request["os_hint"] = *hint;
    break;
  }
  return request;
}

}  // namespace cv
