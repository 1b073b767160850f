// The new-machine wizard in the real window against the real engine: route
// arguments, client and engine field errors, the Review's command line, and
// creations that end on the new machine's page or are cancelled from the Jobs list.
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "pages/jobs/jobs_list.hpp"
#include "pages/new_vm/new_vm_page.hpp"
#include "pages/page_helpers.hpp"
#include "shell/router.hpp"
#include "ui/adw.hpp"

namespace cvtest {
namespace {

// The tests fill a private engine home with images and discs, then drive the wizard page inside
// the app that harness() hands out. open_wizard() routes to the page and waits for its templates.
// A test then sets the form's widgets through field(), moves between step 1 (template), step 2
// (Configure) and step 3 (Review), and lets pump_until() run until a reply has arrived. Results
// are read both from the page's own state and from the widgets under it. The file names made here
// are also the values and texts that the tests expect.
fs::path library_dir(const EngineRoot& root) { return root.data_home() / "corrivan" / "images"; }
// Lies in the image library, so the Library menu and the sample form of "review:linux-cloud" can
// both pick it.
fs::path cloud_image(const EngineRoot& root) { return library_dir(root) / "debian-cloud.qcow2"; }
// Lies in the home directory, not in library_dir(); only the cancellation test creates it.
fs::path big_image(const EngineRoot& root) { return root.home() / "big-cloud.qcow2"; }
// Its file name is part of the notice that the UEFI test expects.
fs::path bios_only_disc(const EngineRoot& root) { return root.home() / "old-installer.iso"; }

// True only when the shell command exits with status 0. The text goes to the shell as it is, so
// callers put single quotes around paths.
bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The first callback writes the files the tests rely on, the second returns the engine's options.
// Each test calls this first and then asserts the connection, so a failed start shows the engine's
// log.
AppHarness& harness() {
  return AppHarness::get([](const EngineRoot& root) {
    // Must come first: neither qemu-img nor ofstream creates missing directories.
    fs::create_directories(library_dir(root));
    // 32M is the size a guest would see. The image holds no data, so creating a machine from it
    // needs hardly any copying.
    run_quiet("qemu-img create -f qcow2 '" + cloud_image(root).string() + "' 32M");
    // Any file serves QEMU as a disc.
    std::ofstream(library_dir(root) / "installer.iso") << std::string(1 << 16, '\0');
    // The name matters: the Windows template's drivers field must offer this disc and leave out
    // installer.iso.
    std::ofstream(library_dir(root) / "virtio-win-0.1.240.iso") << std::string(1 << 16, '\0');
    // A disc that starts a PC only: its boot catalogue has no UEFI entry.
    fs::create_directories(root.home() / "disc");
    // 2048 bytes are four sectors of 512, which matches the -boot-load-size 4 given below.
    std::ofstream(root.home() / "disc" / "boot.img", std::ios::binary) << std::string(2048, '\0');
    // The -b path is relative to the disc's source directory, which is the last argument. The
    // result isn't checked here; the UEFI test asserts that the disc exists.
    run_quiet("genisoimage -quiet -o '" + bios_only_disc(root).string() +
              "' -b boot.img -c boot.cat -no-emul-boot -boot-load-size 4 '" + (root.home() / "disc").string() + "'");
  }, [](const EngineRoot&) {
    // "Big box" stays in its copy until it is cancelled, however fast the copy is.
    EngineOptions options;
    // "big-box" is the id that the name "Big box" gives, so the cancellation test must keep using
    // that name. "Plain box" and "Cloud box" don't match and run to their end.
    options.env["CORRIVAN_TEST_HOLD_AT"] = "create:copying/big-box";
    return options;
  });
}

// Null when the current page is of another type, such as the machine page a creation ends on.
std::shared_ptr<cv::NewVmWizard> wizard() {
  return std::dynamic_pointer_cast<cv::NewVmWizard>(cv::app()->current_page.get());
}

// Opens the wizard with the argument and waits for its templates.
std::shared_ptr<cv::NewVmWizard> open_wizard(std::optional<std::string> argument) {
  cv::show_view(*cv::app(), cv::Route::new_vm(std::move(argument)));
  auto page = wizard();
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one. Callers therefore assert the page themselves, and its form where they need one.
  EXPECT_TRUE(page);
  if (!page) return page;
  EXPECT_TRUE(pump_until([&] { return page->templates.has_value(); }, 30s));
  return page;
}

// Needs page.form to be set. The pointer leads into that form's field list, so it must not be used
// after another template has replaced the form. On a miss the pointer is null and the text still
// names the key.
Found<cv::FieldInput> field(cv::NewVmWizard& page, const std::string& key) {
  for (cv::FieldInput& input : page.form->fields)
    if (input.field.key == key) return {&input, "field \"" + key + "\""};
  return {nullptr, "field \"" + key + "\""};
}

std::string subtitle_of(Gtk::ListBoxRow& row) { return cv::adw::row_subtitle(row); }

void screenshots(const std::string& name) {
  // The steps crossfade; shoot the step, not the blend.
  if (auto page = wizard()) {
    EXPECT_TRUE(pump_until([&] { return !page->stack->get_transition_running(); }));
  }
  light_and_dark_screenshots(harness().window(), name);
}

// The text of the Review's command-line label, or empty.
std::string command_line_text(Gtk::Widget& review) {
  // Gives an empty string when the Review has no expander or the expander has no content, so a
  // comparison with the preview text fails instead of crashing.
  auto* expander = dynamic_cast<Gtk::Expander*>(
      find_first(review, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Expander*>(&w) != nullptr; }));
  if (!expander || !expander->get_child()) return {};
  // The search starts at the expander's child, so the label of the expander's own title can't be
  // taken for the command line.
  auto* label = dynamic_cast<Gtk::Label*>(find_first(*expander->get_child(), [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::Label*>(&w) != nullptr;
  }));
  return label ? std::string(label->get_text()) : std::string();
}

// Looks for the text as a part of any label below the box, so callers pass just the fragment that
// matters to them.
bool notice_says(Gtk::Box& notices, const std::string& text) {
  return find_first(notices, [&](Gtk::Widget& w) {
           auto* l = dynamic_cast<Gtk::Label*>(&w);
           return l && std::string(l->get_text()).find(text) != std::string::npos;
         }) != nullptr;
}

std::string route_id() { return cv::current_route(*cv::app()).id; }

// The file names a file field's Library menu offers, opening it as a user does.
std::vector<std::string> library_choices(cv::FieldInput& input) {
  auto* library = dynamic_cast<Gtk::MenuButton*>(
      find_first(*input.row, [](Gtk::Widget& w) { return dynamic_cast<Gtk::MenuButton*>(&w) != nullptr; }));
  if (!library) return {};
  library->popup();
  // The popover has no child until the menu is first opened, so the buttons can't be read straight
  // after popup().
  EXPECT_TRUE(pump_until([&] { return library->get_popover()->get_child() != nullptr; }));
  std::vector<std::string> names;
  for (Gtk::Widget* w : find_all(*library->get_popover(), [](Gtk::Widget& w) { return dynamic_cast<Gtk::Button*>(&w); })) {
    const std::string label = dynamic_cast<Gtk::Button*>(w)->get_label();
    // Cuts the label at the middle dot (C2 B7 in UTF-8) and its spaces: "debian-cloud.qcow2  ·  …"
    // gives "debian-cloud.qcow2". Without a separator find() returns npos and the whole label
    // stays.
    names.push_back(label.substr(0, label.find("  \xC2\xB7  ")));
  }
  library->popdown();
  return names;
}

TEST(Wizard, TemplateStepAndArgumentsThatMatchNothing) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  // An unknown template, an unknown template to review and an empty id after "review:" must all
  // end on the template step, with no form and no notice.
  for (const char* arg : {"no-such-template", "review:no-such-template", "review:"}) {
    auto page = open_wizard(std::string(arg));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->step, 1) << arg;
    EXPECT_FALSE(page->form) << arg;
    EXPECT_TRUE(shows_label(h.window(), "Linux cloud image")) << arg;
    EXPECT_EQ(page->notice_box.get_first_child(), nullptr) << arg;
  }
  auto page = open_wizard(std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_TRUE(pump_until([&] { return shows_label(h.window(), "Windows 11"); }));
  EXPECT_EQ(cv::app()->header_end->get_first_child(), nullptr);
  screenshots("new-vm-templates");

  // On Configure the indicator shows Template done, Configure current, Review to come.
  page->choose_template(page->templates->front());
  // Searches the step indicator alone, so a "2" or "Review" elsewhere in the window can't satisfy
  // the checks.
  const auto has = [&](const std::function<bool(Gtk::Widget&)>& pred) {
    return find_first(*page->steps_box, pred) != nullptr;
  };
  EXPECT_TRUE(has([](Gtk::Widget& w) { return dynamic_cast<Gtk::Image*>(&w) && w.has_css_class("done"); }));
  EXPECT_TRUE(has([](Gtk::Widget& w) {
    auto* l = dynamic_cast<Gtk::Label*>(&w);
    return l && std::string(l->get_text()) == "2" && w.has_css_class("current");
  }));
  EXPECT_TRUE(has([](Gtk::Widget& w) {
    auto* l = dynamic_cast<Gtk::Label*>(&w);
    return l && std::string(l->get_text()) == "Review" && w.has_css_class("dim-label");
  }));
  // The header holds the action of the current step: nothing on step 1, this button on Configure,
  // and create_button on Review.
  EXPECT_EQ(cv::app()->header_end->get_first_child(), &page->review_button);
  // back() tells whether it moved: true from step 2 to step 1, then false, as no earlier step is
  // left.
  EXPECT_TRUE(page->back());
  EXPECT_EQ(page->step, 1);
  EXPECT_FALSE(page->back());
}

