// Saving a change: the one PUT of the whole configuration, queued per machine,
// and the follow-up that stores, refreshes or rebuilds and reports.
#include <gtkmm/box.h>

#include "engine/client/paths.hpp"
#include "engine/client/run_on_worker.hpp"
#include "engine/client/worker_calls.hpp"
#include "format/text_transforms.hpp"
#include "pages/hardware/field_families.hpp"
#include "pages/hardware/hardware_sections.hpp"
#include "pages/hardware/request_queue.hpp"

namespace cv {

namespace {

constexpr const char* kNotSaved = "That change wasn't saved";

// The texts of a reply member in sentence form, joined with single spaces.
std::string sentences(const Json& reply, const char* key) {
  std::string out;
  bool first = true;
  for (const auto& text : string_list_at(reply, {key})) {
    if (!first) out += ' ';
    first = false;
    out += as_sentence(text);
  }
  return out;
}

struct SaveRequest {
  HardwareViewPtr view;
  ConfigEdit edit;
  Json sent;
  bool rebuild = false;
  std::optional<std::string> reveal;
  SaveHooks hooks;
};

void not_saved(SaveRequest& save) {
  if (save.hooks.not_saved && save.view->attached) save.hooks.not_saved(*save.view);
}

void on_config_saved(std::shared_ptr<SaveRequest> save, Result<Json> result, RequestQueue::Done done) {
  FinishGuard guard(std::move(done));
  HardwareView& view = *save->view;
  if (!result.ok()) {
    show_view_notice(view, NoticeKind::Error, kNotSaved, result.error().message, true);
    not_saved(*save);
    return;
  }
  const Json& reply = result.value();
  if (!flag_at(reply, {"ok"})) {
    show_view_notice(view, NoticeKind::Error, kNotSaved, sentences(reply, "errors"), true);
    if (save->rebuild) rebuild_hardware_view(view);
    not_saved(*save);
    return;
  }

  const std::string install_before = effective_qemu_install(view);
  // The object as the engine stored it: new drives carry the ids it gave them,
  // so later saves send those back. An engine that doesn't say keeps the one sent.
  const Json* stored = find_path(reply, {"config"});
  view.config = stored && stored->is_object() ? *stored : std::move(save->sent);
  if (save->edit.kind == ConfigEdit::Kind::Remove) view.queue->drop_stale(&view, save->edit);
  const std::string warnings = sentences(reply, "warnings");

  auto refresh = [save, warnings, finish = guard.release()] {
    FinishGuard later(finish);
    HardwareView& v = *save->view;
    if (!v.attached) return;
    if (save->rebuild) {
      rebuild_hardware_view(v);
      if (save->reveal) schedule_view_step(v, *save->reveal);
    } else {
      refresh_after_save(v);
    }
    if (!warnings.empty()) show_view_notice(v, NoticeKind::Warning, "Saved", warnings, false);
  };

  // A change of QEMU build needs that build's capabilities before the tab shows it.
  const std::string install = effective_qemu_install(view);
  std::optional<EngineClient> client = view.context.model->engine();
  if (install == install_before || install.empty() || !client || known_caps(view, client->base_url(), install)) {
    refresh();
    return;
  }
  std::string engine = client->base_url();
  run_on_worker(
      [client = std::move(*client), install]() mutable { return fetch_caps_call(std::move(client), install); },
      [save, engine = std::move(engine), install, refresh](Result<Json> caps) {
        if (caps.ok()) keep_caps(*save->view, engine, install, std::move(caps).value());
        save->rebuild = true;  // the sections that read capabilities follow the new build
        refresh();
      });
}

// The queued save at its turn: applied to what is stored now, then sent.
void run_save(std::shared_ptr<SaveRequest> save, RequestQueue::Op& op, RequestQueue::Done done) {
  FinishGuard guard(std::move(done));
  HardwareView& view = *save->view;
  save->edit = *op.edit;
  save->rebuild = op.rebuild;
  save->reveal = op.reveal;

  auto applied = apply_edit(view.config, save->edit);
  if (auto* refusal = std::get_if<EditRefusal>(&applied)) {
    // A missing item was removed meanwhile: its change has nothing left to name.
    if (refusal->fault == EditFault::WrongType) {
      show_view_notice(view, NoticeKind::Error, kNotSaved,
                       "Its configuration holds something else at " + refusal->where + ".", true);
    }
    not_saved(*save);
    return;
  }
  AppliedEdit& edit = std::get<AppliedEdit>(applied);
  if (edit.unchanged) return;
  if (edit.pushed_at && !save->hooks.reveal_prefix.empty())
    save->reveal = save->hooks.reveal_prefix + std::to_string(*edit.pushed_at);

  std::optional<EngineClient> client = turn_client(view, kNotSaved);
  if (!client) {
    not_saved(*save);
    return;
  }
  save->sent = edit.body;
  run_on_worker(
      [client = std::move(*client), path = vm_sub_path(view.vm_id, "config"), body = std::move(edit.body)]() mutable {
        return put_vm_config_call(std::move(client), std::move(path), std::move(body));
      },
      [save, finish = guard.release()](Result<Json> result) { on_config_saved(save, std::move(result), finish); });
}

}  // namespace

void refresh_after_save(HardwareView& view) {
  build_devices_summary(view);
  spawn_command_preview(view);
}

void save_config(HardwareView& view, ConfigEdit edit, bool rebuild, std::optional<std::string> reveal,
                 SaveHooks hooks) {
  if (!view.context.model->engine()) {
    show_view_notice(view, NoticeKind::Error, kNotSaved, kNoEngineText, true);
    if (hooks.not_saved) hooks.not_saved(view);
    return;
  }
  auto save = std::make_shared<SaveRequest>();
  save->view = strong_view(view);
  save->hooks = std::move(hooks);
  auto op = std::make_shared<RequestQueue::Op>();
  op->owner = &view;
  op->edit = std::move(edit);
  op->rebuild = rebuild;
  op->reveal = std::move(reveal);
  op->run = [save](RequestQueue::Op& queued, RequestQueue::Done done) { run_save(save, queued, std::move(done)); };
  view.queue->push_edit(std::move(op));
}

}  // namespace cv
