/*
 * Runs a three-step wizard, template, form and review, whose steps are the children of one stack.
 * Building the page starts a fetch on a worker; its reply stores the templates and images, draws
 * the template tiles and then applies the page's argument, which may choose a template or go on to
 * the review. Choosing a template builds the form and moves to step 2. Step changes go through
 * set_step, which keeps the step bar, the visible child and the shell's header in line with the
 * shared step number.
 */
#include "pages/new_vm/new_vm_page.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtkmm.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "os_logos/os_logos.hpp"
#include "pages/new_vm/wizard_rules.hpp"
#include "ui/accessible.hpp"
#include "ui/adw.hpp"
#include "ui/labels.hpp"
#include "ui/notice.hpp"
#include "ui/page_scaffold.hpp"
#include "ui/tile_grid.hpp"

namespace cv {

// A variable that is set but empty counts as unset.
std::string sample_guest_password() {
  const char* value = std::getenv("CORRIVAN_SAMPLE_PASSWORD");
  return value && *value ? value : "x-demo-phrase12";
}

NewVmWizard::NewVmWizard(PageContext context, std::optional<std::string> arg)
    : model_(std::move(context.model)), shell_(std::move(context.shell)), argument(std::move(arg)) {
  // An empty list rather than null, because the image lookups dereference it without a check.
  images = std::make_shared<const std::vector<ImageEntry>>();
  stack = Gtk::make_managed<Gtk::Stack>();
  stack->set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  stack->set_vexpand(true);
  templates_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  form_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  review_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  // The child names must match the ones set_step passes to the stack.
  stack->add(*scrolled_clamp(*templates_box), "templates");
  stack->add(*scrolled_clamp(*form_box), "form");
  stack->add(*scrolled_clamp(*review_box), "review");

  // Turns until on_loaded empties templates_box, either for the tiles or for the error notice.
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  spinner->set_halign(Gtk::Align::START);
  spinner->set_margin_top(12);
  templates_box->append(*spinner);

  steps_box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  set_accessible_label(*steps_box, "Steps");
  Gtk::Widget* clamp = adw::clamp_new(1080, 1080);
  clamp->set_margin_top(16);
  clamp->set_margin_start(24);
  clamp->set_margin_end(24);
  adw::clamp_set_child(*clamp, steps_box);
  root_.append(*clamp);
  root_.append(*stack);

  review_button.add_css_class("suggested-action");
  create_button.add_css_class("suggested-action");
}

std::string NewVmWizard::title() const {
  if ((step == 2 || step == 3) && form) return form->def.label;
  return "New virtual machine";
}

std::string NewVmWizard::subtitle() const {
  if (step == 2) return "New virtual machine";
  if (step == 3) return "Review";
  return {};
}

// The create button's label and sensitivity are set from creating on each call, so a change of
// creating shows once the header is asked for again.
std::vector<Gtk::Widget*> NewVmWizard::header_widgets() {
  if (step == 2) return {&review_button};
  if (step == 3) {
    create_button.set_label(creating ? "Creating…" : "Create virtual machine");
    create_button.set_sensitive(!creating);
    return {&create_button};
  }
  return {};
}

// True means the wizard took the step back itself. Step 1, and step 3 while a machine is being
// created, return false and leave the request to the caller.
bool NewVmWizard::back() {
  if (step == 2) {
    set_step(1);
    return true;
  }
  if (step == 3 && !creating) {
    set_step(2);
    return true;
  }
  return false;
}

// The first load may have returned early for want of an engine; the flag keeps a second fetch from
// starting when it did not.
void NewVmWizard::on_engine_ready() {
  if (!load_started) load();
}

void NewVmWizard::load() {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;  // the spinner turns until the engine is there (on_engine_ready)
  // Set only once a client exists, so an early return above leaves on_engine_ready free to try
  // again.
  load_started = true;
  // The reply holds a shared pointer, so the wizard lives until it lands. shared_from_this needs
  // an owning shared_ptr, which is why load is not called from the constructor.
  run_on_worker([client = std::move(*client)] { return fetch_new_vm_data_call(client); },
                [self = shared_from_this()](NewVmData data) { self->on_loaded(std::move(data)); });
}

void NewVmWizard::on_loaded(NewVmData data) {
  // Only missing templates stop the wizard: without host facts installs stays as it was, and
  // without images the list is empty.
  if (!data.templates.ok()) {
    remove_all_children(*templates_box);
    // The notice sits among the wizard's own widgets, so a strong reference in its action could
    // keep the wizard alive through itself.
    std::weak_ptr<NewVmWizard> weak = weak_from_this();
    auto retry = std::make_shared<std::function<void()>>([weak] {
      if (auto self = weak.lock()) self->load();
    });
    templates_box->append(*notice_widget(NoticeKind::Error, "Corrivan couldn't load its templates",
                                         data.templates.error().message, NoticeAction{"Try again", retry}));
    return;
  }
  if (data.host.ok()) installs = new_vm::install_choices(data.host.value());
  images = std::make_shared<const std::vector<ImageEntry>>(data.images.ok() ? std::move(data.images.value())
                                                                            : std::vector<ImageEntry>{});
  templates = std::move(data.templates.value());
  // Tiles come first, since apply_argument may choose a template, which draws them again with the
  // selection marked.
  render_template_tiles();
  apply_argument();
}

void NewVmWizard::set_step(std::uint8_t new_step) {
  // Must change first: render_steps, header_widgets and the titles all read it.
  step = new_step;
  render_steps();
  stack->set_visible_child(step == 1 ? "templates" : step == 2 ? "form" : "review");
  // Another page may be on screen when a late reply lands here.
  if (shell_->on_screen(*this)) shell_->refresh_header();
}

void NewVmWizard::render_steps() {
  remove_all_children(*steps_box);
  static const char* const kNames[] = {"Template", "Configure", "Review"};
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      auto* join = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
      join->add_css_class("cv-step-join");
      // The join before a step lights up once that step is reached: at step 2 the first join is on
      // and the second is not.
      if (n <= step) join->add_css_class("on");
      join->set_valign(Gtk::Align::CENTER);
      join->set_margin_start(8);
      join->set_margin_end(8);
      steps_box->append(*join);
    }
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    box->set_hexpand(false);
    Gtk::Widget* dot = nullptr;
    // At step 2 this gives a tick for step 1, a current "2" and a plain "3".
    if (n < step) {
      auto* image = Gtk::make_managed<Gtk::Image>();
      image->set_from_icon_name("object-select-symbolic");
      image->set_pixel_size(12);
      image->add_css_class("done");
      set_accessible_label(*image, "Done");
      dot = image;
    } else {
      auto* number = Gtk::make_managed<Gtk::Label>(std::to_string(n));
      number->set_xalign(0.5);
      if (n == step) number->add_css_class("current");
      dot = number;
    }
    dot->add_css_class("cv-step-dot");
    dot->set_valign(Gtk::Align::CENTER);
    dot->set_halign(Gtk::Align::CENTER);
    auto* label = Gtk::make_managed<Gtk::Label>(kNames[n - 1]);
    label->add_css_class("cv-step-label");
    if (n == step) label->add_css_class("current");
    if (n > step) label->add_css_class("dim-label");
    box->append(*dot);
    box->append(*label);
    // Puts the dot's and the styles' meaning into words, such as "Step 2 of 3, Configure,
    // current".
    set_accessible_label(*box, "Step " + std::to_string(n) + " of 3, " + kNames[n - 1] +
                                   (n == step ? ", current" : n < step ? ", done" : ""));
    steps_box->append(*box);
  }
}