TEST(Wizard, ImageArgumentsChooseTheTemplateAndFillTheFile) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  // The test never creates this file; the name and the upper-case extension are enough to choose
  // the Windows template.
  auto page = open_wizard("image:/srv/iso/Win11_23H2.ISO");
  ASSERT_TRUE(page && page->form);
  EXPECT_EQ(page->step, 2);
  EXPECT_EQ(page->form->def.id, "windows");
  EXPECT_EQ(std::string(field(*page, "iso")->entry->get_text()), "/srv/iso/Win11_23H2.ISO");
  // The argument fills only the installer field. The drivers field stays empty even though the
  // library holds a drivers disc.
  EXPECT_EQ(std::string(field(*page, "drivers")->entry->get_text()), "");
  EXPECT_EQ(page->title(), "Windows 11");
  // The drivers field offers the library's drivers disc, and only that.
  EXPECT_EQ(library_choices(*field(*page, "drivers")), (std::vector<std::string>{"virtio-win-0.1.240.iso"}));

  page = open_wizard("image:" + cloud_image(h.root()).string());
  ASSERT_TRUE(page && page->form);
  EXPECT_EQ(page->form->def.id, "linux-cloud");
  EXPECT_EQ(std::string(field(*page, "image")->entry->get_text()), cloud_image(h.root()).string());
  // The Library list is built when it is first shown; picking fills the entry.
  cv::FieldInput* image = field(*page, "image");
  auto* library = dynamic_cast<Gtk::MenuButton*>(find_first(*image->row, [](Gtk::Widget& w) {
    return dynamic_cast<Gtk::MenuButton*>(&w) != nullptr;
  }));
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->get_popover()->get_child(), nullptr);
  // The route argument already filled the entry with this same path. Emptying it makes sure that
  // the final comparison can succeed only through the pick.
  image->entry->set_text("");
  library->popup();
  ASSERT_TRUE(pump_until([&] { return library->get_popover()->get_child() != nullptr; }));
  auto* pick = dynamic_cast<Gtk::Button*>(find_first(*library->get_popover(), [](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::Button*>(&w);
    // rfind(…, 0) == 0 is a prefix test, so whatever follows the dot in the label doesn't matter.
    return b && std::string(b->get_label()).rfind("debian-cloud.qcow2  ·  ", 0) == 0;
  }));
  ASSERT_NE(pick, nullptr);
  click(pick);
  EXPECT_EQ(std::string(image->entry->get_text()), cloud_image(h.root()).string());
  // The same template again keeps what was typed; another one starts afresh.
  page->form->name_entry->set_text("Kept");
  page->set_step(1);
  // This relies on linux-cloud being the first template, the one the form was built from; any
  // other would replace the form and lose "Kept".
  page->choose_template(page->templates->front());
  EXPECT_EQ(std::string(page->form->name_entry->get_text()), "Kept");
}

