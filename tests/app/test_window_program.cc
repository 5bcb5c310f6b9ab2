// The real program's window under the X server: the picture in the viewer
// is the frame that the headless recorder draws for the same time, scaled,
// and nothing covers it, at two window sizes, with the layout of an earlier
// run restored and then reset from the View menu; the tool windows as the
// program drew them neither overlap nor cover the viewer, and each open one
// has a row of controls, down to 1024 x 576; the edges between them dragged
// with the mouse resize them and are kept; and a machine whose sound
// library finds no device gets one line of ours instead of the library's.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "layout.h"
#include "run.h"
#include "scratch_dir.h"
#include "session_template.h"
#include "shell.h"
#include "sound_file.h"
#include "x_window.h"

#include <sndfile.h>

namespace fs = std::filesystem;

namespace
{

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";
constexpr int picture_w = 640, picture_h = 360;
// The window's background and the viewer's bars.
constexpr int dark[3] = { 18, 18, 20 };

struct image
{
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  const unsigned char *at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

image read_ppm(const fs::path &file)
{
  image im;
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> im.w >> im.h >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || im.w <= 0 || im.h <= 0)
    return image();
  im.rgb.resize(size_t(im.w) * size_t(im.h) * 3);
  in.read(reinterpret_cast<char *>(im.rgb.data()), std::streamsize(im.rgb.size()));
  return in ? im : image();
}

// The reference sampled as a linear filter does, at the centre of the
// window's pixel (x, y) of a picture drawn into a box of bw x bh.
void sample(const image &ref, double x, double y, int bw, int bh, double out[3])
{
  const double u = (x + 0.5) * ref.w / bw - 0.5, v = (y + 0.5) * ref.h / bh - 0.5;
  const int x0 = std::clamp(int(std::floor(u)), 0, ref.w - 1), y0 = std::clamp(int(std::floor(v)), 0, ref.h - 1);
  const int x1 = std::min(x0 + 1, ref.w - 1), y1 = std::min(y0 + 1, ref.h - 1);
  const double fx = std::clamp(u - std::floor(u), 0.0, 1.0), fy = std::clamp(v - std::floor(v), 0.0, 1.0);
  for (int c = 0; c < 3; ++c)
    out[c] = (1 - fy) * ((1 - fx) * ref.at(x0, y0)[c] + fx * ref.at(x1, y0)[c]) +
             fy * ((1 - fx) * ref.at(x0, y1)[c] + fx * ref.at(x1, y1)[c]);
}

// An X server of its own with a 1920 x 1080 screen, whatever screen the
// suite runs under, so that the sizes a window takes from its screen are
// known; DISPLAY names it for this process and every program it starts.
pid_t start_own_server(std::string &error)
{
  int ready[2];
  if (pipe(ready) != 0)
  {
    error = std::strerror(errno);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0)
  {
    close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
           static_cast<char *>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  // The server writes its display's number once it takes connections.
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(ready[0]);
  if (pid < 0 || number.empty())
  {
    error = "Xvfb did not start";
    if (pid > 0)
    {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

class WindowProgram : public ::testing::Test
{
protected:
  static fs::path dir, session;
  static image reference;
  static std::string setup_error;
  static pid_t server;
  static std::string outer_display;

  static void SetUpTestSuite()
  {
    const char *display = std::getenv("DISPLAY");
    outer_display = display ? display : "";
    server = start_own_server(setup_error);
    if (server < 0)
      return;
    dir = scratch_dir_make("pelmora-window-program");
    const run_result made = run_program({ strips_tool, "--output", (dir / "strips").string(), "--keyframes", "6",
                                          "--width", "256", "--iterations", "300", "--quiet" });
    if (made.status != 0)
    {
      setup_error = "pelmora-strips: " + made.err;
      return;
    }
    session = dir / "zoom.toml";
    write_session_template(session, {
                                      { "audio.duration", "10.0" },
                                      { "audio.time", "3.0" },
                                      { "audio.mute", "false" },
                                      { "input.input", toml_text(dir / "strips") },
                                      { "input.channels", "[ 'N', 'NF' ]" },
                                      { "input.layers", "4" },
                                      { "colour.colour", toml_text(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl") },
                                      { "output.width", std::to_string(picture_w) },
                                      { "output.height", std::to_string(picture_h) },
                                      { "output.output", toml_text(dir / "zoom.mp4") },
                                      { "output.audio_kbps", "384.0" },
                                    });
    // Frame 75 at 25 frames a second is the picture at 3 s, where the
    // session's play head stands.
    fs::create_directories(dir / "ref");
    const run_result r = run_program({ PELMORA_BINARY, "-G", "--record", "--frames", "75-75", "--output",
                                       (dir / "ref" / "frame.ppm").string(), session.string() },
                                     { "SDL_AUDIODRIVER=dummy", "DISPLAY" });
    for (const fs::directory_entry &e : fs::directory_iterator(dir / "ref"))
      reference = read_ppm(e.path());
    if (r.status != 0 || reference.w != picture_w || reference.h != picture_h)
      setup_error = "the headless frame: " + r.err;
  }
  static void TearDownTestSuite()
  {
    scratch_dir_remove(dir);
    if (server > 0)
    {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    // The other tests here use the suite's screen again.
    if (outer_display.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", outer_display.c_str(), 1);
  }

  Display *display = nullptr;
  running_program program; // its standard error is collected as it goes
  Window window = 0;
  fs::path config;

  void SetUp() override
  {
    ASSERT_EQ(setup_error, "");
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X display (the tests run under Xvfb)";
    config = dir / ("config-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(config);
    fs::create_directories(config / "pelmora");
  }
  void TearDown() override
  {
    stop();
    if (display)
      XCloseDisplay(display);
  }

  // With verbose, the program says what it draws (read_err).
  void start(const layout_settings &kept, bool verbose = false)
  {
    ASSERT_TRUE(layout_save(config / "pelmora" / "layout.toml", kept));
    std::vector<std::string> argv = { PELMORA_BINARY };
    if (verbose)
      argv.push_back("--verbose");
    argv.push_back(session.string());
    program = spawn_program(argv, { "SDL_AUDIODRIVER=dummy", "XDG_CONFIG_HOME=" + config.string() });
    ASSERT_GT(program.pid, 0);
    for (int i = 0; i < 100 && !window; ++i)
    {
      sleep_ms(100);
      window = x_find_window(display, DefaultRootWindow(display));
    }
    ASSERT_NE(window, 0u) << "the program's window did not appear";
  }
  // Ends the program as a window manager's close does, so that it keeps
  // its layout.
  int stop()
  {
    if (program.pid <= 0)
      return -1;
    kill(program.pid, SIGTERM);
    window = 0;
    return wait_program(program, 60);
  }

  const std::string &read_err() { return read_stderr_now(program); }

  // The tool windows as the program last said it drew them, once the
  // strips are read and a few frames later (up to 20 s).
  struct shown_window
  {
    std::string name;
    layout_box box;
    bool folded = false;
  };
  std::vector<shown_window> shown_windows()
  {
    read_stderr_until_text(program, "input: read the window", 0, 20);
    sleep_ms(1500);
    return last_shown_windows();
  }
  // As the program said it drew them last, so far.
  std::vector<shown_window> last_shown_windows()
  {
    const std::string marker = "debug: window: windows: ";
    const size_t at = read_err().rfind(marker);
    std::vector<shown_window> windows;
    if (at == std::string::npos)
      return windows;
    const std::string &err = program.err;
    std::istringstream line(err.substr(at + marker.size(), err.find('\n', at) - at - marker.size()));
    std::string part;
    while (std::getline(line, part, ','))
    {
      std::istringstream words(part);
      shown_window w;
      std::string state;
      words >> w.name >> w.box.x >> w.box.y >> w.box.w >> w.box.h >> state;
      w.folded = state == "folded";
      windows.push_back(w);
    }
    return windows;
  }
  // The windows once the Timeline window is drawn at y and as tall as h
  // (up to 20 s), else as they were last.
  std::vector<shown_window> shown_windows_once_timeline_at(float y, float h)
  {
    std::vector<shown_window> windows;
    for (int i = 0; i < 200; ++i)
    {
      windows = last_shown_windows();
      if (windows.size() > layout_timeline && windows[layout_timeline].box.y == y &&
          windows[layout_timeline].box.h == h)
        break;
      sleep_ms(100);
    }
    return windows;
  }

  // Every window inside the main window of w x h, none overlapping
  // another or the viewer; the open tool windows, how many.
  static int expect_apart(const std::vector<shown_window> &windows, int w, int h, const std::string &where)
  {
    int open = 0;
    for (size_t i = 0; i < windows.size(); ++i)
    {
      const layout_box &a = windows[i].box;
      EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.w <= w && a.y + a.h <= h)
        << where << " " << windows[i].name << " outside the window";
      if (windows[i].name != "viewer" && !windows[i].folded)
      {
        ++open;
        EXPECT_GE(a.h, 19 + 16 + 23) << where << " " << windows[i].name << " has no full row";
      }
      for (size_t j = i + 1; j < windows.size(); ++j)
      {
        const layout_box &b = windows[j].box;
        EXPECT_FALSE(a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h)
          << where << " " << windows[i].name << " and " << windows[j].name;
      }
    }
    return open;
  }

  image grab()
  {
    XWindowAttributes a;
    XGetWindowAttributes(display, window, &a);
    image im;
    XImage *x = XGetImage(display, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!x)
      return im;
    im.w = a.width;
    im.h = a.height;
    im.rgb.resize(size_t(im.w) * size_t(im.h) * 3);
    for (int y = 0; y < im.h; ++y)
      for (int x0 = 0; x0 < im.w; ++x0)
      {
        const unsigned long p = XGetPixel(x, x0, y);
        unsigned char *o = &im.rgb[(size_t(y) * size_t(im.w) + size_t(x0)) * 3];
        o[0] = (p >> 16) & 255;
        o[1] = (p >> 8) & 255;
        o[2] = p & 255;
      }
    XDestroyImage(x);
    return im;
  }

  void click(int x, int y)
  {
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, 0);
    XFlush(display);
    sleep_ms(200);
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    sleep_ms(100);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    sleep_ms(300);
  }

  // The left button held from one point to another, in ten steps a few
  // frames apart.
  void drag(int from_x, int from_y, int to_x, int to_y)
  {
    XTestFakeMotionEvent(display, DefaultScreen(display), from_x, from_y, 0);
    XFlush(display);
    sleep_ms(300);
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    sleep_ms(200);
    for (int k = 1; k <= 10; ++k)
    {
      XTestFakeMotionEvent(display, DefaultScreen(display), from_x + (to_x - from_x) * k / 10,
                           from_y + (to_y - from_y) * k / 10, 0);
      XFlush(display);
      sleep_ms(100);
    }
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    sleep_ms(300);
  }

  // Where the picture must be in a window of w x h with these settings: the
  // layout's viewer, and in it the letterbox of the output's size; top left
  // origin.
  struct place
  {
    layout_box viewer, picture;
  };
  static place picture_box(const layout_settings &s, int w, int h)
  {
    const float unknown[layout_column_count] = {};
    // The menu bar and a title bar are one line of the interface's font
    // (13 units) with a frame's padding of 3 above and below.
    const layout_box v = layout_compute(s, float(w), float(h), 19, 19, unknown).viewer;
    const rect lb = letterbox(picture_w, picture_h, int(v.w), int(v.h));
    return { v, { v.x + float(lb.x), v.y + v.h - float(lb.y + lb.h), float(lb.w), float(lb.h) } };
  }

  // The window shows the picture in the box once it holds the reference,
  // scaled; what differs is counted.
  ::testing::AssertionResult shows_picture(const image &shot, const place &where)
  {
    const layout_box &box = where.picture;
    const int bx = int(box.x), by = int(box.y), bw = int(box.w), bh = int(box.h);
    if (bx < 1 || by < 1 || bx + bw + 1 > shot.w || by + bh + 1 > shot.h)
      return ::testing::AssertionFailure() << "the box lies outside the window";
    double total = 0;
    long far = 0;
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x)
      {
        double want[3];
        sample(reference, x, y, bw, bh, want);
        const unsigned char *got = shot.at(bx + x, by + y);
        double d = 0;
        for (int c = 0; c < 3; ++c)
          d = std::max(d, std::abs(double(got[c]) - want[c]));
        total += d;
        far += d > 24;
      }
    const double mean = total / (double(bw) * bh);
    // Round the box, where the viewer goes on: its dark bars.
    const layout_box &v = where.viewer;
    auto in_viewer = [&](int x, int y) { return x >= v.x && x < v.x + v.w && y >= v.y && y < v.y + v.h; };
    auto is_dark = [&](int x, int y) {
      return std::abs(shot.at(x, y)[0] - dark[0]) + std::abs(shot.at(x, y)[2] - dark[2]) <= 6;
    };
    long not_dark = 0, bars = 0;
    for (int x = bx; x < bx + bw; ++x)
      for (int y : { by - 1, by + bh })
        if (in_viewer(x, y))
        {
          ++bars;
          not_dark += !is_dark(x, y);
        }
    for (int y = by; y < by + bh; ++y)
      for (int x : { bx - 1, bx + bw })
        if (in_viewer(x, y))
        {
          ++bars;
          not_dark += !is_dark(x, y);
        }
    if (mean < 1 && far < long(bw) * bh / 2000 && not_dark == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mean difference " << mean << ", " << far << " of " << bw * bh
                                         << " pixels far off, " << not_dark << " of " << bars
                                         << " pixels round the picture not dark";
  }

  // The first screenshot that shows the picture in its place, or the last
  // one after 15 s.
  image settled(const place &box)
  {
    image last;
    for (int i = 0; i < 60; ++i)
    {
      sleep_ms(250);
      image now = grab();
      if (now.w > 0 && shows_picture(now, box))
        return now;
      last = now;
    }
    return last;
  }
};

fs::path WindowProgram::dir;
fs::path WindowProgram::session;
image WindowProgram::reference;
std::string WindowProgram::setup_error;
pid_t WindowProgram::server = -1;
std::string WindowProgram::outer_display;

} // namespace

TEST_F(WindowProgram, ViewerHoldsTheRecordedFrameUncoveredAt1280x720)
{
  layout_settings kept;
  kept.window_width = 1280;
  kept.window_height = 720;
  start(kept);
  const place box = picture_box(kept, 1280, 720);
  const image shot = settled(box);
  ASSERT_EQ(shot.w, 1280);
  ASSERT_EQ(shot.h, 720);
  EXPECT_TRUE(shows_picture(shot, box));
}

TEST_F(WindowProgram, KeptLayoutAt1920x1080IsRestoredAndResetFromTheMenu)
{
  layout_settings kept;
  kept.window_width = 1920;
  kept.window_height = 1080;
  kept.column_width = 700;
  kept.timeline_height = 420;
  start(kept);
  const place restored = picture_box(kept, 1920, 1080);
  const image shot = settled(restored);
  ASSERT_EQ(shot.w, 1920);
  ASSERT_EQ(shot.h, 1080);
  EXPECT_TRUE(shows_picture(shot, restored));

  // View, then its last entry.
  click(20, 9);
  click(60, 19 + 8 + 3 * 17 + 9 + 8);
  layout_settings defaults;
  defaults.window_width = 1920;
  defaults.window_height = 1080;
  const place reset = picture_box(defaults, 1920, 1080);
  EXPECT_TRUE(shows_picture(settled(reset), reset)) << "not the default layout after Reset layout";
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(layout_load(config / "pelmora" / "layout.toml") == defaults) << read_file(config / "pelmora" / "layout.toml");
}

// The edges between the regions dragged with the mouse: the column takes
// what its edge moved left, the Timeline window what its edge moved up, the
// windows follow without overlapping, and the next run starts from the
// sizes dragged to.
TEST_F(WindowProgram, DraggedEdgesResizeTheWindowsAndAreKept)
{
  layout_settings kept;
  kept.window_width = 1280;
  kept.window_height = 720;
  start(kept, true);
  ASSERT_EQ(shown_windows().size(), size_t(layout_window_count) + 1) << program.err;
  // At 1280 x 720 the column is 461 wide and the Timeline window 245 tall,
  // so the column's edge spans x 813 to 819 (y 19 to 469) and the
  // Timeline's y 469 to 475.
  drag(816, 300, 716, 300);
  drag(400, 472, 400, 422);
  const std::vector<shown_window> windows = shown_windows_once_timeline_at(425, 295);
  ASSERT_EQ(windows.size(), size_t(layout_window_count) + 1) << program.err;
  const layout_box &timeline = windows[layout_timeline].box;
  EXPECT_EQ(timeline.x, 0);
  EXPECT_EQ(timeline.y, 425) << "the Timeline window did not follow its edge";
  EXPECT_EQ(timeline.w, 1280);
  EXPECT_EQ(timeline.h, 295);
  for (int i = 0; i < layout_column_count; ++i)
  {
    EXPECT_EQ(windows[size_t(i)].box.x, 719) << windows[size_t(i)].name << " did not follow the column's edge";
    EXPECT_EQ(windows[size_t(i)].box.w, 561) << windows[size_t(i)].name;
  }
  const layout_box &viewer = windows.back().box;
  EXPECT_EQ(viewer.w, 713);
  EXPECT_EQ(viewer.h, 400);
  expect_apart(windows, 1280, 720, "dragged");
  EXPECT_EQ(stop(), 0);
  const layout_settings now = layout_load(config / "pelmora" / "layout.toml");
  EXPECT_EQ(now.column_width, 561) << read_file(config / "pelmora" / "layout.toml");
  EXPECT_EQ(now.timeline_height, 295) << read_file(config / "pelmora" / "layout.toml");
}

// Without a kept size, or with one the monitor no longer holds, the window
// opens at 80 % of the work area (the whole 1920 x 1080 screen of the
// suite's own server), and keeps its size for the next run.
TEST_F(WindowProgram, OpensAt80PercentOfTheWorkAreaWithoutAKeptSize)
{
  struct
  {
    int kept_w, kept_h;
  } cases[] = { { 0, 0 }, { 4000, 3000 } };
  for (const auto &c : cases)
  {
    layout_settings kept;
    kept.window_width = c.kept_w;
    kept.window_height = c.kept_h;
    start(kept);
    XWindowAttributes a = {};
    for (int i = 0; i < 50 && a.width != 1536; ++i)
    {
      sleep_ms(100);
      XGetWindowAttributes(display, window, &a);
    }
    EXPECT_EQ(a.width, 1536) << c.kept_w;
    EXPECT_EQ(a.height, 864) << c.kept_w;
    EXPECT_EQ(stop(), 0);
    const layout_settings now = layout_load(config / "pelmora" / "layout.toml");
    EXPECT_EQ(now.window_width, 1536);
    EXPECT_EQ(now.window_height, 864);
  }
}

// The program's line stands for the sound library's: SDL's ALSA driver,
// pointed at a configuration without a device, fails, and the dummy driver
// plays instead.
TEST(SoundDevice, NoDeviceIsOneLineOfOurs)
{
  const fs::path dir = scratch_dir_make("pelmora-sound-device");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(write_sound(dir / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000,
                        std::vector<float>(48000 * 2, 0.25f)),
            "");
  write_file(dir / "no-device.conf", "# nothing: no card, no default device\n");
  // Loading stops at the keyframes, after the soundtrack has opened.
  write_file(dir / "tone.toml", "[audio]\ntype = 'soundtrack'\npath = 'tone.wav'\ntime = 0.0\nspeed = 1.0\n"
                                "volume = 1.0\nmute = false\nloop = false\nplaying = false\n");
  const run_result r = run_program({ PELMORA_BINARY, "tone.toml" },
                                   { "SDL_AUDIODRIVER=alsa", "ALSA_CONFIG_PATH=" + (dir / "no-device.conf").string() },
                                   dir.string(), 60);
  EXPECT_EQ(r.err.find("ALSA"), std::string::npos) << r.err;
  const std::string line = "pelmora: warning: no sound device: playing silently\n";
  const size_t at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said twice:\n" << r.err;
  scratch_dir_remove(dir);
}

// The real program's tool windows as it drew them: none overlaps another
// or the viewer, every one lies inside the window, and each open one has at
// least one full row of controls (its title, its padding and a row: 19 +
// 16 + 23 units) at the sizes of small screens too.
TEST_F(WindowProgram, ToolWindowsNeitherOverlapNorCoverTheViewer)
{
  for (const auto &size : { std::make_pair(1024, 576), std::make_pair(1280, 720), std::make_pair(1920, 1080) })
  {
    const std::string where = std::to_string(size.first) + "x" + std::to_string(size.second);
    layout_settings kept;
    kept.window_width = size.first;
    kept.window_height = size.second;
    start(kept, true);
    const std::vector<shown_window> windows = shown_windows();
    ASSERT_EQ(windows.size(), size_t(layout_window_count) + 1) << where << "\n" << program.err;
    const int open = expect_apart(windows, size.first, size.second, where);
    EXPECT_GE(open, 3) << where << ": the Timeline and two of the column at least";
    // Content measured: the Session window is as tall as its three rows,
    // not a share of the column.
    EXPECT_LT(windows[layout_session].box.h, 130) << where;
    EXPECT_GT(windows[layout_session].box.h, 60) << where;
    EXPECT_EQ(stop(), 0);
  }
}
