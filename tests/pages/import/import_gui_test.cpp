// The Import page in the real window against the real engine: found folders in
// order and imported with one click, a pasted command line reviewed and saved,
// an exported folder followed to its machine, and a folder name that isn't UTF-8.
#include <gtest/gtest.h>

#include <giomm/file.h>

#include "app/sidebar.hpp"
#include "pages/import/import_page.hpp"
#include "pages/page_helpers.hpp"
#include "shell/router.hpp"
#include "ui/adw.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

fs::path vms_dir(const EngineRoot& root) { return root.home() / "VMs"; }

bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

AppHarness& harness() {
  return AppHarness::get([](const EngineRoot& root) {
    const fs::path vms = vms_dir(root);
    // A machine folder of another library, with its disk beside it.
    json zeta = tiny_machine("zeta", "11111111-1111-4111-8111-111111111111");
    zeta["disks"] = {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}}};
    fs::create_directories(vms / "zeta");
    std::ofstream(vms / "zeta" / "config.json") << zeta.dump();
    run_quiet("qemu-img create -q -f qcow2 '" + (vms / "zeta" / "disk0.qcow2").string() + "' 16M");
    // A start script.
    fs::create_directories(vms / "beta");
    std::ofstream(vms / "beta" / "run.sh") << "#!/bin/sh\nexec qemu-system-x86_64 -name Beta -m 256 -hda beta.img\n";
    std::ofstream(vms / "beta" / "beta.img") << std::string(1 << 20, '\0');
    // A start script that shares the home folder and opens a forward to the network.
    fs::create_directories(vms / "share");
    std::ofstream(vms / "share" / "run.sh")
        << "#!/bin/sh\nexec qemu-system-x86_64 -name Share -machine pc -accel tcg -m 64 -nodefaults -virtfs local,path="
        << root.home().string() << ",mount_tag=home,security_model=none "
        << "-netdev user,id=n0,hostfwd=tcp:0.0.0.0:0-:22 -device e1000,netdev=n0\n";
    // Its disk is gone: listed, not importable, and first by name yet last.
    json alpha = tiny_machine("Alpha", "33333333-3333-4333-8333-333333333333");
    alpha["disks"] = {{{"file", "/nowhere/alpha.qcow2"}}};
    fs::create_directories(vms / "alpha");
    std::ofstream(vms / "alpha" / "config.json") << alpha.dump();
    // A machine of this library to export and import back.
    const fs::path disk = root.data_home() / "corrivan" / "vms" / "roundtrip" / "disk0.qcow2";
    json roundtrip = tiny_machine("Roundtrip", "44444444-4444-4444-8444-444444444444");
    roundtrip["disks"] = {{{"id", "disk-00000001"}, {"file", disk.string()}, {"format", "qcow2"}, {"bus", "virtio"}}};
    write_machine(root, "roundtrip", roundtrip);
    run_quiet("qemu-img create -q -f qcow2 '" + disk.string() + "' 16M");
  });
}

// The page, once the window has been shown: what is looked for must be on screen, and the
// engine's replies can come before the window's first frame.
std::shared_ptr<cv::ImportPage> open_import_page() {
  cv::show_view(*cv::app(), cv::Route::import_page());
  pump_until([] { return harness().window().get_mapped(); });
  return std::dynamic_pointer_cast<cv::ImportPage>(cv::app()->current_page.get());
}

void screenshots(const std::string& name) { light_and_dark_screenshots(harness().window(), name); }

// The card names (folder paths) under `root`, in order; chips have no names of ours.
std::vector<std::string> tile_names(Gtk::Widget& root) {
  std::vector<std::string> names;
  for (Gtk::Widget* w : find_all(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::FlowBoxChild*>(&w) != nullptr; }))
    if (std::string(w->get_name()).rfind("/", 0) == 0) names.push_back(w->get_name());
  return names;
}

bool says(Gtk::Widget& root, const std::string& text) {
  return find_first(root, [&](Gtk::Widget& w) {
           auto* l = dynamic_cast<Gtk::Label*>(&w);
           return l && std::string(l->get_text()).find(text) != std::string::npos;
         }) != nullptr;
}

cv::Route route() { return cv::current_route(*cv::app()); }

