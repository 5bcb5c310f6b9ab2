// The main window's layout, as video editors have it: the picture in a
// viewer that nothing covers, the tool windows stacked in a column beside
// it, the Timeline window across the whole width under both, and a menu bar
// on top. The column's width and the timeline's height are dragged at their
// edges; a column window folded by its title bar leaves its room to the
// others. Where the column is short, the windows used least lately fold
// themselves, one after another, until the others each have a few rows of
// controls; unfolding one folds the next. The sizes, the folds and the main window's size are kept between
// runs in the user's config folder.
//
// [SECTION] Boxes and settings
// [SECTION] The arithmetic
// [SECTION] The settings file
// [SECTION] In the interface's frames
#pragma once

#include <filesystem>
#include <string>

// [SECTION] Boxes and settings

// A box in interface units, top left origin.
struct layout_box
{
  float x = 0, y = 0, w = 0, h = 0;
};

// The column's windows from top to bottom, then the Timeline window.
enum layout_window
{
  layout_session,
  layout_audio,
  layout_input,
  layout_colour,
  layout_output,
  layout_timeline,
  layout_window_count
};
constexpr int layout_column_count = layout_timeline;

// The tool window's title as the interface library knows it.
const char *layout_window_name(layout_window window);

// What the user chose and what is kept between runs; 0 stands for the
// default, which follows the window's size.
struct layout_settings
{
  int window_width = 0;        // the main window's last size in screen units
  int window_height = 0;
  float column_width = 0;      // interface units
  float timeline_height = 0;
  bool folded[layout_window_count] = {};
};

bool operator==(const layout_settings &a, const layout_settings &b);

// The boxes of one frame.
struct layout_frame
{
  layout_box menu;               // the menu bar along the top
  layout_box viewer;             // where the picture is letterboxed
  layout_box column_splitter;    // dragged sideways: the column's width
  layout_box timeline_splitter;  // dragged up and down: the timeline's height
  layout_box windows[layout_window_count];
  bool folded[layout_window_count] = {}; // shown folded: by the user, or for want of room
  float column_width = 0;        // as used, after the limits
  float timeline_height = 0;
};

// The column windows, the one used last first.
struct layout_order
{
  int window[layout_column_count] = { layout_audio, layout_output, layout_session, layout_input, layout_colour };
};
// Puts window first, the others after it in their order.
void layout_order_use(layout_order &order, int window);

// [SECTION] The arithmetic

// The strip between the regions that the mouse drags, and the least room
// each region keeps.
constexpr float layout_splitter = 6;
constexpr float layout_min_column = 260;
constexpr float layout_min_viewer = 160;
constexpr float layout_min_timeline = 120;
constexpr float layout_min_top = 160;

// The boxes for a display of display_w x display_h units. menu_h is the
// menu bar's height and title_h a title bar's; wanted holds each column
// window's height for its whole content as the last frame measured it (0
// when not known yet). Windows that fit get what they want; when the column
// is short the tallest ones give up room first, and what is left over goes
// to the lowest unfolded window. No two boxes overlap. With rows above 0
// (the height of a row of controls and of a window's padding, its title
// bar aside), no open column window gets fewer than three rows, or what
// it wants when that is less: while they do not fit, the open window last
// in order is folded, down to one open window.
layout_frame layout_compute(const layout_settings &s, float display_w, float display_h, float menu_h, float title_h,
                            const float wanted[layout_column_count], float row_h = 0, float padding = 0,
                            const layout_order &order = layout_order());

// The defaults for a display of that size.
float layout_default_column_width(float display_w);
float layout_default_timeline_height(float display_h);

// [SECTION] The settings file

// $XDG_CONFIG_HOME/pelmora/layout.toml, else ~/.config/pelmora/layout.toml;
// empty when neither folder is known (relative folders are ignored).
std::filesystem::path layout_file(const char *xdg_config_home, const char *home);
std::filesystem::path layout_file_from_environment();

// Reads the file; a missing file gives the defaults silently, a broken one
// the defaults and a warning that names it. Values out of range are left at
// their defaults.
layout_settings layout_load(const std::filesystem::path &file);
// Writes the file whole (the folder is made); false with a warning when it
// cannot be written.
bool layout_save(const std::filesystem::path &file, const layout_settings &s);

// [SECTION] In the interface's frames

struct layout;

// The layout of a run, with the settings it started from.
layout *layout_new(const layout_settings &s);
void layout_delete(layout *l);

layout_settings layout_get_settings(const layout *l);
// Back to the defaults: the column, the timeline and no folds; the main
// window keeps its size.
void layout_reset(layout *l);
// True once, in the frame after layout_reset: the windows that show a
// part of themselves (the Timeline's curve) go back to their defaults too.
bool layout_take_reset(layout *l);

// Measures the column windows as the last frame left them, computes this
// frame's boxes for the interface's display and draws the splitters (the
// drags act at once). Call after the menu bar, before the tool windows.
const layout_frame &layout_arrange(layout *l, float menu_h);
const layout_frame &layout_get_frame(const layout *l);
// Places the next tool window in its box for this frame (and sets its fold
// where the settings or a reset ask).
void layout_place(layout *l, layout_window window);
// Grows (or shrinks) the timeline by height units, as when the curve inside
// it is resized, so that its list keeps its room.
void layout_grow_timeline(layout *l, float height);
// Where the interface library drew the tool windows in the frame just
// made, and the viewer: "Session 655 19 369 95 open, ..., viewer 0 19 649
// 351", in interface units, for --verbose and the tests; "" before every
// window has been drawn.
std::string layout_shown(const layout *l);
// Notes the folds and sizes the main window has now, for saving.
void layout_set_window_size(layout *l, int width, int height);
