#pragma once
// The record fetches that pair one exchange with a record reader.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/client/engine_client.hpp"

namespace cv {

struct Job;
struct ImageEntry;
struct TemplateDef;

// GET; reply read as a Job. A reading failure is "{path}: {reading error}".
Result<Job> engine_get_job(const EngineClient& client, std::string_view path);
// POST; the reply value read as a Job. A reading failure is the reader's text alone.
Result<Job> engine_post_job(const EngineClient& client, std::string_view path,
                            std::optional<nlohmann::json> body);
// GET api/images, read as a list.
Result<std::vector<ImageEntry>> list_images(const EngineClient& client);
// GET api/templates, read as a list.
Result<std::vector<TemplateDef>> list_templates(const EngineClient& client);

}  // namespace cv
