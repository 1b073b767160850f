// Downloads from the Images page against the real engine and a loopback file
// server: progress and Cancel on a throttled transfer, a checksum mismatch, a
// server that keeps dropping and then resumes on "Try again", the library reload
// when one is done, and the "Download from a URL" dialog.
#include "pages/images/images_gui_support.hpp"
#include "support/keyboard.hpp"

#include "pages/images/url_download_dialog.hpp"
#include "shell/job_map.hpp"

namespace cvtest {
namespace {

bool tile_shows(const std::string& id, const std::string& text) {
  Gtk::Widget* tile = catalogue_tile_of(id);
  return tile && shows_label(*tile, text);
}

// The job the application has for a catalogue entry's title.
std::optional<cv::Job> job_titled(const std::string& title) {
  const auto& jobs = cv::app()->model->jobs();
  std::optional<cv::Job> found;
  for (const auto& [id, job] : jobs)
    if (job.title == title && (!found || job.created.value_or(0) >= found->created.value_or(0))) found = job;
  return found;
}

Found<Gtk::ProgressBar> progress_bar(const Scope& root) {
  return {dynamic_cast<Gtk::ProgressBar*>(
              find_first(root, [](Gtk::Widget& w) { return dynamic_cast<Gtk::ProgressBar*>(&w) && w.get_mapped(); })),
          root.describe("progress bar")};
}

TEST(ImagesDownloads, ProgressCancelFailureRetryAndDone) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  Gtk::Window& window = h.window();
  ASSERT_TRUE(pump_until([] { return catalogue_tile_of("slow") && catalogue_tile_of("guide"); }));
  // This computer's entries first, then the rest: the ARM image goes last.
  std::vector<std::string> order;
  Gtk::Widget* grid = find_first(window, [](Gtk::Widget& w) { return w.has_css_class("cv-grid") && w.get_mapped(); });
  ASSERT_NE(grid, nullptr);
  for (Gtk::Widget* w = grid->get_first_child(); w; w = w->get_next_sibling()) order.emplace_back(w->get_name());
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "badsum", "flaky", "guide", "arm"}));
  EXPECT_TRUE(tile_shows("arm", "ARM64, emulated"));
  EXPECT_TRUE(tile_shows("guide", "Download the ISO from its publisher's page."));
  EXPECT_EQ(find_button(*catalogue_tile_of("guide"), "Download"), nullptr);

  // A throttled download shows its progress and a Cancel.
  click(find_button(*catalogue_tile_of("slow"), "Download"));
  ASSERT_TRUE(pump_until([] {
    Gtk::Widget* tile = catalogue_tile_of("slow");
    return tile && find_button(*tile, "Cancel") &&
           find_first(*tile, [](Gtk::Widget& w) {
             auto* l = dynamic_cast<Gtk::Label*>(&w);
             return l && l->get_mapped() && std::string(l->get_text()).find(" of 4 MiB") != std::string::npos;
           });
  }, 60s));
  ASSERT_NE(progress_bar(*catalogue_tile_of("slow")), nullptr);
  // Its figures move on the same tile: the Cancel the keyboard is on stays, and
  // stays focused, while the progress line changes under it.
  Gtk::Widget* slow_tile = catalogue_tile_of("slow");
  Gtk::Button* cancel = find_button(*slow_tile, "Cancel");
  ASSERT_TRUE(cancel->grab_focus());
  auto progress_line = [](Gtk::Widget& tile) {
    Gtk::Widget* line = find_first(tile, [](Gtk::Widget& w) {
      auto* l = dynamic_cast<Gtk::Label*>(&w);
      return l && std::string(l->get_text()).find(" of 4 MiB") != std::string::npos;
    });
    return line ? std::string(dynamic_cast<Gtk::Label*>(line)->get_text()) : std::string();
  };
  const std::string first_line = progress_line(*slow_tile);
  ASSERT_TRUE(pump_until([&] {
    Gtk::Widget* tile = catalogue_tile_of("slow");
    return tile && progress_line(*tile) != first_line;
  }, 60s));
  EXPECT_EQ(catalogue_tile_of("slow"), slow_tile) << "the tile was built again";
  EXPECT_EQ(find_button(*catalogue_tile_of("slow"), "Cancel"), cancel);
  EXPECT_EQ(window.get_focus(), cancel);

  // A checksum that doesn't match fails with the engine's words as a sentence.
  click(find_button(*catalogue_tile_of("badsum"), "Download"));
  ASSERT_TRUE(pump_until([] { return tile_shows("badsum", "Checksum mismatch."); }, 60s));
  EXPECT_NE(find_button(*catalogue_tile_of("badsum"), "Try again"), nullptr);

  // A server that drops the transfer and then refuses the resume: the job fails.
  click(find_button(*catalogue_tile_of("flaky"), "Download"));
  ASSERT_TRUE(pump_until([] { return tile_shows("flaky", "The server answered 503."); }, 60s));
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled(); }));
  const std::size_t loads = page->image_requests_started();

  // Served whole again, "Try again" resumes where the first transfer stopped.
  serve_flaky(true);
  click(find_button(*catalogue_tile_of("flaky"), "Try again"));
  ASSERT_TRUE(pump_until([] { return tile_shows("flaky", "Downloaded"); }, 60s)) << h.engine().log();
  const auto seen = file_server().requests_for("/flaky.iso");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().range, "bytes=" + std::to_string(400 << 10) + "-");
  EXPECT_TRUE(shows_label(window, "Flaky Linux installer") || shows_label(window, "flaky.iso"));
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled(); }));
  EXPECT_EQ(page->image_requests_started(), loads + 1);  // the library reloaded once
  auto done = job_titled("Downloading Flaky Linux installer");
  ASSERT_TRUE(done && done->state == "done");
  cv::apply_job_update(*cv::app(), *done);  // the same "done" again changes nothing
  EXPECT_EQ(page->image_requests_started(), loads + 1);

  ASSERT_NE(find_button(*catalogue_tile_of("slow"), "Cancel"), nullptr) << "the slow download ended early";
  screenshots(window, "images-catalogue");

  // Cancel: the tile is back to Download, with no progress left.
  click(find_button(*catalogue_tile_of("slow"), "Cancel"));
  ASSERT_TRUE(pump_until([] { return catalogue_tile_of("slow") && find_button(*catalogue_tile_of("slow"), "Download"); }, 60s));
  EXPECT_EQ(progress_bar(*catalogue_tile_of("slow")), nullptr);

  // A new page finds the finished download in the library and never reloads for it.
  page = open_images_page();
  ASSERT_TRUE(pump_until([&] { return page->image_list_settled() && tile_shows("flaky", "Downloaded"); }));
  EXPECT_TRUE(tile_shows("badsum", "Download"));  // a failed job only this other page followed is forgotten
  cv::apply_job_update(*cv::app(), *job_titled("Downloading Flaky Linux installer"));
  EXPECT_EQ(page->image_requests_started(), 1u);
}

