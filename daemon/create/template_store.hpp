#pragma once
// The templates for new machines, compiled in from daemon/data/templates/, in
// the order the application proposes them.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace cvd {

// Every template with its engine-only "recipe", in order.
const std::vector<nlohmann::json>& all_templates();
// Nothing when there's no template `id`.
const nlohmann::json* find_template(const std::string& id);
// GET api/templates: the TemplateDefs without their recipes.
nlohmann::json templates_reply();

}  // namespace cvd
