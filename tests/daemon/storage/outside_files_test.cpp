// Files from outside where the engine reads one: a FIFO (or a link swapped between a
// disc and a FIFO) is refused after a non-blocking open and never holds a thread of
// the engine's, and what isn't a regular file is refused before anything is read.

#include "daemon/storage/storage_fixture.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/outside_file.hpp"

namespace cvtest {
namespace {

using nlohmann::json;

TEST(OutsideFile, OnlyARegularFileOpensAndNothingWaits) {
  const fs::path dir = make_test_root("outside");
  std::ofstream(dir / "plain") << "text";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
  fs::create_directories(dir / "folder");
  using cvd::LastLink;
  struct Case {
    const char* what;
    fs::path path;
    LastLink last;
    bool opens;
  } cases[] = {
      {"a regular file", dir / "plain", LastLink::Refuse, true},
      {"a FIFO", dir / "pipe", LastLink::Follow, false},
      {"a link to a FIFO", dir / "link-to-pipe", LastLink::Follow, false},
      {"a link the user made", dir / "link", LastLink::Follow, true},
      {"a link in the engine's own folder", dir / "link", LastLink::Refuse, false},
      {"a folder", dir / "folder", LastLink::Follow, false},
      {"a character device", "/dev/null", LastLink::Follow, false},
      {"nothing", dir / "missing", LastLink::Follow, false},
  };
  for (const auto& c : cases) {
    auto opened = cvd::OutsideFile::open(c.path.string(), c.last);
    EXPECT_EQ(opened.ok(), c.opens) << c.what << (opened.ok() ? "" : ": " + opened.error());
  }
  auto plain = cvd::OutsideFile::open((dir / "plain").string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().read_all(4).value(), "text");
  EXPECT_FALSE(plain.value().read_all(3).ok());
  // Its held name opens the very file, whatever its path names now.
  const std::string held = plain.value().held_name();
  fs::remove(dir / "plain");
  ASSERT_EQ(::mkfifo((dir / "plain").c_str(), 0600), 0);
  EXPECT_EQ(read_text_file(held), "text");
  fs::remove_all(dir);
}

class OutsideFiles : public StorageTest {};

// A FIFO among the user's firmware descriptors, which every preview reads, and the
// disc of the previews a link swapped between an ISO and a FIFO while four clients
// ask at once: each preview is answered, and the pool answers a log tail after them.
TEST_F(OutsideFiles, AFifoWhereTheEngineReadsAFileHoldsNoThread) {
  const fs::path firmware = root.config_home() / "qemu" / "firmware";
  fs::create_directories(firmware);
  ASSERT_EQ(::mkfifo((firmware / "60-waiting.json").c_str(), 0600), 0);
  const fs::path images = root.home() / "images";
  fs::create_directories(images);
  std::ofstream(images / "install.iso") << std::string(1 << 20, '\0');
  ASSERT_EQ(::mkfifo((images / "pipe.iso").c_str(), 0600), 0);
  fs::create_symlink(images / "install.iso", images / "disc.iso");
  write_machine(root, "small", tiny_machine("Small", "00000000-0000-4000-8000-00000000f001"));
  start_engine();

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (bool to_pipe = true; !done; to_pipe = !to_pipe) {
      std::error_code ec;
      fs::remove(images / "next.iso", ec);
      fs::create_symlink(images / (to_pipe ? "pipe.iso" : "install.iso"), images / "next.iso", ec);
      fs::rename(images / "next.iso", images / "disc.iso", ec);
    }
  });
  const json request = {{"template", "installer-iso"}, {"name", "Swapped"},
                        {"values", {{"iso", (images / "disc.iso").string()}, {"uefi", false}, {"disk_bus", "sata"}}},
                        {"memory_mib", 256}, {"vcpus", 1}, {"disk_gib", 4}};
  std::atomic<int> answered{0}, unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      HttpConnection conn(engine->port(), engine->token());
      conn.set_deadline(120s);
      for (int i = 0; i < 10; ++i) {
        const auto r = conn.send("POST", "api/vms/preview", request.dump());
        if (r.status != 200 && r.status != 400) {
          ++unanswered;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  swapper.join();
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(unanswered, 0);
  HttpConnection conn(engine->port(), engine->token());
  conn.set_deadline(120s);
  EXPECT_EQ(conn.send("GET", "api/vms/small/log").status, 200u);
}

}  // namespace
}  // namespace cvtest
