// A machine's state as both programs read and write it.
#include <gtest/gtest.h>

#include "engine/records/machine_state.hpp"
#include "engine/records/vm_summary.hpp"

namespace cv {
namespace {

// Live and off are not opposites: an unknown word is neither, so code must not take "not live" to
// mean off. Attention is separate from both, since a stuck machine is live and a crashed one is
// off.
TEST(MachineState, EachWordAndWhatItMeans) {
  const struct {
    const char* word;
    MachineState::Kind kind;
    bool live, off, attention;
  } rows[] = {
      {"stopped", MachineState::Stopped, false, true, false},
      {"starting", MachineState::Starting, true, false, false},
      {"running", MachineState::Running, true, false, false},
      {"paused", MachineState::Paused, true, false, false},
      {"shutting-down", MachineState::ShuttingDown, true, false, false},
      {"stuck", MachineState::Stuck, true, false, true},
      {"crashed", MachineState::Crashed, false, true, true},
      // Words of a newer engine: neither live nor off, and kept as they came.
      {"migrating", MachineState::Unknown, false, false, false},
      {"Running", MachineState::Unknown, false, false, false},
      {"", MachineState::Unknown, false, false, false},
  };
  for (const auto& r : rows) {
    const MachineState state = MachineState::from_wire(r.word);
    EXPECT_EQ(state.kind(), r.kind) << r.word;
    // The word comes back exactly as given, so "Running" is neither corrected nor matched to
    // running.
    EXPECT_EQ(state.wire(), r.word);
    EXPECT_EQ(state.is_live(), r.live) << r.word;
    EXPECT_EQ(state.is_off(), r.off) << r.word;
    EXPECT_EQ(state.needs_attention(), r.attention) << r.word;
  }
  // A default-built state counts as stopped, not as unknown.
  EXPECT_EQ(MachineState(), MachineState::Stopped);
  // Both sides have the kind Unknown, so equality has to compare the words as well.
  EXPECT_NE(MachineState::from_wire("a"), MachineState::from_wire("b")) << "unknown words differ by their word";
  EXPECT_EQ(MachineState::from_wire("a"), MachineState::from_wire("a"));
}

// A state word this program does not know must survive reading and writing, so that passing a
// summary on does not lose it.
TEST(MachineState, ASummaryKeepsAnUnknownWordBothWays) {
  const std::string text = R"({"id":"a","name":"A","state":"hibernating"})";
  auto read = vm_summary_from_text(text);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().state.kind(), MachineState::Unknown);
  EXPECT_EQ(read.value().state.wire(), "hibernating");
  EXPECT_EQ(to_json_text(read.value()).find(R"("state":"hibernating")") != std::string::npos, true);
  // Writes the summary and reads it again, which must give an equal record.
  EXPECT_EQ(vm_summary_from_text(to_json_text(read.value())).value(), read.value());
  // An unknown word is accepted, but a state that is no text at all fails the whole summary.
  auto bad = vm_summary_from_text(R"({"id":"a","name":"A","state":3})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("expected a string"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace cv