void NewVmWizard::render_template_tiles() {
  remove_all_children(*templates_box);
  templates_box->append(
      *dim_label("Choose what the virtual machine starts from. Everything can be changed later in its hardware."));
  TileGrid grid = tile_grid(240);
  set_accessible_label(*grid.flow_box, "Templates");
  if (templates) {
    std::weak_ptr<NewVmWizard> weak = weak_from_this();
    for (const TemplateDef& def : *templates) {
      const bool selected = form && form->def.id == def.id;
      // The template is captured by value, so the handler does not depend on the list, which a
      // later load replaces.
      flow_box_append(grid, def.id, *os_tile_row(def, selected), std::function<void()>([weak, def] {
                        if (auto self = weak.lock()) self->choose_template(def);
                      }));
    }
  }
  templates_box->append(*grid.flow_box);
}

void NewVmWizard::choose_template(const TemplateDef& def) {
  // Choosing the same template again keeps the form and what was typed into it.
  if (form && form->def.id == def.id) {
    set_step(2);
    return;
  }
  // The form must be built before the tiles are drawn, as they take their selection from it. The
  // redraw also removes the clicked tile, whose handler may own def, so def is not used after it.
  build_form(def);
  render_template_tiles();
  set_step(2);
}

// Accepts "image:" with a path, "review:" with a template id, or a bare template id. An argument
// that matches nothing leaves the wizard on the template step.
void NewVmWizard::apply_argument() {
  if (!argument || !templates) return;
  const std::string& arg = *argument;
  // rfind from position 0 tests the prefix only; "image:/a.iso" leaves "/a.iso" after its 6
  // characters are cut.
  if (arg.rfind("image:", 0) == 0) {
    const std::string path = arg.substr(6);
    const TemplateDef* chosen = new_vm::template_for_image(*templates, *images, path);
    if (!chosen) return;
    const std::string kind = new_vm::image_kind_for_path(*images, path);
    choose_template(TemplateDef(*chosen));
    // Fills the first file field whose accept list names the image's kind, then stops; a file
    // field without such a list is passed over.
    for (FieldInput& input : form->fields) {
      const auto& accept = input.field.accept;
      if (input.field.kind != "file" || !accept || std::find(accept->begin(), accept->end(), kind) == accept->end())
        continue;
      if (input.entry) input.entry->set_text(path);
      break;
    }
    return;
  }
  if (arg.rfind("review:", 0) == 0) {
    const std::string id = arg.substr(7);
    for (const TemplateDef& def : *templates) {
      if (def.id != id) continue;
      choose_template(TemplateDef(def));
      fill_sample_values();
      // If the sample values do not validate, the form stays open with them filled in.
      if (validate()) show_review();
      return;
    }
    return;
  }
  for (const TemplateDef& def : *templates) {
    if (def.id == arg) {
      choose_template(TemplateDef(def));
      return;
    }
  }
}

