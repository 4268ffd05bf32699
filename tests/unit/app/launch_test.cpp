// The launch modes as data: parsers, window sizes, identifiers, window
// options, the console menu, the fatal-launch line and the preview objects.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/desktop.h"
#include "app/launch.h"
#include "app/preview_app.h"
#include "shell/bridge.h"
#include "unit/app/recording_shell.h"

namespace brimal::app {
namespace {

using Args = std::vector<std::string>;

// Device id and station list are trimmed. Entries are id:width:height and are kept in input order,
// duplicates included, so station 2 appears twice. apiAddress defaults to the console's local
// address.
TEST(PreviewWallParser, ReadsStationsInOrderAndKeepsDuplicates) {
  auto r = previewWallConfigFromArgs({"--preview-wall", "--device-id=  a1 ", "--stations= 2:10:10,2:20:20,0:1:1 "});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.asked);
  EXPECT_EQ(r.config.apiAddress, "http://127.0.0.1:9099");
  EXPECT_EQ(r.config.deviceId, "a1");
  ASSERT_EQ(r.config.stations.size(), 3u);
  EXPECT_EQ(r.config.stations[0].id, 2);
  EXPECT_EQ(r.config.stations[1].width, 20);
  EXPECT_EQ(r.config.stations[2].id, 0);
}

// Without --preview-wall nothing else is parsed, so invalid values raise no error and the config
// stays empty.
TEST(PreviewWallParser, NotAskedForIgnoresEverythingElse) {
  auto r = previewWallConfigFromArgs({"--stations=garbage", "--device-id=", "--width=abc"});
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.asked);
  EXPECT_TRUE(r.config.apiAddress.empty());
}

TEST(PreviewWallParser, StationCountLimits) {
  std::string twenty, twentyOne;
  // Builds "0:10:10,...,19:10:10" (20 entries) and the same list plus "20:10:10" (21 entries);
  // entry 0 gets no leading comma.
  for (int i = 0; i < 21; ++i) {
    std::string entry = std::to_string(i) + ":10:10";
    if (i < 20) twenty += (i ? "," : "") + entry;
    twentyOne += (i ? "," : "") + entry;
  }
  // Twenty stations are accepted; twenty-one are rejected with the count error.
  EXPECT_FALSE(previewWallConfigFromArgs({"--preview-wall", "--device-id=A", "--stations=" + twenty}).err);
  EXPECT_EQ(previewWallConfigFromArgs({"--preview-wall", "--device-id=A", "--stations=" + twentyOne}).err.text(),
            "全工位预览工位数量无效");
}

// Repeated flags: the later value wins (width 720, not 1080), and "+2" reads as 2. The parser
// leaves windowTitle empty; chooseLaunch fills it in (see the end of ChooseLaunch).
TEST(PreviewParser, LaterFlagWinsAndValuesAreKept) {
  auto r = previewConfigFromArgs({"--station-preview", "--device-id=A1", "--station-id=+2", "--width=1080",
                                  "--height=2340", "--width=720"});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.asked);
  EXPECT_EQ(r.config.deviceId, "A1");
  EXPECT_EQ(r.config.stationId, 2);
  EXPECT_EQ(r.config.width, 720);
  EXPECT_EQ(r.config.height, 2340);
  EXPECT_EQ(r.config.windowTitle, "");
}

// Unlike the wall parser, these number flags are checked even without --station-preview. Only
// plain decimal text is accepted: a leading space and hex are refused, and 2^63 overflows a signed
// 64-bit integer. The first bad value is reported even when a later one is valid, and asked stays
// false.
TEST(PreviewParser, NumberErrorsEvenWithoutTheFlag) {
  struct Case {
    Args args;
    std::string text;
  } cases[] = {
      {{"--width=abc"}, "预览 width 无效: \"abc\" 不是十进制整数"},
      {{"--height="}, "预览 height 无效: \"\" 不是十进制整数"},
      {{"--station-id= 3"}, "预览 station_id 无效: \" 3\" 不是十进制整数"},
      {{"--station-id=0x10"}, "预览 station_id 无效: \"0x10\" 不是十进制整数"},
      {{"--width=9223372036854775808"}, "预览 width 无效: \"9223372036854775808\" 超出 64 位整数范围"},
      {{"--station-id=x", "--station-id=3"}, "预览 station_id 无效: \"x\" 不是十进制整数"},
  };
  for (const auto& c : cases) {
    auto r = previewConfigFromArgs(c.args);
    EXPECT_EQ(r.err.text(), c.text) << c.args[0];
    EXPECT_FALSE(r.asked);
  }
  // This is INT64_MIN, which still fits, so it is not an error.
  EXPECT_FALSE(previewConfigFromArgs({"--width=-9223372036854775808"}).err);
}