TEST(Wizard, ClientMarksThenEngineFieldErrors) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  auto page = open_wizard("linux-cloud");
  ASSERT_TRUE(page && page->form);
  // The reference holds for the whole test because no other template is chosen on the way;
  // stepping to Review and back keeps the form.
  cv::TemplateForm& form = *page->form;
  // Advanced open for the screenshot of this step.
  cv::adw::expander_row_set_expanded(*form.advanced_row, true);
  scroll_to_end(*page->form_box);
  screenshots("new-vm-configure");

  // All required fields are still empty, so the client's own checks stop here and the page stays
  // on step 2.
  click(&page->review_button);
  EXPECT_EQ(page->step, 2);
  EXPECT_TRUE(form.name_row->has_css_class("cv-error"));
  EXPECT_EQ(subtitle_of(*form.name_row), "Give the virtual machine a name.");
  EXPECT_EQ(subtitle_of(*field(*page, "image")->row), "Cloud image is required.");
  EXPECT_EQ(subtitle_of(*field(*page, "password")->row), "Password is required.");
  EXPECT_TRUE(form.error_label->get_visible());
  // While the line shows, the name's mark follows typing.
  form.name_entry->set_text("Marked box");
  EXPECT_FALSE(form.name_row->has_css_class("cv-error"));
  EXPECT_TRUE(field(*page, "image")->row->has_css_class("cv-error"));

  // Nothing creates this file. The form accepts any path that isn't blank, so the error can only
  // come from the engine.
  const std::string missing = (h.root().home() / "gone-cloud.qcow2").string();
  field(*page, "image")->entry->set_text(missing);
  field(*page, "password")->password->set_text("pw-for-test");
  click(&page->review_button);
  ASSERT_EQ(page->step, 3);
  EXPECT_FALSE(form.error_label->get_visible());
  // preview_text is also set when the engine refuses, with a text that says so. Having a value
  // means that a reply came, not that it succeeded.
  ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));
  EXPECT_EQ(page->preview_text->rfind("The command line isn't available: ", 0), 0u) << *page->preview_text;
  EXPECT_TRUE(notice_says(page->notice_box, "Go back to change it.")) << *page->preview_text;
  EXPECT_TRUE(notice_says(page->notice_box, "This virtual machine can't be created as it is"));
  EXPECT_EQ(command_line_text(*page->review_box), *page->preview_text);
  EXPECT_TRUE(page->back());
  EXPECT_EQ(page->step, 2);
  // The engine's error was tied to its field: after going back, the image row carries the mark and
  // a message naming the missing path.
  EXPECT_TRUE(field(*page, "image")->row->has_css_class("cv-error"));
  EXPECT_NE(subtitle_of(*field(*page, "image")->row).find(missing), std::string::npos);
}

