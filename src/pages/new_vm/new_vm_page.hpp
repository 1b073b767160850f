#pragma once
// The New virtual machine page: Template, Configure and Review steps over the
// engine's templates, ending in a creation job that opens the new machine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_error.hpp"
#include "engine/records/image_entry.hpp"
#include "engine/records/job.hpp"
#include "engine/records/template_def.hpp"
#include "shell/page.hpp"
#include "shell/page_context.hpp"
#include "ui/rows.hpp"

namespace Gtk {
class Entry;
class Label;
class ListBoxRow;
class PasswordEntry;
class SpinButton;
class Stack;
class Switch;
class TextView;
}  // namespace Gtk

namespace cv {

struct NewVmData;

// One template field with the widget that holds its value.
struct FieldInput {
  enum class Input { Entry, Password, Select, Switch, TextArea };
  TemplateField field;
  Input input = Input::Entry;
  Gtk::Entry* entry = nullptr;
  Gtk::PasswordEntry* password = nullptr;
  Gtk::ListBoxRow* combo = nullptr;  // Select: the row itself
  ComboOptions choices;              // Select: (value, label) in row order
  Gtk::Switch* toggle = nullptr;
  Gtk::TextView* text_view = nullptr;
  Gtk::ListBoxRow* row = nullptr;
};

// The field's value as text, untrimmed.
std::string read_field_value(const FieldInput& input);

// The Configure step built for one template.
struct TemplateForm {
  TemplateDef def;
  std::vector<FieldInput> fields;  // Setup fields, then advanced ones
  Gtk::ListBoxRow* install_row = nullptr;
  ComboOptions install_choices;  // "Default" first
  Gtk::Entry* name_entry = nullptr;
  Gtk::ListBoxRow* name_row = nullptr;
  Gtk::SpinButton* vcpus_spin = nullptr;
  Gtk::SpinButton* memory_spin = nullptr;
  Gtk::SpinButton* disk_spin = nullptr;
  Gtk::Label* error_label = nullptr;
  Gtk::ListBoxRow* advanced_row = nullptr;
};

using FieldErrors = std::vector<std::pair<std::string, std::string>>;  // key -> message, later ones win

class NewVmWizard final : public Page, public std::enable_shared_from_this<NewVmWizard> {
 public:
  NewVmWizard(PageContext context, std::optional<std::string> argument);

  Gtk::Widget& widget() override { return root_; }
  std::string title() const override;
  std::string subtitle() const override;
  std::vector<Gtk::Widget*> header_widgets() override;
  bool back() override;
  void on_engine_ready() override;

  void load();
  void on_loaded(NewVmData data);
  void set_step(std::uint8_t step);
  void render_steps();
  void render_template_tiles();
  void choose_template(const TemplateDef& def);
  void apply_argument();
  void fill_sample_values();

  // Configure step.
  void build_form(const TemplateDef& def);
  FieldInput build_field(const TemplateField& field);
  bool validate();
  void mark_errors(const FieldErrors& errors);
  bool apply_engine_field_error(const EngineError& error);
  nlohmann::json build_create_request() const;

  // Review and creation.
  void on_review_clicked();
  void show_review();
  void render_review(const std::optional<Job>& job);
  void on_create_clicked();
  void on_create_job_done(const Job& job);
  void show_notice_error(const std::string& heading, const std::string& body);

  AppModelPtr model_;
  PageShellPtr shell_;
  const std::optional<std::string> argument;
  Gtk::Box root_{Gtk::Orientation::VERTICAL, 0};
  Gtk::Box* steps_box = nullptr;
  Gtk::Stack* stack = nullptr;
  Gtk::Box* templates_box = nullptr;
  Gtk::Box* form_box = nullptr;
  Gtk::Box* review_box = nullptr;
  // Owned here, not by the tree: every Review redraw moves it to the top again.
  Gtk::Box notice_box{Gtk::Orientation::VERTICAL, 0};
  Gtk::Button review_button{"Review"};
  Gtk::Button create_button{"Create virtual machine"};

  std::optional<std::vector<TemplateDef>> templates;
  std::vector<std::pair<std::string, std::string>> installs;
  // Shared with the Library lists of the file fields, which are built on first show.
  std::shared_ptr<const std::vector<ImageEntry>> images;
  std::shared_ptr<TemplateForm> form;
  std::optional<std::string> preview_text;
  std::uint8_t step = 1;
  bool creating = false;
  bool load_started = false;  // the templates were asked for (a client was there)
  // Only the reply to the newest preview is applied.
  std::uint64_t preview_sequence = 0;
};

PagePtr build_new_vm_page(PageContext context, const std::optional<std::string>& argument);

// The sample guest password of the "review:" argument.
std::string sample_guest_password();

}  // namespace cv
