// The wizard's rules without widgets: notes, file patterns, defaults, checks,
// request values, Review tiles and the template an image opens.
#include <gtest/gtest.h>

#include "engine/records/json_integer.hpp"
#include "pages/new_vm/wizard_rules.hpp"

namespace cv::new_vm {
namespace {

// Plain functions are called with literal input and their results compared, with no engine, window
// or app running. Most tests walk a table of cases, and many of their checks print the input, so a
// failing row can be told from the others. The order follows the wizard itself: template notes,
// file fields, checks on what was typed, the JSON sent to the engine, Review texts, the finished
// job and the choice of template. image() builds the library entries that the file field and
// template choice tests share.
TEST(TemplateNotes, WrapMarkedSpans) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Markers count only in pairs. In "**bold** and **more" the first two become tags and the third
  // stays as typed.
  const Case cases[] = {
      {"no markers", "no markers"},
      {"a **single", "a **single"},
      {"**bold** and **more", "<b>bold</b> and **more"},
      {"**a** **b**", "<b>a</b> <b>b</b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_marked_spans(c.text, "**", "<b>", "</b>"), c.want) << c.text;
  EXPECT_EQ(wrap_marked_spans("a ` b", "`", "<tt>", "</tt>"), "a ` b");
}

TEST(TemplateNotes, BlocksFromParagraphsAndLists) {
  const auto blocks = note_blocks("Install with:\r\n\n- run `make`\n* see [docs](https://x.org/?a=1&b=\"2\")");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (NoteBlock{"", {"Install with:"}}));
  // "-" and "*" items both get the same bullet, while a plain paragraph has an empty marker.
  EXPECT_EQ(blocks[1].marker, "•");
  EXPECT_EQ(note_markup(blocks[1].lines[0]), "run <tt>make</tt>");
  // "&" and the quotes in the address are escaped, since it ends up inside a quoted attribute.
  EXPECT_EQ(note_markup(blocks[2].lines[0]), "see <a href=\"https://x.org/?a=1&amp;b=&quot;2&quot;\">docs</a>");

  // A line without a marker joins the block above it. "1.5." isn't a marker, so it becomes the
  // third line of item 2.
  const auto numbered = note_blocks("1. First\n2. Second\ncontinued\n1.5. not a marker");
  ASSERT_EQ(numbered.size(), 2u);
  EXPECT_EQ(numbered[0], (NoteBlock{"1.", {"First"}}));
  EXPECT_EQ(numbered[1], (NoteBlock{"2.", {"Second", "continued", "1.5. not a marker"}}));
  // Text made only of white space gives no blocks at all, not one empty block.
  EXPECT_TRUE(note_blocks("  \n \n").empty());
}

TEST(TemplateNotes, MarkupEscapesAndStopsAtAnUnclosedLink) {
  // A link without its closing bracket stays as typed, but "<" and "&" around it are still
  // escaped.
  EXPECT_EQ(note_markup("a < b & [x](y"), "a &lt; b &amp; [x](y");
  EXPECT_EQ(note_markup("[a](b) then [c](d"), "<a href=\"b\">a</a> then [c](d");
}

TEST(FileFields, ExtensionsAndPatterns) {
  using Accept = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Accept accept;
    std::vector<std::string> want;
  };
  // The kinds' extensions are merged, sorted and free of duplicates: "disk" with "cloud" gives
  // seven, "iso" with "disk" gives eight. A single unknown kind empties the whole list, even next
  // to "iso", just as an absent list does.
  const Case cases[] = {
      {"iso and disk", Accept({"iso", "disk"}), {"img", "iso", "qcow2", "raw", "vdi", "vhd", "vhdx", "vmdk"}},
      {"disk and cloud", Accept({"disk", "cloud"}), {"img", "qcow2", "raw", "vdi", "vhd", "vhdx", "vmdk"}},
      {"firmware", Accept({"firmware"}), {"bin", "fd", "rom"}},
      {"drivers ISO", Accept({"drivers"}), {"iso"}},
      {"unknown kind", Accept({"iso", "manual"}), {}},
      {"absent", std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(accept_extensions(c.accept), c.want) << c.name;
  const auto patterns = extension_patterns(accept_extensions(Accept({"iso", "disk"})));
  // Eight extensions, each in lower and upper case, make 16 patterns, with the two spellings side
  // by side.
  EXPECT_EQ(patterns.size(), 16u);
  EXPECT_EQ(patterns[0], "*.img");
  EXPECT_EQ(patterns[1], "*.IMG");
}

TEST(FileFields, DefaultTexts) {
  struct Case {
    OptionalJson value;
    const char* want;
  };
  // Numbers keep their JSON form, so 3.0 stays "3.0", and strings lose their quotes. A boolean, an
  // array or no value gives an empty text.
  const Case cases[] = {
      {Json(4), "4"},        {Json(2.5), "2.5"}, {Json(3.0), "3.0"}, {Json("4"), "4"},
      {Json(true), ""},      {Json::array(), ""}, {OptionalJson(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(field_default_text(c.value), c.want) << (c.value ? c.value->dump() : "none");
}

ImageEntry image(std::string name, std::string kind, std::optional<std::string> arch = std::nullopt) {
  ImageEntry e;
  // Must stay ahead of the next line, which moves name away.
  e.path = "/img/" + name;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.arch = std::move(arch);
  return e;
}

TEST(FileFields, LibraryCandidatesAndSampleImages) {
  const std::vector<ImageEntry> images = {image("zeta.iso", "iso"), image("Beta.img", "firmware"),
                                          image("alpha.qcow2", "cloud", "x86_64"), image("arm.qcow2", "cloud", "aarch64"),
                                          image("Alpha.iso", "iso")};
  std::vector<std::string> names;
  // Without an accept list the firmware file is left out. Sorting ignores case: "Alpha.iso" and
  // "alpha.qcow2" are told apart only by their extensions.
  for (const auto& e : library_candidates(images, std::nullopt)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.iso", "alpha.qcow2", "arm.qcow2", "zeta.iso"}));
  names.clear();
  // An unknown kind is simply passed over here, unlike in accept_extensions(), where it empties
  // the result.
  for (const auto& e : library_candidates(images, std::vector<std::string>{"firmware", "odd"})) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta.img"}));

  const std::vector<std::string> cloud = {"cloud"};
  // An image for the wanted architecture wins. With none for riscv64, or no architecture given,
  // alpha.qcow2 is taken; with no kinds to look for, there is no path.
  EXPECT_EQ(sample_image_path(images, cloud, "aarch64"), "/img/arm.qcow2");
  EXPECT_EQ(sample_image_path(images, cloud, "riscv64"), "/img/alpha.qcow2");
  EXPECT_EQ(sample_image_path(images, cloud, ""), "/img/alpha.qcow2");
  EXPECT_EQ(sample_image_path(images, std::vector<std::string>{}, ""), std::nullopt);
}

TEST(Validation, Names) {
  std::map<std::string, VmSummary> machines;
  VmSummary a;
  a.id = "ubuntu-dev-box";
  a.name = "Something else";
  machines[a.id] = a;
  VmSummary b;
  b.id = "x1";
  b.name = "UBUNTU dev box 2";
  machines[b.id] = b;
  struct Case {
    const char* typed;
    std::optional<std::string> want;
  };
  // A name is taken if it matches an existing id or an existing name. "Ubuntu Dev Box" collides
  // with the id ubuntu-dev-box although that machine is called something else; "ubuntu DEV box 2"
  // collides with a name that differs only in case. The message repeats the typed name, trimmed.
  const Case cases[] = {
      {"   ", "Give the virtual machine a name."},
      {"!!! ...", "Use at least one letter or digit."},
      {"  Ubuntu Dev Box  ", "There's already a virtual machine called Ubuntu Dev Box."},
      {"ubuntu DEV box 2", "There's already a virtual machine called ubuntu DEV box 2."},
      {"Fresh one", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(name_error(c.typed, machines), c.want) << c.typed;
}

TEST(Validation, SshKeyLines) {
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIG";
  struct Case {
    std::string line;
    bool good;
  };
  // Only the shape is checked: a known type in its exact case, then key text of base64 characters.
  // The shortened key above passes, while the same key with "-x" fails. Comments and blank lines
  // are accepted.
  const Case cases[] = {
      {"ssh-ed25519 " + key + " me@laptop", true},
      {"sk-ssh-ed25519@openssh.com " + key, true},
      {"# a comment", true},
      {"   ", true},
      {"ssh-ed25519 AAAAshort", false},
      {"ssh-ed25519", false},
      {"ssh-foo " + key, false},
      {"ssh-ed25519 " + key + "-x", false},
      {"SSH-ED25519 " + key, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ssh_key_line(c.line), c.good) << c.line;
  // The value is trimmed before it is cut into lines; comments and blanks count.
  EXPECT_EQ(bad_ssh_key_lines("\n\nssh-ed25519 " + key + "\nbad\n\n# c\nworse"),
            (std::vector<std::string>{"2", "5"}));
  TemplateField field;
  field.kind = "sshkeys";
  field.label = "SSH keys";
  EXPECT_EQ(field_error(field, "x\nssh-rsa " + key + "\ny"),
            "Line 1, 3 doesn't look like an OpenSSH public key (such as \"ssh-ed25519 AAAA… you@laptop\").");
}

TEST(Validation, NumbersAndRequiredFields) {
  // The whole text has to form the number. "inf" and "NaN" pass here, yet field_request_value()
  // sends them as null.
  for (const char* good : {"1e3", "-2", "+2.5", ".5", "5.", "inf", "NaN", "-Infinity", "2E-3"})
    EXPECT_TRUE(parses_as_number(good)) << good;
  for (const char* bad : {"12abc", "1,5", "", "e5", ".", "1e", "- 1"}) EXPECT_FALSE(parses_as_number(bad)) << bad;

  TemplateField field;
  field.label = "Cores";
  field.kind = "number";
  EXPECT_EQ(field_error(field, " 12abc "), "Cores must be a number.");
  // An optional number may be left blank; blank text isn't reported as a malformed number.
  EXPECT_EQ(field_error(field, "  "), std::nullopt);
  field.required = true;
  EXPECT_EQ(field_error(field, " \t"), "Cores is required.");
  field.kind = "toggle";
  // "false" is a full answer, so a required toggle that is off is no error.
  EXPECT_EQ(field_error(field, "false"), std::nullopt);
}

TEST(CreateRequest, FieldValuesByKind) {
  struct Case {
    const char* kind;
    const char* text;
    Json want;
  };
  // A file loses outer spaces and a surrounding pair of quotes but keeps a quote inside the path.
  // A textarea keeps its outer line breaks with CRLF turned into LF, and a password isn't touched
  // at all. Numbers that are blank or not finite become null.
  const Case cases[] = {
      {"file", "  \"/a b/c.iso\"  ", "/a b/c.iso"},
      {"file", "/a\"b.iso", "/a\"b.iso"},
      {"toggle", "true", true},
      {"toggle", "false", false},
      {"number", "4", 4.0},
      {"number", "1e3", 1000.0},
      {"number", "", nullptr},
      {"number", "inf", nullptr},
      {"number", "nan", nullptr},
      {"textarea", "\r\na\r\nb\r\n", "\na\nb\n"},
      {"password", " p w ", " p w "},
      {"select", " x86_64 ", "x86_64"},
  };
  for (const Case& c : cases) {
    const Json got = field_request_value(c.kind, c.text);
    EXPECT_EQ(got, c.want) << c.kind << " " << c.text;
    if (c.want.is_number()) {
      // The comparison above treats 4 and 4.0 as equal, so the floating-point type needs its own
      // check.
      EXPECT_TRUE(got.is_number_float()) << c.text;
    }
  }
  // The fraction is cut off, NaN becomes 0 and huge values stop at the limit. A plain cast of such
  // values would be undefined behaviour.
  EXPECT_EQ(saturating_integer(2.9), 2);
  EXPECT_EQ(saturating_integer(std::nan("")), 0);
  EXPECT_EQ(saturating_integer(1e300), INT64_MAX);
}

TEST(ReviewTiles, Texts) {
  struct Case {
    const char* kind;
    const char* value;
    std::optional<std::string> want_value;
    std::optional<std::string> want_detail;
  };
  // An empty value gives no tile. Files are split at backslashes too, key counts leave out
  // comments, and the textarea's "3 lines" leaves out the blank one.
  const Case cases[] = {
      {"file", "C:\\isos\\win.iso", "win.iso", "C:\\isos"},
      {"file", "  ", std::nullopt, std::nullopt},
      {"password", "", std::nullopt, std::nullopt},
      {"password", "secret", "Set", std::nullopt},
      {"sshkeys", "ssh-ed25519 AAA\n# comment\n", "1 key", std::nullopt},
      {"sshkeys", "a\nb", "2 keys", std::nullopt},
      {"textarea", "first\n\nsecond\nthird", "first", "3 lines"},
      {"text", " host ", "host", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto tile = field_tile_text(c.kind, c.value);
    EXPECT_EQ(tile.has_value(), c.want_value.has_value()) << c.kind << " " << c.value;
    // EXPECT doesn't end the test, so this keeps a missing tile from being dereferenced.
    if (!tile || !c.want_value) continue;
    EXPECT_EQ(tile->value, *c.want_value);
    EXPECT_EQ(tile->detail, c.want_detail);
  }
}

TEST(ReviewTiles, PreviewReply) {
  const Json reply = {{"program", "qemu-system-x86_64"},
                      {"args", {"-name", "my vm", 7, "say \"hi\""}},
                      {"warnings", {"no KVM here, so it's slow", "Fine."}}};
  // The number 7 is dropped because it isn't a string, and only arguments that need quotes get
  // them.
  EXPECT_EQ(preview_command_line(reply), "qemu-system-x86_64 -name 'my vm' 'say \"hi\"'");
  // Each warning gets a capital and a full stop if it lacks them, then they are joined with a
  // space; "Fine." isn't given a second stop.
  EXPECT_EQ(preview_warnings(reply), "No KVM here, so it's slow. Fine.");
  EXPECT_EQ(preview_warnings(Json{{"warnings", Json::array()}}), "");
  EXPECT_EQ(preview_command_line(Json::object()), "");
  // Without a program the arguments stand alone, with no leading space.
  EXPECT_EQ(preview_command_line(Json{{"args", {"-m", "a b"}}}), "-m 'a b'");
}

TEST(Creation, FinishedJobs) {
  Job job;
  job.state = "done";
  job.vm_id = "from-vm-id";
  job.result = Json{{"id", "from-result"}};
  // The id in the result wins over vm_id. An id that isn't a string is ignored and vm_id is used;
  // with neither there is no id.
  EXPECT_EQ(created_machine_id(job), "from-result");
  job.result = Json{{"id", 3}};
  EXPECT_EQ(created_machine_id(job), "from-vm-id");
  job.vm_id.reset();
  EXPECT_EQ(created_machine_id(job), std::nullopt);

  job.state = "cancelled";
  EXPECT_EQ(creation_failure_body(job), "It was cancelled.");
  job.state = "failed";
  job.message = "qemu-img said no";
  // The engine's message is turned into a sentence; an empty one gets a fixed text instead.
  EXPECT_EQ(creation_failure_body(job), "Qemu-img said no.");
  job.message = "";
  EXPECT_EQ(creation_failure_body(job), "The job stopped without saying why.");
}

TEST(TemplateChoice, InstallsAndImages) {
  // An entry without a label shows its id, and entries without an id or that aren't objects are
  // skipped.
  const Json host = {{"installs", {{{"id", "a"}, {"label", "System QEMU"}}, {{"id", "b"}}, {{"label", "no id"}}, 4}}};
  EXPECT_EQ(install_choices(host), (std::vector<std::pair<std::string, std::string>>{{"a", "System QEMU"}, {"b", "b"}}));
  EXPECT_TRUE(install_choices(Json{{"installs", "x"}}).empty());

  const auto make = [](std::string id, std::vector<std::string> accept) {
    TemplateDef def;
    def.id = std::move(id);
    TemplateField field;
    field.kind = "file";
    field.accept = std::move(accept);
    def.fields = {field};
    return def;
  };
  // Two templates take "iso" and two take "cloud", so the accepted kind alone can't decide: the
  // file's name or a preference between templates has to.
  const std::vector<TemplateDef> templates = {make("linux-cloud", {"cloud"}), make("windows", {"iso"}),
                                              make("installer-iso", {"iso"}), make("disk-image", {"disk", "cloud"})};
  std::vector<ImageEntry> library = {image("debian.qcow2", "cloud"), image("winter.qcow2", "cloud")};
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/iso/Win11_23H2.ISO", "windows"},
      {"/srv/iso/debian.iso", "installer-iso"},
      {"/img/debian.qcow2", "linux-cloud"},
      {"/img/winter.qcow2", "linux-cloud"},  // "win" picks windows only when it takes the kind
      {"/srv/disk.vmdk", "disk-image"},      // not in the library, not an ISO: a disk
  };
  for (const Case& c : cases) {
    const TemplateDef* chosen = template_for_image(templates, library, c.path);
    // The result is null when no template takes the image, so it is asserted before use.
    ASSERT_NE(chosen, nullptr) << c.path;
    EXPECT_EQ(chosen->id, c.want) << c.path;
  }
  // With no other template for ISO files, windows is chosen even though the name has no "win" in
  // it. The list is a temporary, so the result is read within the same statement.
  EXPECT_EQ(template_for_image({make("windows", {"iso"})}, {}, "/x/debian.iso")->id, "windows");
  EXPECT_EQ(template_for_image({make("linux-cloud", {"cloud"})}, {}, "/x/a.iso"), nullptr);
}

}  // namespace
}  // namespace cv::new_vm
