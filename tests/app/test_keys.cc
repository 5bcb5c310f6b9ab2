// The program's keys, pressed through the X server's test extension on the
// real program's window, and their effect read back from the screen.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "x_window.h"

namespace
{

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct rgb
{
  int r, g, b;
};

::testing::AssertionResult near(rgb a, rgb b, int tolerance = 3)
{
  if (std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.r << ", " << a.g << ", " << a.b << ") is not near (" << b.r
                                       << ", " << b.g << ", " << b.b << ")";
}

class Keys : public ::testing::Test
{
protected:
  Display *display = nullptr;
  pid_t pid = -1;
  Window window = 0;
  std::string session; // a session file for the program to load, if any
  std::string config;  // the program's config folder, with the window's size

  // The window opens at 1024 x 576, as a layout kept from an earlier run
  // says, with the default column and timeline: the Session window's
  // content starts at (655, 38) and the Audio window's below it.
  void keep_window_size()
  {
    config = std::string(PELMORA_BINARY_DIR) + "/test_keys_config_" + std::to_string(getpid());
    std::system(("rm -rf '" + config + "' && mkdir -p '" + config + "/pelmora'").c_str());
    std::ofstream(config + "/pelmora/layout.toml") << "[window]\nwidth = 1024\nheight = 576\n";
  }

  void SetUp() override
  {
    // A program that ends early takes its window along; that must fail the
    // test, not end it.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "no X display (the tests run under Xvfb)";
    int event, error, major, minor;
    ASSERT_TRUE(XTestQueryExtension(display, &event, &error, &major, &minor));
    keep_window_size();
    pid = fork();
    if (pid == 0)
    {
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      if (session.empty())
        execl(PELMORA_BINARY, PELMORA_BINARY, static_cast<char *>(nullptr));
      else
        execl(PELMORA_BINARY, PELMORA_BINARY, session.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 100 && !window; ++i)
    {
      sleep_ms(100);
      window = x_find_window(display, DefaultRootWindow(display));
    }
    ASSERT_NE(window, 0u) << "the program's window did not appear";
    sleep_ms(1000); // a few frames, so the tool windows are drawn
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
  }

  void TearDown() override
  {
    if (pid > 0)
    {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (display)
      XCloseDisplay(display);
    std::system(("rm -rf '" + config + "'").c_str());
  }

  // Holds a key down for a while (many frames), then lets it go.
  void press(KeySym key, int hold_ms = 100)
  {
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, 0);
    XFlush(display);
    sleep_ms(hold_ms);
    XTestFakeKeyEvent(display, code, False, 0);
    XFlush(display);
    sleep_ms(400);
  }

  rgb pixel(int x, int y)
  {
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
      return { -1, -1, -1 };
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return { int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255) };
  }

  int width()
  {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    return attributes.width;
  }
};

} // namespace

TEST_F(Keys, F9AndF10ActOncePerPress)
{
  // An empty spot of the Session window; behind it the window's dark
  // background (0.07, 0.07, 0.08).
  const int x = 900, y = 60;
  // Window background: hue 0.1, saturation 0.1, value 0.2, opaque at first
  // and at 0.7 over the dark background after F9.
  const rgb opaque = { 51, 49, 46 };
  const rgb translucent = { 41, 40, 38 };
  const rgb dark = { 18, 18, 20 };
  // A busy machine draws the first frames late.
  for (int i = 0; i < 100 && !near(pixel(x, y), opaque); ++i)
    sleep_ms(100);
  ASSERT_TRUE(near(pixel(x, y), opaque));

  // Held for a second and looked at while held: one toggle, no flicker.
  const KeyCode f9 = XKeysymToKeycode(display, XK_F9);
  XTestFakeKeyEvent(display, f9, True, 0);
  XFlush(display);
  for (int i = 0; i < 6; ++i)
  {
    sleep_ms(200);
    EXPECT_TRUE(near(pixel(x, y), translucent)) << "while held, look " << i;
  }
  XTestFakeKeyEvent(display, f9, False, 0);
  XFlush(display);
  sleep_ms(400);
  EXPECT_TRUE(near(pixel(x, y), translucent));
  press(XK_F9);
  EXPECT_TRUE(near(pixel(x, y), opaque));

  press(XK_F10, 1500);
  EXPECT_TRUE(near(pixel(x, y), dark)) << "tool windows still shown";
  press(XK_F10);
  EXPECT_TRUE(near(pixel(x, y), opaque)) << "tool windows not back";
}

TEST_F(Keys, F11SwitchesFullscreenAndBack)
{
  const int screen_width = DisplayWidth(display, DefaultScreen(display));
  ASSERT_EQ(width(), 1024);
  press(XK_F11, 800);
  EXPECT_EQ(width(), screen_width);
  press(XK_F11);
  EXPECT_EQ(width(), 1024);
}

// Ten seconds of silence over a tiny zoom with a preset colouring: ready to
// record, so the interface is blue until playback turns it green.
class KeysWithSession : public Keys
{
protected:
  std::string strips;

