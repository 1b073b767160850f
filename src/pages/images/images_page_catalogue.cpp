// The catalogue section of the Images page: loading it once per page, the tiles in
// architecture order, rebuilt only when a download's state moved and otherwise
// updated in place.
#include <set>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "pages/images/catalogue_rules.hpp"
#include "pages/images/catalogue_tile.hpp"
#include "pages/images/images_page.hpp"
#include "shell/job_map.hpp"
#include "ui/dialogs.hpp"

namespace cv {
namespace {

// The request's answer comes back in the second callable, which works from copies of the id and
// label because the tile that was clicked may be rebuilt by then. The shell is held weakly as
// well, so a failure is told only while there is still a window to tell it over. On success the
// page, if it lives, learns which job belongs to the entry.
void download_catalogue_image(EngineClient client, std::string entry_id, std::string entry_label,
                              std::weak_ptr<ImagesPage> page_ref, std::weak_ptr<PageShell> shell) {
  // Only a weak reference: leaving the page while the request runs still starts the download.
  run_on_worker([client = std::move(client), entry_id] { return start_catalog_download_call(client, entry_id); },
                [entry_id, entry_label, page_ref, shell](Result<Job> reply) {
                  if (!reply.ok()) {
                    if (auto held = shell.lock())
                      show_error_dialog(held->window(), "Corrivan couldn't start downloading " + entry_label,
                                      reply.error().message);
                    return;
                  }
                  if (auto page = page_ref.lock()) page->catalogue_download_started(entry_id, reply.value().id);
                });
}

void on_download_clicked(const PageContext& context, const std::string& entry_id, const std::string& entry_label,
                         const std::weak_ptr<ImagesPage>& page_ref) {
  std::optional<EngineClient> client = context.model->engine();
  if (!client) return;
  download_catalogue_image(std::move(*client), entry_id, entry_label, page_ref, context.shell);
}

}  // namespace

// The flag is set only once an engine is at hand, so a call made without one leaves the page free
// to ask again later. The flag isn't tested here; a caller that wants a single load has to look at
// it first. The reply holds a strong reference, so the page outlives the request.
void ImagesPage::load_catalogue() {
  std::optional<EngineClient> client = model_->engine();
  if (!client) return;
  catalogue_requested_ = true;
  std::shared_ptr<ImagesPage> page = shared_from_this();
  run_on_worker([client = std::move(*client)] { return fetch_catalog_call(client); },
                [page](Result<std::vector<CatalogEntry>> reply) { page->on_catalogue_loaded(std::move(reply)); });
}

void ImagesPage::on_catalogue_loaded(Result<std::vector<CatalogEntry>> reply) {
  if (reply.ok()) {
    catalogue_ = std::move(reply.value());
  } else {
    // An engaged but empty list marks the load as answered: render_catalogue then runs to its end
    // with no entries instead of leaving early as it does before any answer.
    catalogue_.emplace();
    catalogue_caption_->set_text("Corrivan couldn't load the catalogue. " + reply.error().message);
  }
  // Forced, because the signature is made of download shapes alone and doesn't tell one set of
  // entries from another.
  render_catalogue(true);
}

void ImagesPage::catalogue_download_started(const std::string& entry_id, const std::string& job_id) {
  catalogue_jobs_[entry_id] = job_id;  // "Try again" replaces the failed job's mapping
  render_catalogue(true);
}

// Matches each entry with its download job, joins the jobs' shape keys into a signature and
// compares it with the last one drawn. The signature knows nothing of labels or of the image list,
// so a change in those shows only when force is true.
void ImagesPage::render_catalogue(bool force) {
  static const std::vector<CatalogEntry> kNone;
  const std::vector<CatalogEntry>& entries = catalogue_ ? *catalogue_ : kNone;
  const std::vector<std::size_t> order = catalogue_display_order(entries);
  const DownloadJobs jobs = download_jobs_of(model_->jobs(), catalogue_jobs_);

  // Runs parallel to order: matched[n] is the job of entries[order[n]], null where there is none.
  // With order {2, 0}, matched[1] belongs to entries[0].
  std::vector<const Job*> matched;
  matched.reserve(order.size());
  std::string signature;
  for (std::size_t i : order) {
    matched.push_back(find_download_job(entries[i], catalogue_jobs_, jobs));
    signature += download_shape_key(matched.back());
  }
  if (!force && signature == catalogue_signature_) {
    // The same tiles: only a running download's figures moved.
    for (std::size_t n = 0; n < order.size(); ++n) {
      auto tile = catalogue_tiles_.find(entries[order[n]].id);
      if (matched[n] && tile != catalogue_tiles_.end()) show_download_progress(tile->second, entries[order[n]], *matched[n]);
    }
    return;
  }
  catalogue_signature_ = std::move(signature);
  // The map goes together with the grid's children, so no later in-place update reaches a tile
  // that has left the grid.
  catalogue_tiles_.clear();
  clear_tile_grid(catalogue_grid_);
  if (!catalogue_) return;

  // Catalogue ids of the images already in the library, gathered once for the whole loop. Until
  // the image list has loaded the set is empty and no tile counts as present.
  std::set<std::string> library_ids;
  if (image_list_)
    for (const auto& image : *image_list_)
      if (image.catalog_id) library_ids.insert(*image.catalog_id);

  std::weak_ptr<ImagesPage> weak = weak_from_this();
  for (std::size_t n = 0; n < order.size(); ++n) {
    const CatalogEntry& entry = entries[order[n]];
    const Job* job = matched[n];
    CatalogueTileActions actions;
    // Id and label are copied, since entry refers into catalogue_, which a later load replaces
    // while the button may still exist.
    actions.download = [context = PageContext{model_, shell_}, id = entry.id, label = entry.label, weak] {
      on_download_clicked(context, id, label, weak);
    };
    if (job)
      actions.cancel = [context = PageContext{model_, shell_}, job_id = job->id] { cancel_job(context, job_id); };
    CatalogueTile tile = catalogue_tile(entry, job, library_ids.count(entry.id) > 0, std::move(actions));
    flow_box_append(catalogue_grid_, entry.id, *tile.box);
    // Kept by entry id so that the next unforced render can find the tile and move its progress
    // alone.
    catalogue_tiles_[entry.id] = tile;
  }
}

}  // namespace cv