// Unknown flags or bare words fall back to Console, and the wall wins when both modes are asked
// for. In the last case no error is expected, even though the preview parser on its own rejects
// --width=abc.
TEST(ChooseLaunch, PicksTheMode) {
  struct Case {
    Args args;
    LaunchMode mode;
  } cases[] = {
      {{}, LaunchMode::Console},
      {{"--unknown", "station-preview"}, LaunchMode::Console},
      {{"--stations=1:10:10"}, LaunchMode::Console},
      {{"--station-preview", "--device-id=A", "--station-id=1", "--width=1", "--height=1"}, LaunchMode::StationPreview},
      {{"--station-preview", "--device-id=A", "--station-id=1", "--width=1", "--height=1", "--preview-wall",
        "--stations=1:1:1"},
       LaunchMode::PreviewWall},
      {{"--preview-wall", "--device-id=A1", "--stations=1:1080:2340", "--width=abc"}, LaunchMode::PreviewWall},
  };
  for (const auto& c : cases) {
    auto launch = chooseLaunch(c.args);
    EXPECT_FALSE(launch.err) << launch.err.text();
    EXPECT_EQ(launch.mode, c.mode) << (c.args.empty() ? "" : c.args[0]);
  }
  auto preview = chooseLaunch({"--station-preview", "--device-id=A", "--station-id=7", "--width=1", "--height=1"});
  // The title is built from the station id parsed from --station-id=7.
  EXPECT_EQ(preview.preview.windowTitle, "Brimal 工位预览 - 工位 7");
}

