// The Hardware tab's pure rules: reading and editing a configuration by key
// path, the texts committed entries stand for, and the request queue's order.
#include <gtest/gtest.h>

#include <limits>

#include "engine/records/json_integer.hpp"
#include "pages/hardware/config_edit.hpp"
#include "pages/hardware/hardware_rules.hpp"
#include "pages/hardware/request_queue.hpp"

namespace {

using cv::ConfigEdit;
using cv::ConfigPath;
using cv::Json;

TEST(IntegerRule, ReadsEveryNumberShapeAndNothingElse) {
  // Values beyond the signed 64-bit range must be caught before conversion, since converting an
  // out-of-range double to an integer is undefined in C++. So 1e300 gives the largest value and
  // -1e300 the smallest. Text isn't parsed: "12" gives 0, not 12.
  const struct {
    const char* name;
    Json value;
    std::int64_t expected;
  } cases[] = {
      {"integer", 42, 42},
      {"negative", -7, -7},
      {"unsigned above the signed range saturates", std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"fraction truncates toward zero", 512.9, 512},
      {"negative fraction truncates toward zero", -2.5, -2},
      {"huge fraction saturates", 1e300, std::numeric_limits<std::int64_t>::max()},
      {"huge negative fraction saturates", -1e300, std::numeric_limits<std::int64_t>::min()},
      {"not a number is 0", std::numeric_limits<double>::quiet_NaN(), 0},
      {"text is 0", "12", 0},
      {"null is 0", nullptr, 0},
      {"boolean is 0", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::json_integer(c.value), c.expected) << c.name;
}

TEST(IndexForWrite, CreatesObjectsNeverArrayItemsAndRefusesOtherTypes) {
  const struct {
    const char* name;
    Json config;
    // A text step names a member and a `std::size_t` step names an array position. The explicit
    // type keeps the two apart: position 0 is not the member "0", which one of the cases has in an
    // object.
    ConfigPath path;
    Json expected;          // the whole object after the write, when it is written
    const char* refusal;    // "" when written, else "missing:<where>" or "type:<where>"
  } cases[] = {
      {"missing parent is created", Json::object(), {"cpu", "flags"}, Json::parse(R"({"cpu":{"flags":1}})"), ""},
      {"null parent becomes an object", Json::parse(R"({"firmware":null})"), {"firmware", "code"},
       Json::parse(R"({"firmware":{"code":1}})"), ""},
      {"other members stay", Json::parse(R"({"cpu":{"model":"max","x":[1]},"y":2})"), {"cpu", "cores"},
       Json::parse(R"({"cpu":{"cores":1,"model":"max","x":[1]},"y":2})"), ""},
      {"existing item is written", Json::parse(R"({"disks":[{"file":"a"},{"file":"b"}]})"), {"disks", std::size_t{1}, "readonly"},
       Json::parse(R"({"disks":[{"file":"a"},{"file":"b","readonly":1}]})"), ""},
      {"null item becomes an object", Json::parse(R"({"disks":[null]})"), {"disks", std::size_t{0}, "file"},
       Json::parse(R"({"disks":[{"file":1}]})"), ""},
      {"position past the end", Json::parse(R"({"disks":[{}]})"), {"disks", std::size_t{1}, "file"}, {}, "missing:disks[1]"},
      {"no array at all", Json::object(), {"nics", std::size_t{0}, "mac"}, {}, "missing:nics[0]"},
      {"text where an object must be", Json::parse(R"({"cpu":"fast"})"), {"cpu", "cores"}, {}, "type:cpu"},
      {"object where an array must be", Json::parse(R"({"disks":{"0":{}}})"), {"disks", std::size_t{0}, "file"}, {},
       "type:disks"},
      {"item of another type", Json::parse(R"({"disks":[7]})"), {"disks", std::size_t{0}, "file"}, {}, "type:disks[0]"},
  };
  // Each write stores the number 1, so the expected objects hold 1 where the path ends, whatever
  // the member is called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `write_path` edits the object it is given, and the table is const, so each case works on its
    // own copy.
    Json copy = c.config;
    auto refusal = cv::write_path(copy, c.path, 1);
    // An empty optional means the value was written. The test of `*c.refusal` looks at the first
    // character, which is the terminator when no refusal is expected.
    if (!*c.refusal) {
      ASSERT_FALSE(refusal) << refusal->where;
      EXPECT_EQ(copy, c.expected);
      // Keys are held and written in byte order.
      EXPECT_EQ(copy.dump(), c.expected.dump());
    } else {
      // `where` names the step that failed and not the whole path: a write to disks[1].file in a
      // list of one item reports "disks[1]".
      ASSERT_TRUE(refusal);
      EXPECT_EQ(std::string(refusal->fault == cv::EditFault::MissingItem ? "missing:" : "type:") + refusal->where,
                c.refusal);
    }
  }
}

TEST(IndexForWrite, RemoveAndPushChangeOnlyTheirArray) {
  Json config = Json::parse(R"({"cdroms":[{"label":"a"},{"label":"b"},{"label":"c"}],"other":{"k":1}})");
  // As with a write, an empty result means success.
  ASSERT_FALSE(cv::remove_item(config, {"cdroms"}, 0));
  EXPECT_EQ(config, Json::parse(R"({"cdroms":[{"label":"b"},{"label":"c"}],"other":{"k":1}})"));
  // Position 2 was valid before the first removal. The list now has two items, so it is one past
  // the end and is refused.
  auto gone = cv::remove_item(config, {"cdroms"}, 2);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->fault, cv::EditFault::MissingItem);
  // A write creates missing parents, but a removal from a missing list is refused and leaves the
  // object as it was.
  Json nothing = Json::object();
  EXPECT_TRUE(cv::remove_item(nothing, {"nics"}, 0));
  EXPECT_EQ(nothing, Json::object()) << "a removal adds no member";