TEST(Wizard, ReviewArgumentShowsTheEnginesCommandLineOfTheNewestRequest) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  auto page = open_wizard("review:linux-cloud");
  ASSERT_TRUE(page && page->form);
  // A "review:" argument skips Configure: the form is filled with sample values, including the
  // library's cloud image and a sample password, and the page opens on step 3.
  ASSERT_EQ(page->step, 3);
  EXPECT_EQ(std::string(field(*page, "image")->entry->get_text()), cloud_image(h.root()).string());
  ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));
  // A copy, because the previews requested later in this test replace page->preview_text.
  const std::string first = *page->preview_text;
  EXPECT_NE(first.find("qemu-system-"), std::string::npos) << first;
  EXPECT_EQ(first.find(cv::sample_guest_password()), std::string::npos);  // the password never shows
  // What the creation makes afresh shows as placeholders, not as values the machine won't have.
  EXPECT_NE(first.find("-uuid '<uuid>'"), std::string::npos) << first;
  EXPECT_NE(first.find("<disk-1-id>"), std::string::npos) << first;
  EXPECT_EQ(command_line_text(*page->review_box), first);
  // The password appears as the word "Set", neither in the command line nor anywhere else in the
  // window.
  EXPECT_TRUE(shows_label(h.window(), "Set"));
  EXPECT_FALSE(shows_label(h.window(), cv::sample_guest_password()));

  // Review, Back, edit, Review: two previews in flight; only the newest one's reply shows.
  ASSERT_TRUE(page->back());
  page->form->name_entry->set_text("Renamed box");
  // There is deliberately no wait after this call: the request for "Renamed box" must still be
  // open when the one for "Final box" is sent.
  page->on_review_clicked();
  ASSERT_TRUE(page->back());
  page->form->name_entry->set_text("Final box");
  // More vCPUs than this computer has: the engine warns.
  page->form->vcpus_spin->set_value(256);
  page->on_review_clicked();
  ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));
  // Give any earlier reply time to land too; it must not replace the newest.
  pump_until([] { return false; }, 1500ms);
  EXPECT_NE(page->preview_text->find("Final box"), std::string::npos) << *page->preview_text;

  auto* expander = dynamic_cast<Gtk::Expander*>(
      find_first(*page->review_box, [](Gtk::Widget& w) { return dynamic_cast<Gtk::Expander*>(&w) != nullptr; }));
  ASSERT_NE(expander, nullptr);
  expander->set_expanded(true);
  EXPECT_TRUE(notice_says(page->notice_box, "Worth knowing"));
  EXPECT_TRUE(notice_says(page->notice_box, "256 vCPUs"));
  EXPECT_TRUE(shows_label(h.window(), "256 vCPUs"));
  screenshots("new-vm-review");
}