// Each size is scaled into a 640x640 box by one factor, min(640/w, 640/h, 1), so nothing is
// enlarged; 320x200 stays as it is. For 1080x2340 the factor is 640/2340, giving a width of
// 295.38, so 295. For 720x2340 the width is 196.9, so 197; results round to nearest. For 1280x5
// the height is 2.5, so 3. For 3000x1 the height would be 0.21 and is kept at 1; a zero or
// negative size also gives 1x1.
TEST(PreviewWindowSize, FitsIntoTheBoxWithoutEnlarging) {
  struct Case {
    std::int64_t w, h;
    WindowSize want;
  } cases[] = {
      {1080, 2340, {295, 640}}, {1280, 720, {640, 360}}, {320, 200, {320, 200}}, {1280, 5, {640, 3}},
      {3000, 1, {640, 1}},      {720, 2340, {197, 640}}, {0, -5, {1, 1}},        {640, 640, {640, 640}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(previewWindowSize(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

// Each identifier is a fixed prefix and platform part, followed by the device id and then the
// station id, joined by dots.
TEST(Identifiers, CarryTheMachineAndStation) {
  PreviewConfig preview{"", "A1B2C3", 3, 1, 1, ""};
  PreviewWallConfig wall{"", "A1B2C3", {}};
  EXPECT_EQ(consoleInstanceId(), "com.brimal.desktop.darwin");
  EXPECT_EQ(previewInstanceId(preview), "com.brimal.preview.darwin.A1B2C3.3");
  EXPECT_EQ(previewWallInstanceId(wall), "com.brimal.preview-wall.darwin.A1B2C3");
}

// Compares each mode's options field by field. The preview size 295x640 is previewWindowSize(1080,
// 2340) from the table above.
TEST(WindowOptions, OfTheThreeModes) {
  struct Case {
    const char* name;
    shell::WindowOptions got;
    std::string title;
    int w, h, minW, minH;
    bool resizable, frameless, fullscreen, hideOnClose;
    shell::Colour background;
  } cases[] = {
      {"console", consoleWindowOptions(), "Brimal", 1240, 780, 920, 620, true, false, false, true, {244, 246, 248, 1}},
      {"preview", previewWindowOptions({"", "A1", 2, 1080, 2340, "Brimal 工位预览 - 工位 2"}),
       "Brimal 工位预览 - 工位 2", 295, 640, 0, 0, false, true, false, false, {0, 0, 0, 1}},
      {"wall", previewWallWindowOptions(), "Brimal 全工位实时预览", 1280, 800, 0, 0, true, true, true, false,
       {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.title, c.title);
    EXPECT_EQ(c.got.width, c.w);
    EXPECT_EQ(c.got.height, c.h);
    EXPECT_EQ(c.got.minWidth, c.minW);
    EXPECT_EQ(c.got.minHeight, c.minH);
    EXPECT_EQ(c.got.resizable, c.resizable);
    EXPECT_EQ(c.got.frameless, c.frameless);
    EXPECT_EQ(c.got.fullscreen, c.fullscreen);
    EXPECT_EQ(c.got.hideOnClose, c.hideOnClose);
    EXPECT_EQ(c.got.background, c.background);
  }
}

TEST(ConsoleLaunch, MenuIdentifierAndStorage) {
  auto console = buildConsole();
  const auto& o = console->options;
  EXPECT_EQ(o.singleInstanceId, "com.brimal.desktop.darwin");
  // keepPageStorage is expected on for the console window.
  EXPECT_TRUE(o.keepPageStorage);
  EXPECT_FALSE(o.streamRelay);  // only the preview windows relay streams
  EXPECT_EQ(o.window.title, "Brimal");
  ASSERT_EQ(o.menus.size(), 1u);
  const auto& menu = o.menus[0];
  EXPECT_EQ(menu.title, "Brimal");
  ASSERT_EQ(menu.items.size(), 3u);
  EXPECT_EQ(menu.items[0].label, "显示 Brimal");
  EXPECT_TRUE(menu.items[1].separator());
  EXPECT_EQ(menu.items[2].label, "退出 Brimal");

  // Before start-up the menu and a second launch do nothing; afterwards they
  // show the window and quit through the console's shell context.
  auto shell = std::make_shared<test::RecordingShell>();
  // The menu, the second launch and the quit item hold no shell until onStartup has run, so these
  // calls record nothing.
  menu.items[0].onClick();
  menu.items[2].onClick();
  o.onSecondLaunch();
  EXPECT_TRUE(shell->ops().empty());
  // onStartup hands over the shell that the menu and second-launch closures use from now on.
  o.onStartup({Context::background(), shell});
  menu.items[0].onClick();
  o.onSecondLaunch();
  menu.items[2].onClick();
  // A second launch shows the window, the same as the first menu item.
  EXPECT_EQ(shell->ops(), (std::vector<std::string>{"show", "show", "quit"}));
}

TEST(FatalLaunchLine, DateTimeAndText) {
  // std::tm counts years from 1900 and months from 0; the line prints them zero-padded as
  // year/month/day hour:minute:second, followed by the text and a newline.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(fatalLaunchLine(t, "预览参数不完整"), "2024/01/05 07:03:09 预览参数不完整\n");
}

TEST(PreviewApps, BoundConfigsAndWindowOperations) {
  auto preview = std::make_shared<PreviewApp>(PreviewConfig{"http://127.0.0.1:9099", "a<1", 3, 1080, 2340, "T 3"});
  auto wall = std::make_shared<PreviewWallApp>(PreviewWallConfig{"http://127.0.0.1:9099", "A1", {{1, 10, 20}, {1, 30, 40}}});
  shell::Bridge bridge;
  bindPreviewApp(bridge, preview);
  bindPreviewWallApp(bridge, wall);
  // objects() maps each bound object name to its method names; each preview object exposes only
  // its config getter.
  EXPECT_EQ(bridge.objects(), (std::map<std::string, std::vector<std::string>>{
                                  {"PreviewApp", {"GetPreviewConfig"}}, {"PreviewWallApp", {"GetPreviewWallConfig"}}}));

  auto reply = bridge.call("PreviewApp", "GetPreviewConfig", "[]");
  EXPECT_EQ(reply.kind, shell::BridgeReply::Kind::Ok);
  EXPECT_EQ(reply.body,
            R"({"apiAddress":"http://127.0.0.1:9099","deviceId":"a\u003c1","stationId":3,"width":1080,"height":2340,"windowTitle":"T 3"})");
  reply = bridge.call("PreviewWallApp", "GetPreviewWallConfig", "[]");
  EXPECT_EQ(reply.body,
            R"({"apiAddress":"http://127.0.0.1:9099","deviceId":"A1","stations":[{"id":1,"width":10,"height":20},{"id":1,"width":30,"height":40}]})");
  // The same argument reader as the console's object.
  for (auto [object, method] : {std::pair{"PreviewApp", "GetPreviewConfig"},
                                std::pair{"PreviewWallApp", "GetPreviewWallConfig"}}) {
    // Both objects reject arguments the same way: a non-empty array gets BadCall with the count,
    // and a non-array gets a JSON-array error.
    auto refused = bridge.call(object, method, "[1]");
    EXPECT_EQ(refused.kind, shell::BridgeReply::Kind::BadCall);
    EXPECT_EQ(refused.body, std::string(method) + " takes 0 arguments, got 1");
    EXPECT_EQ(bridge.call(object, method, "{}").body, std::string("arguments of ") + method + " must be a JSON array");
  }

  auto previewShell = std::make_shared<test::RecordingShell>();
  auto wallShell = std::make_shared<test::RecordingShell>();
  auto previewOptions = previewShellOptions(preview, bridge);
  auto wallOptions = previewWallShellOptions(wall, bridge);
  // The instance id uses the raw device id, '<' included, without the JSON escaping.
  EXPECT_EQ(previewOptions.singleInstanceId, "com.brimal.preview.darwin.a<1.3");
  EXPECT_EQ(wallOptions.singleInstanceId, "com.brimal.preview-wall.darwin.A1");
  // Previews have no shutdown handler and no menu, but both relay streams, unlike the console.
  EXPECT_FALSE(previewOptions.onShutdown);
  EXPECT_TRUE(previewOptions.menus.empty());
  EXPECT_TRUE(previewOptions.streamRelay);
  EXPECT_TRUE(wallOptions.streamRelay);

  // As with the console, a second launch before start-up has no shell to act on.
  previewOptions.onSecondLaunch();  // before start-up: nothing
  wallOptions.onSecondLaunch();
  previewOptions.onStartup({Context::background(), previewShell});
  wallOptions.onStartup({Context::background(), wallShell});
  previewOptions.onSecondLaunch();
  wallOptions.onSecondLaunch();
  // These records cover both start-up and the later second launch; the wall ends in fullscreen
  // again after being brought back.
  EXPECT_EQ(previewShell->ops(), (std::vector<std::string>{"title T 3", "centre", "show", "unminimise"}));
  EXPECT_EQ(wallShell->ops(), (std::vector<std::string>{"fullscreen", "show", "unminimise", "fullscreen"}));
}

// The shell returns (a quit) while a bound call still runs on its own
// thread: the call's method, the bridge and the objects behind them stay
// alive until it is done. Under AddressSanitizer a launch destroyed at the
// end of the run is a use after free here.
TEST(RunKeptAlive, BoundCallRunningAtQuitOutlivesTheRun) {
  // The test watches this object's lifetime through a weak_ptr, standing in for the window's
  // objects.
  struct Owner {
    std::string name = "still here";
  };
  auto launch = std::make_unique<DesktopLaunch>();
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  // After owner.reset() below, the launch holds the only strong reference to the owner.
  launch->owner = owner;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  // The method captures a raw pointer, so reading owner->name is valid only while the launch still
  // keeps the owner alive.
  launch->bridge.bind("App", "SaveCameraPreview", [owner = owner.get(), &started, released](const std::string&) {
    started.set_value();
    released.wait();  // the closing dialog answers after the shell has returned
    return shell::BridgeReply{shell::BridgeReply::Kind::Ok, "\"" + owner->name + "\""};
  });
  // options.bridge points into the launch itself, so the bridge lives exactly as long as the
  // launch object does.
  launch->options.bridge = &launch->bridge;
  owner.reset();
  std::promise<shell::BridgeReply> reply;
  // runKeptAlive takes ownership of the launch. The run function starts an asynchronous call and
  // returns once that call is running, which mimics a quit in the middle of the call.
  Error err = runKeptAlive(std::move(launch), [&](const shell::ShellOptions& options) {
    // The page's call, then a quit while it runs.
    options.bridge->callAsync("App", "SaveCameraPreview", "[]", [&](shell::BridgeReply r) { reply.set_value(r); });
    // Waiting here makes sure the bound method is already running before the run returns.
    started.get_future().wait();
    return Error();
  });
  EXPECT_FALSE(err);
  // The run has returned, but the owner still exists, so the launch was not destroyed with it.
  EXPECT_FALSE(watch.expired()) << "the window's objects were destroyed at the end of the run";
  // Releasing the method lets it finish; its reply reads the owner's name through the raw pointer.
  release.set_value();
  auto r = reply.get_future().get();
  EXPECT_EQ(r.kind, shell::BridgeReply::Kind::Ok);
  EXPECT_EQ(r.body, "\"still here\"");
}

}  // namespace
}  // namespace brimal::app
