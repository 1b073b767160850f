/*
 * Reads and writes a Handoff through one table that ties JSON keys to members, so parsing and
 * output agree on the names.
 */
#include "engine/records/handoff.hpp"

#include "engine/records/record_reader.hpp"

namespace cv::records {

// Both tables are static, so the returned reference stays valid after the call.
template <>
const RecordDesc<Handoff>& record_desc<Handoff>() {
  static const FieldDesc<Handoff> fields[] = {
      required<&Handoff::url>("url"),
      required<&Handoff::token>("token"),
      required<&Handoff::pid>("pid"),
  };
  static const RecordDesc<Handoff> desc{"struct Handoff", fields};
  return desc;
}

}  // namespace cv::records

namespace cv {

ReadResult<Handoff> handoff_from_text(std::string_view text) { return records::read_text<Handoff>(text); }
ReadResult<Handoff> handoff_from_value(nlohmann::json value) { return records::read_value<Handoff>(std::move(value)); }

// The JSON library finds this by argument-dependent lookup, so it must stay in the namespace of
// Handoff.
void to_json(nlohmann::json& out, const Handoff& handoff) { out = records::write_record(handoff); }
std::string to_json_text(const Handoff& handoff) { return compact_json(records::write_record(handoff)); }

}  // namespace cv