std::string selected_sidebar_row() { return cv::sidebar_selected_row(*cv::app()); }

// The widget the sidebar's list shows the row `key` in (the one that takes the focus).
Gtk::Widget* sidebar_item(const std::string& key) {
  Gtk::Widget* cell = find_first(*cv::app()->sidebar, [&](Gtk::Widget& w) { return std::string(w.get_name()) == key; });
  return cell ? cell->get_parent() : nullptr;
}

// The key of the sidebar row that holds the keyboard focus, or "".
std::string focused_sidebar_row() {
  for (Gtk::Widget* item = cv::app()->sidebar->get_first_child(); item; item = item->get_next_sibling())
    if (item->has_focus() && item->get_first_child()) return item->get_first_child()->get_name();
  return "";
}

// The card of the found folder `path`.
Gtk::Widget* card_of(Gtk::Widget& found, const fs::path& path) {
  return find_first(found, [&](Gtk::Widget& w) {
    return dynamic_cast<Gtk::FlowBoxChild*>(&w) && std::string(w.get_name()) == path.string();
  });
}

Gtk::CheckButton* find_check(Gtk::Widget& root, const std::string& text) {
  return dynamic_cast<Gtk::CheckButton*>(find_first(root, [&](Gtk::Widget& w) {
    auto* c = dynamic_cast<Gtk::CheckButton*>(&w);
    return c && (std::string(c->get_label()) == text || shows_label(*c, text));
  }));
}

json stored_config(const EngineRoot& root, const std::string& id) {
  return json::parse(read_text_file(root.data_home() / "corrivan" / "vms" / id / "config.json"), nullptr, false);
}

TEST(ImportPage, FoundFoldersInOrderAndOneClickImport) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  auto page = open_import_page();
  ASSERT_TRUE(page);
  // The cards can come before the window is first shown; only what is on screen is clicked.
  ASSERT_TRUE(pump_until([&] { return !tile_names(*page->found_box).empty() && page->found_box->get_mapped(); }, 30s))
      << h.engine().log();
  const fs::path vms = vms_dir(h.root());
  EXPECT_EQ(tile_names(*page->found_box), (std::vector<std::string>{(vms / "beta").string(), (vms / "share").string(),
                                                                    (vms / "zeta").string(), (vms / "alpha").string()}));
  EXPECT_EQ(std::string(page->other_ways_heading->get_text()), "Other ways in");
  EXPECT_TRUE(says(*page->found_box, "Virtual machine folder"));
  EXPECT_TRUE(says(*page->found_box, "Disk /nowhere/alpha.qcow2 is missing."));
  Gtk::Button* cant = find_button(*page->found_box, "Can't import");
  ASSERT_NE(cant, nullptr);
  EXPECT_FALSE(cant->get_sensitive());
  screenshots("import-found");

  // The third card is zeta's; import it.
  std::vector<Gtk::Widget*> imports = find_all(*page->found_box, [](Gtk::Widget& w) {
    auto* b = dynamic_cast<Gtk::Button*>(&w);
    return b && std::string(b->get_label()) == "Import";
  });
  ASSERT_EQ(imports.size(), 3u);
  EXPECT_EQ(selected_sidebar_row(), "import");
  click(imports[2]);
  click(imports[2]);  // a second click before the reply is ignored
  ASSERT_TRUE(pump_until([] { return route().kind == cv::Route::Kind::Vm; }, 30s));
  EXPECT_EQ(route().id, "zeta");
  EXPECT_EQ(route().tab, "overview");
  // The sidebar leaves "Import" for the machine whose page is shown.
  EXPECT_NE(selected_sidebar_row(), "import");
  EXPECT_TRUE(pump_until([] { return selected_sidebar_row() == "vm:zeta"; })) << selected_sidebar_row();
}

