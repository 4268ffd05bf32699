// The shipped executable's command line, run for real without a display: a
// malformed command line ends with status 1 and one dated line on standard
// error; a well-formed one picks its mode, which shows in the single-instance
// identifier it hands its launch to.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "app/launch.h"
#include "shell/single_instance.h"
#include "unit/shell/child_process.h"

namespace brimal::app {
namespace {

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brimal-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lockDir_ = dir_ + "/brimal";
    ASSERT_EQ(::mkdir(lockDir_.c_str(), 0700), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs brimal with `args`, no display, and this test's lock folder.
  test::ChildResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BRIMAL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    test::Child child(argv, env, dir_);
    return child.wait();
  }

  std::string dir_, lockDir_;
};

// The text of a fatal-launch line, or "?" when standard error is not exactly one such line.
std::string fatalText(const std::string& err) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  bool ok = err.size() > shape.size() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  for (std::size_t i = 0; ok && i < shape.size(); ++i) {
    ok = shape[i] == 'd' ? (err[i] >= '0' && err[i] <= '9') : err[i] == shape[i];
  }
  return ok ? err.substr(shape.size(), err.size() - shape.size() - 1) : "?" + err;
}

TEST_F(CommandLine, MalformedLaunchesEndWithStatusOneAndOneLine) {
  std::string twentyOne;
  for (int i = 0; i < 21; ++i) twentyOne += (i ? "," : "") + std::to_string(i) + ":10:10";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--width=abc"}, "预览 width 无效: \"abc\" 不是十进制整数"},
      {{"--stations=1:10:10", "--height=1e3"}, "预览 height 无效: \"1e3\" 不是十进制整数"},
      {{"--station-id=x", "--station-id=3"}, "预览 station_id 无效: \"x\" 不是十进制整数"},
      {{"--station-id= 3", "--station-preview"}, "预览 station_id 无效: \" 3\" 不是十进制整数"},
      {{"--station-preview", "--device-id= ", "--station-id=1", "--width=1", "--height=1"}, "预览参数不完整"},
      {{"--station-preview", "--device-id=A", "--station-id=-1", "--width=1", "--height=1"}, "预览参数不完整"},
      {{"--station-preview", "--device-id=A", "--station-id=1", "--width=0", "--height=1"}, "预览参数不完整"},
      {{"--preview-wall", "--device-id=A1"}, "全工位预览参数不完整"},
      {{"--preview-wall", "--stations=1:10:10", "--device-id=  "}, "全工位预览参数不完整"},
      {{"--preview-wall", "--device-id=A", "--stations=1:10:10,"}, "全工位预览 stations 参数无效"},
      {{"--preview-wall", "--device-id=A", "--stations=1:10"}, "全工位预览 stations 参数无效"},
      {{"--preview-wall", "--device-id=A", "--stations=1:10:10, 2:10:10"}, "全工位预览工位参数无效:  2:10:10"},
      {{"--preview-wall", "--device-id=A", "--stations=-1:10:10"}, "全工位预览工位参数无效: -1:10:10"},
      {{"--preview-wall", "--device-id=A", "--stations=1:0:10"}, "全工位预览工位参数无效: 1:0:10"},
      {{"--preview-wall", "--device-id=A", "--stations=1:x:10,1:2"}, "全工位预览工位参数无效: 1:x:10"},
      {{"--preview-wall", "--device-id=A", "--stations=" + twentyOne}, "全工位预览工位数量无效"},
      // A malformed wall ends the launch even with a well-formed station preview.
      {{"--station-preview", "--device-id=A", "--station-id=1", "--width=1", "--height=1", "--preview-wall"},
       "全工位预览参数不完整"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fatalText(r.err), c.text);
    EXPECT_EQ(r.out, "");
  }
}

// With the mode's identifier held by this test, a well-formed launch hands
// itself over and exits 0 before it needs a display; the identifier it chose
// tells which mode it parsed.
TEST_F(CommandLine, WellFormedLaunchesPickTheirModeAndIdentifier) {
  struct Case {
    std::vector<std::string> args;
    std::string identifier;
  } cases[] = {
      {{}, "com.brimal.desktop.darwin"},
      {{"--unknown", "--stations=1:10:10"}, "com.brimal.desktop.darwin"},
      {{"--station-preview", "--device-id=A1", "--station-id=2", "--width=1080", "--height=2340", "--width=720"},
       "com.brimal.preview.darwin.A1.2"},
      {{"--station-preview", "--device-id= a1 ", "--station-id=+3", "--width=1", "--height=1"},
       "com.brimal.preview.darwin.a1.3"},
      {{"--preview-wall", "--device-id=A1", "--stations=1:1080:2340", "--width=abc"}, "com.brimal.preview-wall.darwin.A1"},
      {{"--preview-wall", "--device-id=B2", "--stations= 1:10:10,2:10:10 ", "--station-preview", "--device-id=B2",
        "--station-id=1", "--width=1", "--height=1"},
       "com.brimal.preview-wall.darwin.B2"},
      {{"--preview-wall", "--device-id=A", "--stations=0:1:1,2:10:10,2:20:20"}, "com.brimal.preview-wall.darwin.A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    std::atomic<int> notified{0};
    auto held = shell::SingleInstance::acquire(c.identifier, [&] {
      ++notified;
      return true;
    }, lockDir_);
    ASSERT_FALSE(held.err) << held.err.text();
    ASSERT_TRUE(held.value);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    held.value.reset();
    EXPECT_EQ(notified.load(), 1);
  }
}

TEST_F(CommandLine, WithoutADisplayTheShellErrorEndsTheLaunch) {
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalText(r.err), "无法打开图形显示（DISPLAY 未设置或无法连接）；没有显示器时请用 xvfb-run 运行");
}

}  // namespace
}  // namespace brimal::app
