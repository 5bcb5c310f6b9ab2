// The program's keys, pressed through the X server's test extension on the
// real program's window, and their effect read back from the screen or from
// the lines the program writes with --verbose.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run.h"
#include "session_template.h"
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
  running_program program; // its standard error is collected as it goes
  Window window = 0;
  std::string session; // a session file for the program to load, if any
  std::string config;  // the program's config folder, with the window's size
  std::vector<std::string> options; // before the session, e.g. --verbose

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
    std::vector<std::string> args = { PELMORA_BINARY };
    args.insert(args.end(), options.begin(), options.end());
    if (!session.empty())
      args.push_back(session);
    program = spawn_program(args, { "SDL_AUDIODRIVER=dummy", "XDG_CONFIG_HOME=" + config });
    ASSERT_GT(program.pid, 0);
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
    if (program.pid > 0)
    {
      kill(program.pid, SIGTERM);
      wait_program(program, 60);
    }
    if (display)
      XCloseDisplay(display);
    std::system(("rm -rf '" + config + "'").c_str());
  }

  // What the program wrote to standard error since it started.
  const std::string &read_err() { return read_stderr_now(program); }
  // Waits up to 20 s for a line holding text after position from; where it
  // ends, or npos.
  size_t wait_for(const std::string &text, size_t from) { return read_stderr_until_text(program, text, from, 20); }
  int count(const std::string &text)
  {
    int n = 0;
    for (size_t at = read_err().find(text); at != std::string::npos; at = program.err.find(text, at + 1))
      ++n;
    return n;
  }

  // A tap as quick as the X server takes it: press and release in one go,
  // well inside one of the program's frames, with the modifiers held round
  // it.
  void tap(KeySym key, bool ctrl = false, bool shift = false)
  {
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L), up = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode code = XKeysymToKeycode(display, key);
    if (ctrl)
      XTestFakeKeyEvent(display, control, True, 0);
    if (shift)
      XTestFakeKeyEvent(display, up, True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift)
      XTestFakeKeyEvent(display, up, False, 0);
    if (ctrl)
      XTestFakeKeyEvent(display, control, False, 0);
    XFlush(display);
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
  double start_time = 0; // where the play head stands at first
  std::string extra;     // tables the session has besides the template's
  int samples = 1;
  int width = 640, height = 360;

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
    write_session_template(session, {
                                      { "audio.duration", "10.0" },
                                      { "audio.time", toml_number(start_time) },
                                      { "audio.mute", "false" },
                                      { "input.input", toml_text(strips) },
                                      { "input.channels", "[ 'N', 'NF' ]" },
                                      { "input.layers", "4" },
                                      { "colour.colour", toml_text(PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl") },
                                      { "colour.samples", std::to_string(samples) },
                                      { "timeline.1.Z", "2.0" },
                                      { "output.width", std::to_string(width) },
                                      { "output.height", std::to_string(height) },
                                      { "output.output", toml_text(base + ".mp4") },
                                      { "output.audio_kbps", "384.0" },
                                    });
    std::ofstream(session, std::ios::app) << extra;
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

struct tap_case
{
  const char *name;
  KeySym key;
  bool ctrl, shift;
  const char *paused, *playing; // what the program says to it
};

// Each tap once, in this order, first paused and then playing: Space at
// the end of each round switches to the other. The keys hold no state but
// the one they toggle, so every line follows from the row before.
const tap_case tap_cases[] = {
  { "Return", XK_Return, false, false, "Return: a waypoint added at 3.000 s", "Return: a waypoint added at " },
  { "keypad Enter", XK_KP_Enter, false, false, "Return: a waypoint already stands at 3.000 s",
    "Return: a waypoint added at " },
  { "Ctrl+Z", XK_z, true, false, "key Ctrl+Z: undone", "key Ctrl+Z: undone" },
  { "Ctrl+Shift+Z", XK_z, true, true, "key Ctrl+Shift+Z: redone", "key Ctrl+Shift+Z: redone" },
  { "Ctrl+Z", XK_z, true, false, "key Ctrl+Z: undone", "key Ctrl+Z: undone" },
  { "Ctrl+Y", XK_y, true, false, "key Ctrl+Y: redone", "key Ctrl+Y: redone" },
  { "Backspace", XK_BackSpace, false, false, "key Backspace: speed -1", "key Backspace: speed -1" },
  { "Backspace", XK_BackSpace, false, false, "key Backspace: speed 1", "key Backspace: speed 1" },
  { "F9", XK_F9, false, false, "key F9: see-through on", "key F9: see-through on" },
  { "F9", XK_F9, false, false, "key F9: see-through off", "key F9: see-through off" },
  { "F10", XK_F10, false, false, "key F10: interface hidden", "key F10: interface hidden" },
  { "F10", XK_F10, false, false, "key F10: interface shown", "key F10: interface shown" },
  { "Space", XK_space, false, false, "key Space: playing from 3.000 s", "key Space: paused at " },
};

// Taps read back from the program's own lines (--verbose), with the play
// head at 3 s of the ten.
class KeyTaps : public KeysWithSession
{
protected:
  // The strips are read, and a few frames drawn from them.
  bool loaded()
  {
    if (wait_for("input: read the window", 0) == std::string::npos)
      return false;
    sleep_ms(500);
    return true;
  }

  // Taps each key of the table that edits, each after before(); each is
  // said to be ignored for the reason, once, and no waypoint comes of them.
  void expect_editing_keys_ignored(const std::string &reason, const std::function<void()> &before)
  {
    size_t at = read_err().size();
    int taps = 0;
    for (const tap_case &c : tap_cases)
    {
      if (c.key == XK_F9 || c.key == XK_F10)
        continue;
      before();
      tap(c.key, c.ctrl, c.shift);
      ++taps;
      const size_t next = wait_for(std::string("key ") + c.name + ": ignored " + reason, at);
      ASSERT_NE(next, std::string::npos) << c.name << "; the program said:\n" << program.err.substr(at);
      at = next;
    }
    sleep_ms(300);
    EXPECT_EQ(count("pelmora: debug: window: key "), taps) << read_err();
    EXPECT_EQ(count("timeline: Return"), 0) << read_err();
  }

  // Clicks into the Audio window's duration field, found where the
  // program last said it drew the window (--verbose): the field is on the
  // first row, after the type's combo.
  void click_duration_field()
  {
    const std::string marker = "Audio ";
    const size_t line = read_err().rfind("windows: ");
    ASSERT_NE(line, std::string::npos) << program.err;
    std::istringstream box(program.err.substr(program.err.find(marker, line) + marker.size()));
    int x = 0, y = 0;
    box >> x >> y;
    // A title bar and the window's padding above the row; the combo is 115
    // units wide with its spacing.
    XTestFakeMotionEvent(display, DefaultScreen(display), x + 195, y + 19 + 8 + 9, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    sleep_ms(300);
  }

  void SetUp() override
  {
    options = { "--verbose" };
    start_time = 3;
    KeysWithSession::SetUp();
  }
};


TEST_F(KeyTaps, EveryQuickTapActsOnceWhilePausedAndPlaying)
{
  ASSERT_TRUE(loaded()) << read_err();
  size_t at = read_err().size();
  int taps = 0;
  for (const bool playing : { false, true })
  {
    // Playing starts where the waypoint stands: Return adds one once the
    // play head has left it, after a second of playing (the rate is told
    // at its start and once a second).
    for (int told = 0; playing && told < 2; ++told)
    {
      at = wait_for("window: playback: ", at);
      ASSERT_NE(at, std::string::npos) << "not playing; the program said:\n" << read_err();
    }
    for (const tap_case &c : tap_cases)
    {
      tap(c.key, c.ctrl, c.shift);
      ++taps;
      const size_t next = wait_for(playing ? c.playing : c.paused, at);
      ASSERT_NE(next, std::string::npos) << c.name << (playing ? " while playing" : " while paused")
                                         << " was not seen; the program said:\n" << program.err.substr(at);
      at = next;
    }
  }
  // Nothing acted twice: one line of the window's keys for each tap.
  sleep_ms(500);
  EXPECT_EQ(count("pelmora: debug: window: key "), taps) << read_err();
}

TEST_F(KeyTaps, SpaceAtTheEndPlaysFromTheStart)
{
  ASSERT_TRUE(loaded()) << read_err();
  const size_t at = read_err().size();
  tap(XK_space);
  // Seven seconds of playing to the end of the ten.
  size_t next = wait_for("playback stopped at the end, 10.000 s", at);
  ASSERT_NE(next, std::string::npos) << read_err();
  const int x = 900, y = 28; // the Session window's title bar
  const rgb stopped = ready_title(x, y);
  EXPECT_GT(stopped.b, stopped.g) << "still green at the end";
  tap(XK_space);
  EXPECT_NE(wait_for("key Space: playing from the start, 0.000 s", next), std::string::npos) << read_err();
}

// The keys that edit belong to a text field that has the keyboard: the
// Audio window's duration field, clicked before each tap.
TEST_F(KeyTaps, EditingKeysAreIgnoredWhileATextFieldHasTheKeyboard)
{
  ASSERT_TRUE(loaded()) << read_err();
  expect_editing_keys_ignored("while a field has the keyboard", [&] { click_duration_field(); });
}

TEST_F(KeyTaps, SpaceInATextFieldTypesABlank)
{
  const int x = 900, y = 28;
  ASSERT_TRUE(loaded()) << read_err();
  const rgb ready = ready_title(x, y);
  ASSERT_GT(ready.b, ready.g) << "not blue while ready";
  // Into the duration field, then Space: a blank is typed and playback
  // stays off.
  click_duration_field();
  press(XK_space);
  const rgb typing = pixel(x, y);
  EXPECT_GT(typing.b, typing.g) << "playback started while typing";
}

// A text field sees every quick tap too: in the Audio window's duration
// field (its text all selected by the click), 7 replaces it, Ctrl+A selects
// it again and 5 replaces that, and Return takes it. A lost Ctrl+A would
// leave 75 s; a lost Return would leave the field typing.
TEST_F(KeyTaps, ATextFieldSeesQuickTaps)
{
  ASSERT_TRUE(loaded()) << read_err();
  click_duration_field();
  for (const tap_case &c : { tap_case{ "7", XK_7, false, false, "", "" }, tap_case{ "Ctrl+A", XK_a, true, false, "", "" },
                             tap_case{ "5", XK_5, false, false, "", "" }, tap_case{ "Return", XK_Return, false, false, "", "" } })
  {
    tap(c.key, c.ctrl, c.shift);
    sleep_ms(200);
  }
  const size_t at = read_err().size();
  tap(XK_space);
  ASSERT_NE(wait_for("key Space: playing from 3.000 s", at), std::string::npos) << program.err.substr(at);
  EXPECT_NE(wait_for("playback stopped at the end, 5.000 s", at), std::string::npos) << program.err.substr(at);
}

// The keys that edit are ignored while a recording runs, each tap said so
// once; nothing else comes of them.
class KeyTapsWhileRecording : public KeyTaps
{
protected:
  void SetUp() override
  {
    options = { "--verbose", "--record" };
    // Ten seconds of 1920 x 1080: seconds of encoding on any machine.
    width = 1920;
    height = 1080;
    start_time = 3;
    KeysWithSession::SetUp();
  }
};

TEST_F(KeyTapsWhileRecording, EditingKeysAreIgnored)
{
  ASSERT_NE(wait_for("pass 1: encoder:", 0), std::string::npos) << read_err();
  ASSERT_EQ(program.err.find("recorded "), std::string::npos) << "the recording ended before the taps";
  expect_editing_keys_ignored("while recording", [] {});
}

// A track's edit through the window: its curve picked with the mouse on the
// Timeline window's line of curves, Return adds a waypoint to it at the play
// head, and Ctrl+Z and Ctrl+Y undo and redo that step of the tracks.
class TrackKeys : public KeyTaps
{
protected:
  void SetUp() override
  {
    extra = "[tracks]\nangle = [ { t = 0.0, value = 0.0 }, { t = 1.0, value = 90.0 } ]\n";
    KeyTaps::SetUp();
  }
};

TEST_F(TrackKeys, ReturnOnATrackIsUndoneAndRedone)
{
  ASSERT_TRUE(loaded()) << read_err();
  const size_t line = read_err().rfind("windows: ");
  ASSERT_NE(line, std::string::npos) << program.err;
  const std::string marker = "Timeline ";
  const size_t found = program.err.find(marker, line);
  ASSERT_NE(found, std::string::npos) << program.err.substr(line);
  std::istringstream box(program.err.substr(found + marker.size()));
  int x = 0, y = 0;
  box >> x >> y;
  // The line of curves is the window's second, under the tool bar: "Curve:",
  // the Depth's button, then the track's.
  XTestFakeMotionEvent(display, DefaultScreen(display), x + 133, y + 58, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  sleep_ms(300);
  size_t at = read_err().size();
  tap(XK_Return);
  at = wait_for("Return: a waypoint added at 3.000 s", at);
  ASSERT_NE(at, std::string::npos) << read_err();
  tap(XK_z, true);
  at = wait_for("key Ctrl+Z: undone (the tracks)", at);
  ASSERT_NE(at, std::string::npos) << read_err();
  tap(XK_y, true);
  at = wait_for("key Ctrl+Y: redone (the tracks)", at);
  ASSERT_NE(at, std::string::npos) << read_err();
  tap(XK_z, true);
  EXPECT_NE(wait_for("key Ctrl+Z: undone (the tracks)", at), std::string::npos) << read_err();
}