// What a found folder would bring beyond its summary is on its card before the
// click; its forward to the network stays open only when the user ticks it.
TEST(ImportPage, FoundCardShowsWhatItBringsAndOpensForwardsOnlyWhenAsked) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  auto page = open_import_page();
  ASSERT_TRUE(page);
  // The cards can come before the window is first shown; only what is on screen is clicked.
  ASSERT_TRUE(pump_until([&] { return !tile_names(*page->found_box).empty() && page->found_box->get_mapped(); }, 30s))
      << h.engine().log();
  Gtk::Widget* card = card_of(*page->found_box, vms_dir(h.root()) / "share");
  ASSERT_NE(card, nullptr);
  const std::string home = h.root().home().string();
  EXPECT_TRUE(says(*card, "Shares " + home + " with the guest"));
  EXPECT_TRUE(says(*card, "Extra arguments: -virtfs local,path=" + home + ",mount_tag=home,security_model=none"));
  Gtk::CheckButton* open = find_check(*card, "Let other computers reach 0.0.0.0:0 → 22");
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(open->get_active());
  screenshots("import-found-extras");

  open->set_active(true);
  click(find_button(*card, "Import"));
  ASSERT_TRUE(pump_until([] { return route().kind == cv::Route::Kind::Vm; }, 30s));
  const std::string id = route().id;
  json config = stored_config(h.root(), id);
  EXPECT_EQ(config["nics"][0]["forwards"][0]["host_addr"], "0.0.0.0") << config.dump();
  EXPECT_EQ(config["extra_args"][0], "-virtfs");
}

TEST(ImportPage, PastedCommandLineReviewedAndSaved) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  auto page = open_import_page();
  ASSERT_TRUE(page);
  // The page's buttons are on screen a frame after it is shown.
  ASSERT_TRUE(pump_until([&] { return find_button(h.window(), "Paste a command line…") != nullptr; }));
  click(find_button(h.window(), "Paste a command line…"));
  ASSERT_TRUE(page->command_form);
  cv::CommandLineForm form = *page->command_form;

  // Blank: the hint turns into the error and nothing is sent.
  form.command_view->get_buffer()->set_text("  \n \n");
  click(form.preview_button);
  EXPECT_EQ(std::string(form.hint_label->get_text()), "Paste a QEMU command line first.");
  EXPECT_TRUE(form.hint_label->has_css_class("error"));

  const fs::path dir = h.root().home() / "pasted";
  fs::create_directories(dir);
  run_quiet("qemu-img create -q -f qcow2 '" + (dir / "disk.qcow2").string() + "' 16M");
  form.name_entry->set_text("  Pasted box ");
  form.dir_entry->set_text(dir.string());
  form.command_view->get_buffer()->set_text(
      "qemu-system-x86_64 -machine pc -accel tcg -m 256 -smp 2 \\\n"
      "  -drive file=disk.qcow2,if=virtio,format=qcow2 \\\n"
      "  -netdev user,id=n0,hostfwd=tcp::2222-:22 -device e1000,netdev=n0 -vnc :3 -no-hpet\n");
  click(form.preview_button);
  EXPECT_FALSE(form.hint_label->has_css_class("error"));
  ASSERT_TRUE(pump_until([&] { return says(*page->review_box, "What Corrivan found"); }, 30s))
      << (page->notice_box->get_first_child() ? "notice shown" : "");
  EXPECT_FALSE(form.preview_button->has_css_class("suggested-action"));
  EXPECT_TRUE(says(*page->review_box, "2 vCPUs"));
  EXPECT_TRUE(says(*page->review_box, "256 MiB"));
  EXPECT_TRUE(says(*page->review_box, "disk.qcow2"));
  EXPECT_TRUE(says(*page->review_box, "127.0.0.1:2222 → 22"));
  EXPECT_TRUE(says(*page->review_box, "Notes"));
  EXPECT_TRUE(says(*page->review_box, "1 argument not recognised"));
  EXPECT_TRUE(says(*page->review_box, "-no-hpet"));
  scroll_to_end(*page->review_box);
  screenshots("import-command-review");

  click(find_button(*page->review_box, "Save as virtual machine"));
  ASSERT_TRUE(pump_until([] { return route().kind == cv::Route::Kind::Vm; }, 30s));
  EXPECT_EQ(route().id, "pasted-box");
  EXPECT_EQ(route().tab, "hardware");
}

