/*
 * Looks up machines as copies that outlive later changes to the model, and compares the fields
 * that decide a logo.
 */
#include "shell/machine_lookup.hpp"

#include "engine/records/vm_summary.hpp"
#include "shell/app_model.hpp"

namespace cv {

std::optional<VmSummary> find_machine(const AppModel& model, const std::string& id) {
  const VmSummary* vm = model.machine(id);
  if (!vm) return std::nullopt;
  return *vm;
}

// A missing value equals an empty one.
bool same_logo(const VmSummary& a, const VmSummary& b) {
  return a.os_hint.value_or("") == b.os_hint.value_or("") &&
         a.template_id.value_or("") == b.template_id.value_or("");
}

}  // namespace cv