  // The Session window's title bar once the session has loaded: on a busy
  // machine the first frames with it may take a few seconds.
  rgb ready_title(int x, int y)
  {
    rgb colour = pixel(x, y);
    for (int i = 0; i < 100 && !(colour.b > colour.g); ++i)
    {
      sleep_ms(100);
      colour = pixel(x, y);
    }
    return colour;
  }

  void SetUp() override
  {
    const std::string base = std::string(PELMORA_BINARY_DIR) + "/test_keys_" + std::to_string(getpid());
    strips = base + "_strips";
    session = base + ".toml";
    const std::string make = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips --keyframes 4 --width 64 --quiet --output " + strips;
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ofstream(session)
      << "[audio]\ntype = 'silence'\nduration = 10.0\ntime = 0.0\nspeed = 1.0\nvolume = 1.0\n"
         "mute = false\nloop = false\nplaying = false\n"
         "[input]\ninput = '" << strips << "'\nvram_override = false\nchannels = [ 'N', 'NF' ]\n"
         "reverse = true\nflip = false\ninvert = false\nlayers = 4\n"
         "[colour]\ncolour = '" PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl'\nwatch = false\n"
         "samples = 1\nshutter = 0.5\n"
         "[[timeline.timeline]]\nt = 0.0\nZ = 0.0\ninterpolation = 'Linear'\n"
         "[[timeline.timeline]]\nt = 1.0\nZ = 2.0\ninterpolation = 'Linear'\n"
         "[output]\nffmpeg = 'ffmpeg'\nwidth = 640\nheight = 360\nfps = 25.0\nadvanced = false\n"
         "output = '" << base << ".mp4'\noverwrite = true\nvideo_crf = 20\naudio_kbps = 384.0\n";
    Keys::SetUp();
  }
  void TearDown() override
  {
    Keys::TearDown();
    std::remove(session.c_str());
    std::system(("rm -rf '" + strips + "'").c_str());
  }
};

TEST_F(KeysWithSession, SpaceTogglesPlaybackAndTheInterfaceTurnsGreen)
{
  // The Session window's title bar: fully saturated in the interface's hue,
  // blue (hue 0.6) while ready, green (hue 0.3) while playing.
  const int x = 900, y = 28;
  const rgb ready = ready_title(x, y);
  ASSERT_GT(ready.b, ready.g) << "not blue while ready";
  press(XK_space, 800); // held: still one toggle
  const rgb playing = pixel(x, y);
  EXPECT_GT(playing.g, playing.b) << "not green while playing";
  EXPECT_GT(playing.g, playing.r) << "not green while playing";
  press(XK_space);
  const rgb stopped = pixel(x, y);
  EXPECT_GT(stopped.b, stopped.g) << "not blue again after the second Space";
}

TEST_F(KeysWithSession, SpaceInATextFieldTypesABlank)
{
  const int x = 900, y = 28;
  const rgb ready = ready_title(x, y);
  ASSERT_GT(ready.b, ready.g) << "not blue while ready";
  // Into the Audio window's duration field, then Space: a blank is typed
  // and playback stays off.
  XTestFakeMotionEvent(display, DefaultScreen(display), 850, 125, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  sleep_ms(300);
  press(XK_space);
  const rgb typing = pixel(x, y);
  EXPECT_GT(typing.b, typing.g) << "playback started while typing";
}