TEST(ImportPage, ExportedFolderFollowsItsJobToTheMachine) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  const fs::path out = h.root().home() / "exports";
  fs::create_directories(out);
  auto started = h.engine().post("api/vms/roundtrip/export",
                                 json{{"dir", out.string()}, {"format", "qcow2"}, {"compress", false}}.dump());
  ASSERT_EQ(started.status, 200u) << started.body;
  auto exported = wait_job_finished(h.engine(), started.json().value("id", ""), 60s);
  ASSERT_TRUE(exported && exported->value("state", "") == "done") << (exported ? exported->dump() : "");
  const std::string folder = (*exported)["result"]["dir"];

  // Import from the sidebar, as a click does: the row takes the focus, and the
  // page comes up.
  cv::show_view(*cv::app(), cv::Route::home());
  Gtk::Widget* import_row = sidebar_item("import");
  ASSERT_NE(import_row, nullptr);
  import_row->grab_focus();
  gtk_widget_activate_action(GTK_WIDGET(cv::app()->sidebar->gobj()), "list.activate-item", "u", 2u);
  ASSERT_TRUE(pump_until([] { return route().kind == cv::Route::Kind::Import; }));
  auto page = std::dynamic_pointer_cast<cv::ImportPage>(cv::app()->current_page.get());
  ASSERT_TRUE(page);
  page->import_exported_folder(Gio::File::create_for_path(folder));
  EXPECT_FALSE(page->choose_folder_button->get_sensitive());
  EXPECT_TRUE(says(*page->folder_progress_box, "Importing " + fs::path(folder).filename().string()));
  ASSERT_TRUE(pump_until([] { return route().kind == cv::Route::Kind::Vm; }, 60s)) << h.engine().log();
  EXPECT_EQ(route().tab, "overview");
  EXPECT_NE(route().id, "roundtrip");
  EXPECT_TRUE(page->choose_folder_button->get_sensitive());
  // Its name was the original's: it got another, and the user is told which.
  const std::string id = route().id;
  EXPECT_EQ(stored_config(h.root(), id).value("name", ""), "Roundtrip 2");
  Gtk::Box& outcome = *cv::app()->outcome_box;
  EXPECT_TRUE(shows_label(outcome, "Imported as Roundtrip 2"));
  EXPECT_TRUE(shows_label(outcome, "There's already a virtual machine called Roundtrip."));
  ASSERT_TRUE(pump_until([&] { return cv::app()->model->machines().count(id) > 0; }));
  // The sidebar marks the machine alone: focus coming back to it lands on the
  // machine's row, not on Import, which had it before.
  ASSERT_TRUE(pump_until([&] { return selected_sidebar_row() == "vm:" + id; })) << selected_sidebar_row();
  // Tab from nowhere, as when the focused button went with the Import page.
  GtkWindow* window = GTK_WINDOW(h.window().gobj());
  gtk_window_set_focus(window, nullptr);
  gtk_widget_child_focus(GTK_WIDGET(window), GTK_DIR_TAB_FORWARD);
  EXPECT_EQ(focused_sidebar_row(), "vm:" + id);
  EXPECT_EQ(selected_sidebar_row(), "vm:" + id);
  screenshots("import-renamed");

  // A folder the engine refuses: its message under the heading, the tile usable again.
  page = open_import_page();
  page->import_exported_folder(Gio::File::create_for_path(out.string()));
  ASSERT_TRUE(pump_until([&] { return page->notice_box->get_first_child() != nullptr; }, 30s));
  EXPECT_TRUE(says(*page->notice_box, "Corrivan couldn't import that folder"));
  EXPECT_TRUE(says(*page->notice_box, "corrivan-export.json"));
  EXPECT_TRUE(page->choose_folder_button->get_sensitive());
  EXPECT_EQ(page->folder_progress_box->get_first_child(), nullptr);
}

