#pragma once
// Who a cloud image is: the instance-id and local-hostname in its seed's
// meta-data. cloud-init sets a guest up as a new instance (its own host keys,
// machine id and host name) only when the instance-id changes, so a copy that is
// another machine needs a seed identity of its own.

#include "engine/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace cvd {

// `value` as a YAML double-quoted scalar holding exactly it: JSON's escapes are
// YAML's, and ASCII-only output keeps readers that refuse some code points happy.
std::string seed_yaml_string(std::string_view value);

// The meta-data of a new seed.
std::string seed_meta_data(std::string_view instance_id, std::string_view hostname);

// `old_text` with both values replaced; lines of other keys stay as they were.
std::string renewed_meta_data(std::string_view old_text, std::string_view instance_id, std::string_view hostname);

// Makes the seed in <machine_dir>/cloud-init the machine `id`'s own: the
// config's uuid as the instance-id and a host name from the id (stored in the
// config's cloud_init too), and seed.iso made again. A machine without a seed
// is left as it is.
cv::Result<cv::Unit, std::string> renew_seed_identity(const std::string& machine_dir, const std::string& id,
                                                      nlohmann::json& config);

}  // namespace cvd
