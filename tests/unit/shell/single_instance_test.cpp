// The single-instance lock: hand-over to the running process, identifiers
// kept apart, a lock left by a dead process, the lock folder's checks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <thread>
#include <filesystem>

#include "base/hashing.h"
#include "shell/single_instance.h"
#include "unit/shell/child_process.h"

namespace brimal::shell {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimal-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& identifier, const char* ext) const {
    return dir_ / (sha256Hex(identifier).substr(0, 32) + ext);
  }
  fs::path dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchIsHandedToTheFirst) {
  std::atomic<int> first{0};
  auto running = SingleInstance::acquire("com.brimal.preview.darwin.A1.3", [&] {
    ++first;
    return true;
  }, dir_);
  ASSERT_FALSE(running.err) << running.err.text();
  ASSERT_TRUE(running.value);
  for (int i = 0; i < 2; ++i) {
    bool called = false;
    auto second = SingleInstance::acquire("com.brimal.preview.darwin.A1.3", [&] {
      called = true;
      return true;
    }, dir_);
    EXPECT_FALSE(second.err);
    EXPECT_FALSE(second.value);
    EXPECT_FALSE(called);
  }
  running.value.reset();  // waits for a notice being handled
  EXPECT_EQ(first.load(), 2);
  // The identifier does not show in the lock folder.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("A1"), std::string::npos);
  }
  // Once the first has gone, the identifier is free again.
  auto next = SingleInstance::acquire("com.brimal.preview.darwin.A1.3", nullptr, dir_);
  EXPECT_TRUE(next.value);
}

TEST_F(SingleInstanceTest, DifferentIdentifiersDoNotCollide) {
  const char* ids[] = {"com.brimal.desktop.darwin", "com.brimal.preview.darwin.A1.3", "com.brimal.preview.darwin.A1.4",
                       "com.brimal.preview-wall.darwin.A1", "com.brimal.preview-wall.darwin.B2"};
  std::vector<std::unique_ptr<SingleInstance>> held;
  for (const char* id : ids) {
    auto r = SingleInstance::acquire(id, nullptr, dir_);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.value) << id;
    held.push_back(std::move(r.value));
  }
}

TEST_F(SingleInstanceTest, LockOfADeadProcessDoesNotBlock) {
  const std::string id = "com.brimal.preview-wall.darwin.DEAD";
  // Another process holds the lock (and never listens): the launch is handed
  // over, i.e. not run.
  std::ofstream(file(id, ".lock")).put('x');
  // The shell takes the lock on its descriptor 9 and becomes the sleeper, so
  // the lock dies with that one process.
  test::Child holder({"/bin/sh", "-c", "exec 9>\"$0\" && /usr/bin/flock 9 && exec /bin/sleep 60", file(id, ".lock").string()},
                     {}, dir_.string());
  ASSERT_GT(holder.pid(), 0);
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    auto probe = SingleInstance::acquire(id, nullptr, dir_, {std::chrono::milliseconds(1), std::chrono::milliseconds(100)});
    held = !probe.value;
    if (!held) {
      probe.value.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(held) << "the holder never took the lock";

  // The holder dies without cleaning up; its lock file and a socket file stay.
  ::kill(holder.pid(), SIGKILL);
  holder.wait();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", file(id, ".sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(file(id, ".lock")));
  ASSERT_TRUE(fs::exists(file(id, ".sock")));

  std::atomic<int> notified{0};
  auto now = SingleInstance::acquire(id, [&] {
    ++notified;
    return true;
  }, dir_);
  ASSERT_FALSE(now.err) << now.err.text();
  ASSERT_TRUE(now.value);
  EXPECT_FALSE(SingleInstance::acquire(id, nullptr, dir_).value);
  now.value.reset();
  EXPECT_EQ(notified.load(), 1);
}

TEST_F(SingleInstanceTest, LaunchRefusedByAHolderThatIsShuttingDownRunsOnceTheLockIsFree) {
  const std::string id = "com.brimal.desktop.linux";
  std::atomic<int> asked{0};
  // The holder is shutting down: it refuses every launch, then lets go.
  auto closing = SingleInstance::acquire(id, [&] {
    ++asked;
    return false;
  }, dir_);
  ASSERT_TRUE(closing.value);
  std::thread release([&] {
    while (asked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closing.value.reset();
  });
  auto next = SingleInstance::acquire(id, [] { return true; }, dir_);
  release.join();
  ASSERT_FALSE(next.err) << next.err.text();
  EXPECT_TRUE(next.value) << "the launch was lost to a holder that was shutting down";
  EXPECT_GE(asked.load(), 1);

  // A holder that neither takes launches nor lets go: an error once the wait is over.
  auto stuck = SingleInstance::acquire(id + ".stuck", [] { return false; }, dir_);
  ASSERT_TRUE(stuck.value);
  auto refused = SingleInstance::acquire(id + ".stuck", nullptr, dir_, {std::chrono::milliseconds(200), std::chrono::milliseconds(100)});
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(refused.err.text(), "另一个 Brimal 进程持有单实例锁，但既没有接受这次启动，也没有退出");
}

TEST_F(SingleInstanceTest, LockFolderMustBePrivate) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);

  auto made = singleInstanceDirectory();
  ASSERT_FALSE(made.err) << made.err.text();
  EXPECT_EQ(made.value, dir_ / "brimal");
  struct stat st{};
  ASSERT_EQ(::stat(made.value.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(made.value.c_str(), 0777);
  EXPECT_TRUE(singleInstanceDirectory().err);
  fs::remove(made.value);
  fs::create_directory_symlink("/tmp", made.value);
  EXPECT_TRUE(singleInstanceDirectory().err);

  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace brimal::shell