// An export from elsewhere: the review says what the import leaves out and
// what the export asks for beyond that; only what the user keeps is imported.
TEST(ImportPage, ExportedFolderReviewKeepsOnlyWhatTheUserConfirms) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  const fs::path dir = h.root().home() / "gift";
  fs::create_directories(dir);
  ASSERT_TRUE(run_quiet("qemu-img create -q -f qcow2 '" + (dir / "disk0.qcow2").string() + "' 16M"));
  json config = tiny_machine("Gift", "55555555-5555-4555-8555-555555555555");
  config["disks"] = {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"bus", "virtio"}}};
  config["cdroms"] = {{{"file", "/etc/passwd"}, {"bus", "sata"}}};
  config["extra_args"] = {"-fw_cfg", "name=opt/gift,string=hello"};
  config["nics"] = {{{"model", "e1000"},
                     {"forwards", {{{"proto", "tcp"}, {"host_addr", "0.0.0.0"}, {"host_port", 0}, {"guest_port", 22}}}}}};
  std::ofstream(dir / "corrivan-export.json")
      << json{{"format_version", 1}, {"name", "Gift"}, {"config", config},
              {"disks", {{{"file", "disk0.qcow2"}, {"format", "qcow2"}, {"virtual_size", 16 << 20}}}}}.dump();

  auto page = open_import_page();
  ASSERT_TRUE(page);
  const auto review_shown = [&] { return says(*page->folder_review_box, "Before Corrivan imports Gift"); };
  page->import_exported_folder(Gio::File::create_for_path(dir.string()));
  ASSERT_TRUE(pump_until(review_shown, 30s)) << h.engine().log();
  EXPECT_FALSE(page->choose_folder_button->get_sensitive());
  EXPECT_TRUE(says(*page->folder_review_box, "CD-ROM 1's disc /etc/passwd was left out: the export doesn't carry it."));
  EXPECT_TRUE(says(*page->folder_review_box, "2 extra arguments aren't imported"));
  EXPECT_TRUE(says(*page->folder_review_box, "name=opt/gift,string=hello"));
  Gtk::CheckButton* keep = find_check(*page->folder_review_box, "Keep them");
  Gtk::CheckButton* open = find_check(*page->folder_review_box, "Let other computers reach 0.0.0.0:0 → 22");
  ASSERT_NE(keep, nullptr);
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(keep->get_active());
  EXPECT_FALSE(open->get_active());
  scroll_to_end(*page->folder_review_box);
  screenshots("import-export-review");

  // Cancel imports nothing and gives the tile back.
  const auto import_jobs = [&] {
    json jobs = h.engine().get("api/jobs").json();
    return std::count_if(jobs.begin(), jobs.end(), [](const json& j) { return j.value("kind", "") == "import"; });
  };
  const auto jobs_before = import_jobs();
  click(find_button(*page->folder_review_box, "Cancel"));
  EXPECT_EQ(page->folder_review_box->get_first_child(), nullptr);
  EXPECT_TRUE(page->choose_folder_button->get_sensitive());
  EXPECT_FALSE(page->importing);

  page->import_exported_folder(Gio::File::create_for_path(dir.string()));
  ASSERT_TRUE(pump_until(review_shown, 30s));
  find_check(*page->folder_review_box, "Keep them")->set_active(true);
  click(find_button(*page->folder_review_box, "Import"));
  EXPECT_TRUE(says(*page->folder_progress_box, "Importing gift"));
  ASSERT_TRUE(pump_until([] { return route().kind == cv::Route::Kind::Vm; }, 60s)) << h.engine().log();
  EXPECT_EQ(route().tab, "overview");
  EXPECT_EQ(import_jobs(), jobs_before + 1) << "one import, after the confirmation";
  json imported = stored_config(h.root(), route().id);
  EXPECT_EQ(imported["extra_args"], config["extra_args"]);
  EXPECT_EQ(imported["nics"][0]["forwards"][0]["host_addr"], "127.0.0.1") << "its forward wasn't ticked";
  EXPECT_EQ(imported["cdroms"][0]["file"], nullptr);
}

TEST(ImportPage, FolderNameThatIsNotUtf8IsRefusedAndNothingIsSent) {
  AppHarness& h = harness();
  ASSERT_TRUE(connected(h)) << h.engine().log();
  auto page = open_import_page();
  ASSERT_TRUE(page);
  const std::size_t jobs_before = cv::app()->model->jobs().size();
  const std::string bad = (h.root().home() / "caf\xe9").string();
  page->import_exported_folder(Gio::File::create_for_path(bad));
  EXPECT_TRUE(says(*page->notice_box, "This file name isn't valid UTF-8, so Corrivan can't use it."));
  EXPECT_FALSE(page->importing);
  EXPECT_TRUE(page->choose_folder_button->get_sensitive());
  EXPECT_EQ(page->folder_progress_box->get_first_child(), nullptr);
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(cv::app()->model->jobs().size(), jobs_before);
}

}  // namespace
}  // namespace cvtest