// An installer starts with UEFI unless told otherwise; a disc without a UEFI
// boot image would end in the firmware's shell, so the Review says why and what starts it.
TEST(Wizard, ReviewSaysWhenTheDiscWontStartWithUefi) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  // Stops here when genisoimage couldn't make the disc, since harness() ignores that failure and
  // the later checks would mislead.
  ASSERT_TRUE(fs::exists(bios_only_disc(h.root())));
  auto page = open_wizard("installer-iso");
  ASSERT_TRUE(page && page->form);
  page->form->name_entry->set_text("Old installer");
  field(*page, "iso")->entry->set_text(bios_only_disc(h.root()).string());
  cv::FieldInput* uefi = field(*page, "uefi");
  ASSERT_TRUE(uefi && uefi->toggle);
  EXPECT_TRUE(uefi->toggle->get_active()) << "installers default to UEFI";
  const std::string why = "The disc old-installer.iso has no UEFI boot image, so it won't start with UEFI firmware.";
  page->on_review_clicked();
  ASSERT_EQ(page->step, 3);
  ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));
  EXPECT_TRUE(notice_says(page->notice_box, "Worth knowing"));
  EXPECT_TRUE(notice_says(page->notice_box, why));
  // The escapes are the UTF-8 bytes of curly quotes. A hex escape runs on through any hex digits
  // after it; "UEFI" can follow directly because U isn't one.
  EXPECT_TRUE(notice_says(page->notice_box, "It starts with BIOS: go back and turn off \xE2\x80\x9CUEFI firmware\xE2\x80\x9D."));
  screenshots("new-vm-review-bios-only-disc");

  // With BIOS the same disc starts: nothing to say.
  ASSERT_TRUE(page->back());
  // The pointer is still good here, as going back to Configure keeps the same form.
  uefi->toggle->set_active(false);
  page->on_review_clicked();
  ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));
  EXPECT_FALSE(notice_says(page->notice_box, "UEFI boot image"));
}

TEST(Wizard, CreatesCustomWithoutDiskAndCloudFromTheImage) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  // One creation to run: what to type and what the finished machine must show. The id is what the
  // engine makes of the name, "Plain box" giving "plain-box", so the names must differ between
  // cases.
  struct Case {
    const char* template_id;
    const char* name;
    const char* id;
    const char* os_hint;  // the logo the image's name gives, as on the Images page; "" for none
  };
  for (const Case& c : {Case{"custom", "Plain box", "plain-box", ""}, Case{"linux-cloud", "Cloud box", "cloud-box", "debian"}}) {
    auto page = open_wizard(std::string(c.template_id));
    ASSERT_TRUE(page && page->form) << c.template_id;
    page->form->name_entry->set_text(c.name);
    if (std::string(c.template_id) == "custom") {
      // Size 0 asks for a machine without a disk, which is why this case needs no image.
      page->form->disk_spin->set_value(0);
    } else {
      field(*page, "image")->entry->set_text(cloud_image(h.root()).string());
      field(*page, "password")->password->set_text("pw-for-test");
    }
    page->on_review_clicked();
    ASSERT_EQ(page->step, 3) << c.template_id;
    ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));
    // The button has to be in the header before it can be clicked.
    ASSERT_TRUE(pump_until([&] { return cv::app()->header_end->get_first_child() == &page->create_button; }));
    click(&page->create_button);
    EXPECT_TRUE(page->creating);
    EXPECT_EQ(std::string(page->create_button.get_label()), "Creating…");
    // While a creation runs, the page refuses to go back.
    EXPECT_FALSE(page->back());
    // A real creation by the engine, hence the long limit. Success shows as the route moving to
    // the new machine's id.
    ASSERT_TRUE(pump_until([&] { return route_id() == c.id; }, 120s))
        << c.template_id << " " << h.engine().log();
    EXPECT_EQ(cv::current_route(*cv::app()).tab, "overview");
    // The route can change before the model lists the machine. Waiting for the entry matters
    // because at() throws for a missing id.
    ASSERT_TRUE(pump_until([&] { return cv::app()->model->machines().count(c.id) == 1; }, 30s));
    // value_or("") lets a machine without a hint match the empty string in the table.
    EXPECT_EQ(cv::app()->model->machines().at(c.id).os_hint.value_or(""), c.os_hint) << c.template_id;
  }
}

