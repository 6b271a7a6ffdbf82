// The built probe against a real X server (Xorg with the dummy driver, whose
// outputs take their physical size from the WIDTH_MM and HEIGHT_MM
// properties), set up through xrandr as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "display/display_process.h"
#include "testing/silent_socket.h"
#include "testing/subprocess.h"
#include "testing/time_bounds.h"

namespace ostrel {
namespace {

using harness::runProcess;

const std::string kProgram = OSTREL_DISPLAY_SIZE;
const std::string kDisplay = OSTREL_TEST_X_DISPLAY;
const std::string kList = OSTREL_DISPLAY_LIST;

// xrandr, as a user runs it. A change of the outputs that changes the
// screen's size gives the screen a size in millimetres too, which xrandr
// works out from the screen's present dots per inch unless it is told one;
// truncated at each change, that size shrinks from change to change of the
// server's life until it is 0 and the server refuses the next change
// (BadValue). So every change says its 96 dpi, and none inherits the last.
harness::ProcessResult xrandr(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--output") != args.end())
    args.insert(args.begin(), {"--dpi", "96"});
  return runProcess("/usr/bin/xrandr",
                    {.args = std::move(args),
                     .env = harness::environmentWith({"DISPLAY=" + kDisplay, "WAYLAND_DISPLAY="})});
}

harness::ProcessResult probe(const std::string& id) {
  return runProcess(
      kProgram,
      {.args = {id}, .env = harness::environmentWith({"DISPLAY=" + kDisplay, "WAYLAND_DISPLAY="})});
}

// The RandR identifier of output `name`, in decimal.
std::string outputId(const std::string& name) {
  const std::string out = "\n" + xrandr({"--verbose"}).out;
  const auto output = out.find("\n" + name + " ");
  const std::string label = "Identifier:";
  const auto id = out.find(label, output);
  if (output == std::string::npos || id == std::string::npos) return "0";
  return std::to_string(std::stoul(out.substr(id + label.size()), nullptr, 16));
}

class XServer : public ::testing::Test {
 protected:
  // DUMMY0 on, in `mode`, with the physical size `mm` (WIDTH_MM HEIGHT_MM).
  static void showDummy0(const std::string& mode, int widthMm, int heightMm) {
    ASSERT_EQ(xrandr({"--output", "DUMMY0", "--mode", mode}).status, 0);
    ASSERT_EQ(xrandr({"--output", "DUMMY0", "--set", "WIDTH_MM", std::to_string(widthMm), "--set",
                      "HEIGHT_MM", std::to_string(heightMm)})
                  .status,
              0);
    xrandr({});  // a query that probes, so that the server takes the new size
  }

  static void SetUpTestSuite() {
    // A mode whose 72-dpi estimate is a round size: 1440 x 720 dots, 508 x 254 mm.
    xrandr({"--newmode", "1440x720", "86.00", "1440", "1520", "1664", "1888", "720", "723", "733",
            "748", "-hsync", "+vsync"});
    xrandr({"--addmode", "DUMMY0", "1440x720"});
  }