// Opens the dialog from the header's Add menu, as a user does.
std::shared_ptr<cv::UrlDialog> open_url_dialog() {
  EXPECT_TRUE(choose_from_add_menu("Download from URL…")) << "the menu item can't be pressed";
  auto dialog = images_page()->url_dialog();
  EXPECT_TRUE(dialog && pump_until([&] { return dialog->window->get_mapped(); }));
  return dialog;
}

TEST(ImagesDownloads, TheUrlDialogProposesANameAndTheEngineJudgesIt) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  auto page = open_images_page();
  auto dialog = open_url_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(window_titled("Download from a URL"), dialog->window);
  dialog->url->set_text("https://example.org/images/disk.qcow2?token=1");
  EXPECT_EQ(std::string(dialog->save_as->get_text()), "disk.qcow2");
  dialog->url->set_text("example.org/disk.qcow2");
  EXPECT_EQ(std::string(dialog->save_as->get_text()), "");
  click(dialog->download);  // not an address: nothing happens
  EXPECT_EQ(window_titled("Download from a URL"), dialog->window);
  dialog->url->set_text(file_server().url("/files/plain.img"));
  EXPECT_EQ(std::string(dialog->save_as->get_text()), "plain.img");
  ASSERT_TRUE(wait_frames(*dialog->window));
  EXPECT_EQ(dialog_body_margins(*dialog->window), (std::array<double, 3>{18, 18, 18}));
  screenshots(*dialog->window, "images-url-dialog");

  // The engine refuses a name its folder can't hold, and says why.
  dialog->url->set_text(file_server().url("/files/.."));
  EXPECT_EQ(std::string(dialog->save_as->get_text()), "..");
  click(dialog->download);
  dialog.reset();
  ASSERT_TRUE(pump_until([] { return window_titled("Download from a URL") == nullptr; }));
  auto refusal = take_message_dialog();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->text, "Corrivan couldn't start the download");
  EXPECT_NE(refusal->secondary.find("file name"), std::string::npos) << refusal->secondary;

  // An accepted one runs as a job and lands in the library.
  dialog = open_url_dialog();
  ASSERT_TRUE(dialog);
  dialog->url->set_text("  " + file_server().url("/files/plain.img") + " ");
  click(dialog->download);
  dialog.reset();
  ASSERT_TRUE(pump_until([] { return shows_label(harness().window(), "plain.img"); }, 60s)) << h.engine().log();
  EXPECT_EQ(read_text_file(images_dir(h.root()) / "plain.img"), catalogue_files().plain);
}