  // A push starts a new array when the member is null, missing or of another type. That differs
  // from `write_path`, which refuses text where it needs a container.
  for (Json start : {Json::parse(R"({"cdroms":null})"), Json::parse(R"({"cdroms":"x"})"), Json::object()}) {
    cv::push_config_item(start, "cdroms", Json::parse(R"({"bus":"sata"})"));
    EXPECT_EQ(start, Json::parse(R"({"cdroms":[{"bus":"sata"}]})"));
  }
}

TEST(ConfigEdits, ApplyToTheStoredObjectAtTheirTurn) {
  // The member the tests call "unknown" stands for settings this program has no field for; an edit
  // must carry them along.
  const Json stored = Json::parse(R"({"memory_mib":4096,"nics":[{"mac":""}],"unknown":{"kept":true}})");
  ConfigEdit memory = ConfigEdit::write({"memory_mib"}, 4096);
  // With this flag, a write equal to the stored value is reported as unchanged. The stored memory
  // is 4096 as well, so this edit changes nothing until its value is raised to 8192 below.
  memory.unless_equal = true;
  // `apply_edit` leaves `stored` alone and returns the edited object in `body`. If it refused
  // instead, `std::get` would throw and fail the test.
  auto same = std::get<cv::AppliedEdit>(cv::apply_edit(stored, memory));
  EXPECT_TRUE(same.unchanged) << "an unchanged value sends nothing";
  memory.writes[0].second = 8192;
  auto changed = std::get<cv::AppliedEdit>(cv::apply_edit(stored, memory));
  EXPECT_FALSE(changed.unchanged);
  EXPECT_EQ(changed.body.at("memory_mib"), 8192);
  EXPECT_EQ(changed.body.at("unknown"), stored.at("unknown"));

  auto pushed = std::get<cv::AppliedEdit>(cv::apply_edit(stored, ConfigEdit::push("nics", Json::object())));
  // The list already holds one item at position 0, so the pushed one lands at 1.
  EXPECT_EQ(pushed.pushed_at, 1u);
  // A configuration that isn't an object can't take members, so the edit comes back as a refusal.
  auto refused = cv::apply_edit(Json::array(), ConfigEdit::push("nics", Json::object()));
  EXPECT_TRUE(std::holds_alternative<cv::EditRefusal>(refused));
}