TEST(Wizard, CreationCancelledFromTheJobsListCanBeSentAgain) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  // Holds data, so the copy has real work to cut off (the engine holds it in its copy).
  ASSERT_TRUE(run_quiet("qemu-img create -f qcow2 '" + big_image(h.root()).string() + "' 1G"));
  // Fills 768M of the 1G with a byte other than zero. qcow2 stores only what was written, and
  // qemu-img leaves out zeros when it copies, so an image of zeros would give it little to do.
  ASSERT_TRUE(run_quiet("qemu-io -f qcow2 -c 'write -P 0x5a 0 768M' '" + big_image(h.root()).string() + "'"));
  auto page = open_wizard("linux-cloud");
  ASSERT_TRUE(page && page->form);
  page->form->name_entry->set_text("Big box");
  field(*page, "image")->entry->set_text(big_image(h.root()).string());
  field(*page, "password")->password->set_text("pw-for-test");
  page->on_review_clicked();
  ASSERT_EQ(page->step, 3);
  ASSERT_TRUE(pump_until([&] { return page->preview_text.has_value(); }, 30s));

  // Gives the id of a creation that is queued or running, or an empty string. The state check
  // keeps the cancelled job of round 0 from counting in round 1.
  const auto running_job = [] {
    for (const auto& [id, job] : cv::app()->model->jobs())
      if (job.kind == "create-vm" && (job.state == "running" || job.state == "queued")) return id;
    return std::string();
  };
  // The second round sends the same form again from the same page, which works only if the first
  // cancellation left the page usable and the name free.
  for (int round = 0; round < 2; ++round) {
    page->on_create_clicked();
    ASSERT_TRUE(pump_until([&] { return !running_job().empty(); }, 30s)) << round;
    if (round == 0) {
      // The progress bar appears some time after the job does, and the screenshot needs it.
      ASSERT_TRUE(pump_until([&] { return find_first(*page->review_box, [](Gtk::Widget& w) {
                                             return dynamic_cast<Gtk::ProgressBar*>(&w) != nullptr;
                                           }) != nullptr; }));
      screenshots("new-vm-creating");
    }
    // Cancel from the Jobs list, as a user would.
    cv::fill_jobs_popover(cv::jobs_view(*cv::app()));
    // The tooltip is compared as a whole and names the machine, so another job's button can't be
    // clicked by mistake.
    auto* cancel = dynamic_cast<Gtk::Button*>(find_first(*cv::app()->jobs_list, [](Gtk::Widget& w) {
      auto* b = dynamic_cast<Gtk::Button*>(&w);
      return b && std::string(b->get_tooltip_text()) == "Cancel Creating Big box";
    }));
    ASSERT_NE(cancel, nullptr) << round;
    click(cancel);
    // The click only asks for the cancellation; the page leaves its creating state once it learns
    // that the job has ended.
    ASSERT_TRUE(pump_until([&] { return !page->creating; }, 60s)) << round;
    EXPECT_TRUE(notice_says(page->notice_box, "It was cancelled.")) << round;
    EXPECT_TRUE(notice_says(page->notice_box, "Corrivan couldn't create the virtual machine"));
    EXPECT_EQ(std::string(page->create_button.get_label()), "Create virtual machine");
    EXPECT_TRUE(page->create_button.get_sensitive());
    EXPECT_EQ(page->step, 3);
  }
  // Neither of the two cancelled creations may leave a machine behind.
  EXPECT_EQ(cv::app()->model->machines().count("big-box"), 0u);
}

}  // namespace
}  // namespace cvtest