  void expectDeclined(const std::string& id) {
    const auto r = probe(id);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  const std::string dummy0 = outputId("DUMMY0");
};

TEST_F(XServer, PrintsTheOutputsPhysicalSize) {
  showDummy0("1024x768", 600, 340);
  const auto r = probe(dummy0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "600.000 340.000\n");
  EXPECT_EQ(r.err, "");
}

// Status 0 says that the answer is on standard output: one that cannot be
// written there is a failure, of the probe and of the list alike.
TEST_F(XServer, AnAnswerThatCannotBeWrittenIsAFailure) {
  showDummy0("1024x768", 600, 340);
  for (const auto how : {harness::Stream::brokenPipe, harness::Stream::closed}) {
    for (const auto& [program, args] : {std::pair{kProgram, std::vector<std::string>{dummy0}},
                                        std::pair{kList, std::vector<std::string>{}}}) {
      SCOPED_TRACE(program);
      const auto r = runProcess(
          program, {.args = args,
                    .env = harness::environmentWith({"DISPLAY=" + kDisplay, "WAYLAND_DISPLAY="}),
                    .out = how});
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(XServer, DeclinesTheEstimateAndPrintsWhenOneAxisIsOff) {
  showDummy0("1440x720", 508, 254);
  expectDeclined(dummy0);
  showDummy0("1440x720", 508, 300);
  EXPECT_EQ(probe(dummy0).out, "508.000 300.000\n");
}

TEST_F(XServer, DeclinesAnUnknownSize) {
  showDummy0("1024x768", 0, 0);
  expectDeclined(dummy0);
  showDummy0("1024x768", 500, 0);
  expectDeclined(dummy0);
}

TEST_F(XServer, DeclinesAnAspectRatioInPlaceOfASize) {
  showDummy0("1024x768", 160, 90);
  expectDeclined(dummy0);
  showDummy0("1024x768", 161, 90);
  EXPECT_EQ(probe(dummy0).out, "161.000 90.000\n");
}

TEST_F(XServer, DeclinesAnOutputSwitchedOff) {
  showDummy0("1024x768", 600, 340);
  ASSERT_EQ(xrandr({"--output", "DUMMY0", "--off"}).status, 0);
  expectDeclined(dummy0);
  showDummy0("1024x768", 600, 340);
  EXPECT_EQ(probe(dummy0).status, 0);
}

TEST_F(XServer, DeclinesANonDesktopOutput) {
  showDummy0("1024x768", 600, 340);
  ASSERT_EQ(xrandr({"--output", "DUMMY0", "--set", "non-desktop", "1"}).status, 0);
  expectDeclined(dummy0);
  ASSERT_EQ(xrandr({"--output", "DUMMY0", "--set", "non-desktop", "0"}).status, 0);
  EXPECT_EQ(probe(dummy0).status, 0);
}

TEST_F(XServer, DeclinesADisconnectedOutputAndWhatIsNoOutput) {
  showDummy0("1024x768", 600, 340);
  const std::string dummy1 = outputId("DUMMY1");
  ASSERT_NE(dummy1, "0");
  expectDeclined(dummy1);
  for (const std::string& id :
       {std::string("1"), std::string("4294967295"), std::to_string(std::stoul(dummy0) + 0x1000)})
    expectDeclined(id);
}

// The list names each output on, with its CRTC's rectangle, and no other.
TEST_F(XServer, ListsTheOutputsThatAreOnWithTheirPlaces) {
  showDummy0("1024x768", 600, 340);
  const std::string dummy1 = outputId("DUMMY1");
  xrandr({"--addmode", "DUMMY1", "800x600"});
  ASSERT_EQ(xrandr({"--output", "DUMMY1", "--mode", "800x600", "--right-of", "DUMMY0"}).status, 0);
  xrandr({});  // a query that probes, so that the server takes DUMMY1 as connected
  const auto both = runProcess(kList, {.env = std::vector<std::string>{"DISPLAY=" + kDisplay}});
  xrandr({"--output", "DUMMY1", "--off"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(both.out, R"([{"server":"x11","id":)" + dummy0 +
                          R"(,"name":"DUMMY0","x":0,"y":0,"width":1024,"height":768},)"
                          R"({"server":"x11","id":)" +
                          dummy1 + R"(,"name":"DUMMY1","x":1024,"y":0,"width":800,"height":600}])");
  const auto one = runProcess(kList, {.env = std::vector<std::string>{"DISPLAY=" + kDisplay}});
  EXPECT_EQ(one.out, R"([{"server":"x11","id":)" + dummy0 +
                         R"(,"name":"DUMMY0","x":0,"y":0,"width":1024,"height":768}])");
  ASSERT_EQ(xrandr({"--output", "DUMMY0", "--off"}).status, 0);
  const auto none = runProcess(kList, {.env = std::vector<std::string>{"DISPLAY=" + kDisplay}});
  showDummy0("1024x768", 600, 340);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "[]");
}

// A compositor that never answers costs the X server's answer nothing: the
// list still ends within the limit, with the X server's displays.
TEST_F(XServer, ListAnswersForXWhileTheCompositorIsSilent) {
  showDummy0("1024x768", 600, 340);
  const std::filesystem::path state = OSTREL_X_TEST_STATE;
  std::filesystem::create_directories(state);
  const harness::SilentSocket silent((state / "wayland-silent").string());
  const auto start = std::chrono::steady_clock::now();
  const auto r = runProcess(kList, {.env = std::vector<std::string>{
                                        "DISPLAY=" + kDisplay,
                                        "WAYLAND_DISPLAY=" + (state / "wayland-silent").string()}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"([{"server":"x11","id":)" + dummy0 +
                       R"(,"name":"DUMMY0","x":0,"y":0,"width":1024,"height":768}])");
  EXPECT_LT(took, kDisplayServerLimit + harness::kOutsideRoom);
  EXPECT_GT(took, kDisplayServerLimit / 2);  // it did wait for the compositor
}

}  // namespace
}  // namespace ostrel