// The URL field has the keyboard when the dialog opens; Enter there downloads.
TEST(ImagesDownloads, EnterInTheUrlFieldStartsTheDownload) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  open_images_page();
  auto dialog = open_url_dialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(wait_active(dialog->window->gobj()));
  ASSERT_EQ(focused_widget(dialog->window->gobj()), GTK_WIDGET(dialog->url->gobj()));
  ServedFile keyed;
  keyed.body = payload(16 << 10, 9);
  file_server().serve("/files/keyed.img", keyed);
  dialog->url->set_text(file_server().url("/files/keyed.img"));
  ASSERT_TRUE(press_keys({GDK_KEY_Return}));
  dialog.reset();
  ASSERT_TRUE(pump_until([] { return window_titled("Download from a URL") == nullptr; }));
  ASSERT_TRUE(pump_until([] { return shows_label(harness().window(), "keyed.img"); }, 60s)) << h.engine().log();
}

TEST(ImagesDownloads, ANameTheUserTypedStaysWhenTheAddressChanges) {
  AppHarness& h = harness();
  ASSERT_TRUE(h.ready()) << h.engine().log();
  open_images_page();
  auto dialog = open_url_dialog();
  ASSERT_TRUE(dialog);
  dialog->url->set_text("https://example.org/a.iso");
  dialog->save_as->grab_focus();
  // Only a change made while "Save as" has the keyboard counts as the user's; the
  // dialog, presented last on this test's own display, takes the keyboard.
  auto typing_into_save_as = [&] {
    return gtk_widget_has_focus(GTK_WIDGET(gtk_editable_get_delegate(GTK_EDITABLE(dialog->save_as->gobj()))));
  };
  ASSERT_TRUE(pump_until(typing_into_save_as, 30s));
  dialog->save_as->set_text("mine.iso");
  dialog->url->grab_focus();
  dialog->url->set_text("https://example.org/b.iso");
  EXPECT_EQ(std::string(dialog->save_as->get_text()), "mine.iso");
  dialog->window->close();
}

}  // namespace
}  // namespace cvtest