TEST(ConfigEdits, StaleAndOverlappingEditsAreRecognised) {
  // Removing item 0 moves the later items down by one, so a waiting edit that names a position in
  // the same list may now point at another item. A push names no position and stays valid, as does
  // an edit of another list or member.
  const ConfigEdit remove_disk = ConfigEdit::remove({"disks"}, 0);
  const struct {
    const char* name;
    ConfigEdit edit;
    bool stale;
  } cases[] = {
      {"item member of the list", ConfigEdit::write({"disks", std::size_t{1}, "readonly"}, true), true},
      {"another removal in the list", ConfigEdit::remove({"disks"}, 1), true},
      {"the other list", ConfigEdit::write({"cdroms", std::size_t{0}, "label"}, "x"), false},
      {"a push appends", ConfigEdit::push("disks", Json::object()), false},
      {"a member beside the list", ConfigEdit::write({"memory_mib"}, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::stale_after_removal(remove_disk, c.edit), c.stale) << c.name;

  // Edits overlap when one path is the start of the other: "accel" holds "accel.list", and a push
  // to "nics" touches the list that "nics[0].mac" lies in. Two members under the same parent, such
  // as the USB ones, are independent.
  EXPECT_TRUE(cv::edits_overlap(ConfigEdit::write({"accel"}, 1), ConfigEdit::write({"accel", "list"}, 1)));
  EXPECT_TRUE(cv::edits_overlap(ConfigEdit::push("nics", 1), ConfigEdit::write({"nics", std::size_t{0}, "mac"}, 1)));
  EXPECT_FALSE(cv::edits_overlap(ConfigEdit::write({"usb", "tablet"}, 1), ConfigEdit::write({"usb", "keyboard"}, 1)));
}

// A queue whose requests finish only when the test says so.
struct ManualQueue {
  std::shared_ptr<cv::RequestQueue> queue = std::make_shared<cv::RequestQueue>();
  std::vector<std::string> started;
  // Holds the completion callback of each request that has started and not yet finished, oldest
  // first.
  std::vector<cv::RequestQueue::Done> pending;

  // `push_edit` may start the operation at once, leave it waiting or merge it into one that waits.
  // Tests see which by comparing `started` with the queue's waiting count.
  void save(const void* owner, ConfigEdit edit, std::string name, bool rebuild = false) {
    auto op = std::make_shared<cv::RequestQueue::Op>();
    op->owner = owner;
    op->edit = std::move(edit);
    op->rebuild = rebuild;
    // The text is built from the operation as it is when it starts, so a value or rebuild flag
    // merged in while it waited shows up. The lambda keeps `this`, so the ManualQueue must stay
    // alive and in place while operations are queued. It reads the first write, so it suits write
    // edits only.
    op->run = [this, name](cv::RequestQueue::Op& o, cv::RequestQueue::Done done) {
      started.push_back(name + "=" + o.edit->writes.at(0).second.dump() + (o.rebuild ? " rebuild" : ""));
      pending.push_back(std::move(done));
    };
    queue->push_edit(op);
  }
  // Needs a pending request, since `front` on an empty vector is undefined.
  void finish() {
    // The callback is copied and erased before it is called, because finishing one request can
    // start the next, which appends to `pending` during the call.
    auto done = pending.front();
    pending.erase(pending.begin());
    done();
  }
};

TEST(RequestQueue, OneRequestAtATimeWithWaitingWritesMerged) {
  ManualQueue q;
  // The owner is recognised by its address; the value 0 has no meaning.
  const int owner = 0;
  q.save(&owner, ConfigEdit::write({"memory_mib"}, 1024), "memory");
  q.save(&owner, ConfigEdit::write({"memory_mib"}, 2048), "memory");
  q.save(&owner, ConfigEdit::write({"usb", "tablet"}, true), "tablet");
  // This write joins the waiting 2048 one and takes over its place ahead of the tablet. It
  // replaces the value with 4096 and passes on its rebuild flag, so two operations wait instead of
  // three.
  q.save(&owner, ConfigEdit::write({"memory_mib"}, 4096), "memory", true);
  EXPECT_EQ(q.started, (std::vector<std::string>{"memory=1024"})) << "the running save is never changed";
  EXPECT_EQ(q.queue->waiting_count(), 2u);
  // The first call ends the 1024 save and starts the merged one, the second starts the tablet
  // save, and the third leaves the queue empty.
  q.finish();
  q.finish();
  q.finish();
  EXPECT_EQ(q.started, (std::vector<std::string>{"memory=1024", "memory=4096 rebuild", "tablet=true"}));
  EXPECT_TRUE(q.queue->idle());
}

TEST(RequestQueue, WritesDoNotMergeAcrossAnEditOfTheSameMembers) {
  ManualQueue q;
  const int owner = 0;
  // Occupies the queue, so that the edits after it wait and can be counted.
  q.save(&owner, ConfigEdit::write({"memory_mib"}, 1), "running");
  q.save(&owner, ConfigEdit::write({"accel", "list"}, Json::array({"kvm"})), "list");
  q.save(&owner, ConfigEdit::write({"accel"}, Json::object()), "accel");
  // Merging this into the earlier waiting list would put it ahead of the write to the whole
  // "accel" object, which would then wipe out the newer list. So three edits wait.
  q.save(&owner, ConfigEdit::write({"accel", "list"}, Json::array({"tcg"})), "list");
  EXPECT_EQ(q.queue->waiting_count(), 3u) << "the later list must stay after the whole object";

  // Equal in value to `owner` but at another address, so its edit counts as another view's and
  // isn't merged.
  const int other = 0;
  q.save(&other, ConfigEdit::write({"accel", "list"}, Json::array()), "list");
  EXPECT_EQ(q.queue->waiting_count(), 4u) << "another view's change is its own";
}

TEST(RequestQueue, ARemovalDropsWaitingChangesOnItsListOnly) {
  ManualQueue q;
  const int owner = 0;
  q.save(&owner, ConfigEdit::write({"memory_mib"}, 1), "running");
  // After nics[0] is removed, position 1 would no longer mean the same card, so this edit must go.
  // The disk edit names another list and must stay.
  q.save(&owner, ConfigEdit::write({"nics", std::size_t{1}, "mac"}, ""), "mac");
  q.save(&owner, ConfigEdit::write({"disks", std::size_t{0}, "file"}, ""), "disk");
  // The removal is passed in for comparison and isn't queued itself. The running memory save isn't
  // waiting, so the one edit left is the disk's.
  q.queue->drop_stale(&owner, ConfigEdit::remove({"nics"}, 0));
  ASSERT_EQ(q.queue->waiting_edits(&owner).size(), 1u);
  EXPECT_EQ(cv::path_text(q.queue->waiting_edits(&owner).front()->writes.at(0).first), "disks[0].file");
}

TEST(EntryRules, BootOrderHostPortAndWholeNumbers) {
  const struct {
    const char* text;
    // No value means the text is refused, which differs from a JSON null: that is the accepted
    // result of an empty entry. Numbers are brought into 0 to 99, so "150" gives 99 and "-3" gives
    // 0.
    std::optional<Json> boot;
    // An empty entry gives 0, but a typed "0" is refused. Typed ports must lie in 1 to 65535 and
    // are refused outside it, not moved to the nearest limit.
    std::optional<std::int64_t> port;
  } cases[] = {
      {"", Json(nullptr), 0},
      {"7", Json(7), 7},
      {"150", Json(99), 150},
      {"-3", Json(0), std::nullopt},
      {"+5", Json(5), 5},
      {"0", Json(0), std::nullopt},
      {"65535", Json(99), 65535},
      {"65536", Json(99), std::nullopt},
      {"22a", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"9223372036854775807", Json(99), std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", Json(0), std::nullopt},
  };
  // The last three texts test the edge of 64 bits: 9223372036854775807 still parses and becomes
  // boot position 99, while one more doesn't parse and is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cv::boot_index_value(c.text), c.boot);
    EXPECT_EQ(cv::host_port_value(c.text), c.port);
  }
  // The smallest value has no positive counterpart in 64 bits, so parsing the digits as a positive
  // number and negating it would overflow.
  EXPECT_EQ(cv::parse_whole_number("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

TEST(EntryRules, CommaListsAndTextAreaLines) {
  using List = std::vector<std::string>;
  // Items are trimmed and empty ones dropped, so stray commas do no harm. Leading plus and minus
  // signs belong to the item and stay.
  EXPECT_EQ(cv::parse_comma_list("kvm, tcg"), (List{"kvm", "tcg"}));
  EXPECT_EQ(cv::parse_comma_list(" , ,kvm , "), (List{"kvm"}));
  EXPECT_EQ(cv::parse_comma_list("+avx2,, -hypervisor  "), (List{"+avx2", "-hypervisor"}));
  EXPECT_EQ(cv::parse_comma_list(""), List{});
  // U+00A0 and U+3000 are white space too; a byte-wise trim would keep them.
  EXPECT_EQ(cv::parse_comma_list("\u00a0kvm\u3000"), (List{"kvm"}));

  // Lines are trimmed and blank ones dropped, which also removes the carriage return of a Windows
  // line end. Commas inside a line don't split it.
  EXPECT_EQ(cv::clean_string_list("\n   usb-mouse\n\n"), (List{"usb-mouse"}));
  EXPECT_EQ(cv::clean_string_list("type=1,manufacturer=Acme\r\ntype=2,product=Board"),
            (List{"type=1,manufacturer=Acme", "type=2,product=Board"}));
  EXPECT_EQ(cv::clean_string_list("  \n\t\n"), List{});
  EXPECT_EQ(cv::join_lines({"a", "b"}), "a\nb");
}

TEST(EntryRules, MacAddressForm) {
  // An empty text is accepted. Otherwise the form is six pairs of hex digits in either case,
  // joined by colons; dashes, a trailing colon or uneven groups are refused even when the length
  // fits.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"52:54:00:AB:cd:0f", true},
      {"52-54-00-12-34-56", false},
      {"52:54:00:12:34:5", false},
      {"52:54:00:12:34:5g", false},
      {"5:254:00:12:34:56", false},
      {"52:54:00:12:34:56:", false},
      {"52:54:00:12:34:\u00e9", false},  // 17 characters, 18 bytes
      {"52:54:00:12:3\u00e9", false},     // 17 bytes, not digits
  };
  for (const auto& c : cases) EXPECT_EQ(cv::is_mac_address(c.text), c.valid) << c.text;
  // The first three bytes are fixed and the rest come from the low 24 bits, lowest byte first:
  // 0x12f30a7c gives 7c, 0a, f3. The top byte is unused, and each byte is padded to two digits.
  EXPECT_EQ(cv::random_mac_text(0x12f30a7cu), "52:54:00:7c:0a:f3");
  EXPECT_EQ(cv::random_mac_text(0xff000001u), "52:54:00:01:00:00");
  EXPECT_TRUE(cv::is_mac_address(cv::random_mac_text(0xdeadbeefu)));
}

TEST(NumberTexts, MemorySubtitleVcpusAndFileNames) {
  const struct {
    // Both amounts are in MiB. A host amount of 0 means it isn't known, and the general text is
    // shown.
    std::int64_t host, guest;
    const char* text;
  } memory[] = {
      {0, 4096, "How much memory the guest gets."},
      {16384, 4096, "4 GiB \u00b7 25 % of this computer (16 GiB)."},
      {16384, 14000,
       "13.7 GiB \u00b7 85 % of this computer (16 GiB). That leaves little for Linux and other virtual machines."},
      {1000, 800, "800 MiB \u00b7 80 % of this computer (1000 MiB)."},
      {1000, 801, "801 MiB \u00b7 80 % of this computer (1000 MiB). That leaves little for Linux and other virtual "
                  "machines."},
      {16000, 0, "0 MiB \u00b7 0 % of this computer (15.6 GiB)."},
  };
  // The warning starts above 80 % and is judged before rounding: 800 of 1000 has none, while 801
  // has it although both print as 80 %. Amounts of 1024 MiB or more are shown in GiB with at most
  // one decimal, so 14000 MiB reads 13.7 GiB.
  for (const auto& m : memory) EXPECT_EQ(cv::memory_subtitle(m.host, m.guest), m.text);
  EXPECT_EQ(cv::percent_of(4096, 16000), 26);

  // A count of 0 is taken as 1, so an unset topology still gives one vCPU.
  EXPECT_EQ(cv::vcpu_text(cv::vcpu_count(0, 0, 0)), "1 vCPU");
  EXPECT_EQ(cv::vcpu_text(cv::vcpu_count(2, 2, 2)), "8 vCPUs");
  EXPECT_EQ(cv::vcpu_count(1, 300, 1), 300);
  // The product stops at the largest 64-bit value, since signed overflow is undefined in C++.
  EXPECT_EQ(cv::vcpu_count(std::numeric_limits<std::int64_t>::max(), 2, 2), std::numeric_limits<std::int64_t>::max());

  // Both kinds of separator are accepted on any host, and a path that ends in one gives an empty
  // name.
  EXPECT_EQ(cv::file_name_of("/vm/data/disk.qcow2"), "disk.qcow2");
  EXPECT_EQ(cv::file_name_of("C:\\vms\\disk.vhdx"), "disk.vhdx");
  EXPECT_EQ(cv::file_name_of("plain.iso"), "plain.iso");
  EXPECT_EQ(cv::file_name_of("/vm/"), "");
}

}  // namespace
