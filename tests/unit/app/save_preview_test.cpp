// Saving a preview image through the shell's save dialog.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes.h"

namespace brimal::app::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, named from the process id and the test name so separate runs
// do not share files; it is emptied before the test and removed after it.
class SavePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimal-save-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Fixing the umask to 022 makes the 0644 check depend only on the mode the app requests;
    // TearDown restores the previous mask.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  // Reads the whole file in binary mode, so bytes such as \r and \x89 come back unchanged.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(SavePreview, WritesTheDecodedBytesWithMode0644) {
  TestApp t;
  t.start();
  const fs::path target = dir_ / "shot";  // no extension is added
  // The path has no extension, and the file is expected at exactly this path.
  t.shell->dialogAnswer = target.string();
  EXPECT_FALSE(t.app->SaveCameraPreview("data:image/png;base64,iVBORw0K", "工位 1.png"));
  // The file holds the base64 payload decoded, not the data URL text.
  EXPECT_EQ(read(target), "\x89PNG\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto dialogs = t.shell->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "保存 Brimal 工位截图");
  EXPECT_EQ(dialogs[0].defaultFilename, "工位 1.png");
  EXPECT_EQ(dialogs[0].defaultDirectory, "");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].displayName, "PNG 图片");
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.png");
  EXPECT_FALSE(dialogs[0].showHiddenFiles || dialogs[0].canCreateDirectories || dialogs[0].treatPackagesAsDirectories);

  // An existing file is replaced.
  EXPECT_FALSE(t.app->SaveCameraPreview("data:,aGk=", "x.png"));
  EXPECT_EQ(read(target), "hi");
}

TEST_F(SavePreview, CancelBadDataDialogAndWriteFailures) {
  // The length is given explicitly so the string keeps its embedded NUL.
  const std::string nul("a\0.png", 6);
  struct Case {
    std::string name, dataURL;
    Result<std::string> answer;
    std::string err;
    bool dialogShown;
    std::string fileName = "x.png";
  } cases[] = {
      {"cancelled", "data:,aGk=", std::string(), "", true},
      // A NUL would cut the name short on its way to the dialog and the file system.
      {"NUL in the name", "data:,aGk=", (dir_ / "a").string(), "截图文件名无效", false, nul},
      {"NUL in the name, bad data first", "aGk=", (dir_ / "a").string(), "截图数据格式无效", false, nul},
      {"NUL in the chosen path", "data:,aGk=", (dir_ / "b").string() + std::string("\0.png", 5),
       "保存截图失败: open " + (dir_ / "b").string() + std::string("\0.png", 5) + ": the path holds a NUL byte",
       true},
      {"no comma", "aGk=", std::string("unused"), "截图数据格式无效", false},
      {"bad base64", "data:,a", std::string("unused"), "截图数据解码失败: illegal base64 data at input byte 1", false},
      {"dialog error", "data:,aGk=", Error("dialog broke"), "dialog broke", true},
      {"write failure", "data:,aGk=", (dir_ / "missing" / "x.png").string(),
       "保存截图失败: open " + (dir_ / "missing" / "x.png").string() + ": No such file or directory", true},
  };
  // When both the data and the name are bad, the data error is reported. Neither check opens the
  // dialog, while errors from the dialog and from opening the chosen path come after it is shown.
  for (const auto& c : cases) {
    TestApp t;
    t.start();
    t.shell->dialogAnswer = c.answer;
    Error err = t.app->SaveCameraPreview(c.dataURL, c.fileName);
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(t.shell->dialogs().size(), c.dialogShown ? 1u : 0u) << c.name;
  }
  // No case may leave a file behind in the directory.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace brimal::app::testing