void NewVmWizard::fill_sample_values() {
  form->name_entry->set_text("Ubuntu test box");
  // Read before any file field is filled, because the sample image is picked to go with it.
  std::string arch;
  for (const FieldInput& input : form->fields) {
    if (input.field.key == "arch") {
      arch = read_field_value(input);
      break;
    }
  }
  for (FieldInput& input : form->fields) {
    if (input.input == FieldInput::Input::Password) {
      input.password->set_text(sample_guest_password());
    } else if (input.input == FieldInput::Input::Entry && input.field.kind == "file" && !images->empty()) {
      // When no image fits, the entry keeps its text.
      if (auto path = new_vm::sample_image_path(*images, input.field.accept, arch)) input.entry->set_text(*path);
    }
  }
}

// The buttons are connected here because a weak pointer to the wizard exists only once make_shared
// has returned. They belong to the wizard, so capturing a shared pointer would form a cycle and it
// would never be freed.
PagePtr build_new_vm_page(PageContext context, const std::optional<std::string>& argument) {
  auto page = std::make_shared<NewVmWizard>(std::move(context), argument);
  std::weak_ptr<NewVmWizard> weak = page;
  page->review_button.signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->on_review_clicked();
  });
  page->create_button.signal_clicked().connect([weak] {
    if (auto self = weak.lock()) self->on_create_clicked();
  });
  // Drawn before the load, so the step bar is already there while the templates are fetched.
  page->render_steps();
  page->load();
  return page;
}

}  // namespace cv
