// The curve view of the Timeline window: the whole video's time across, one
// curve drawn as sampled per pixel column from the interpolation that the
// renderer uses (the depth Z, or one component of a track), a handle per
// waypoint coloured by its interpolation, the play head, and the
// soundtrack's waveform underneath with a tick at every beat (every fourth
// stronger) and the tempo in the corner. For the depth, the zoom speed as a
// lighter curve with its own scale and the depths past which the centre of
// the picture runs out of keyframes shaded.
//
// Implemented features: dragging a handle moves its waypoint (the first and
// the last keep their time; Ctrl snaps the time to frames, Shift to the
// nearest beat), with the values
// shown meanwhile; a press on the background moves the play head; the wheel
// zooms the time axis and the middle button pans it. The view draws the
// live timeline and makes its edits on the caller's copy of the settings,
// which the caller hands to the apply step.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "beats.h"
#include "curve.h"
#include "settings.h"

struct audio;
struct timeline;
struct timeline_curve;

// Null when it cannot be made.
timeline_curve *timeline_curve_new();
// Also stops the reading of a waveform under way.
void timeline_curve_delete(timeline_curve *c);

// What the view shows besides the timeline.
struct timeline_curve_input
{
  // The curve shown, sorted by fraction (the value in .phase), and the copy
  // that a drag changes, by the places in shown: by default the depth's
  // waypoints as tl has them, and the edit's.
  const std::vector<timestep> *shown = nullptr;
  std::vector<timestep> *edited = nullptr;
  // The value's name in the tooltip ("Z" for the depth) and, for a value of
  // a declared range, that range, which a drag keeps to.
  std::string value_name = "Z";
  double lowest = -HUGE_VAL, highest = HUGE_VAL;
  // The depth: the zoom speed and where the keyframes run out are drawn.
  bool depth = true;

  // The depth past which the centre of the picture runs out of keyframes
  // (app_keyframe_depth_limit); not finite shades nothing.
  double depth_limit = HUGE_VAL;
  const audio *au = nullptr; // the soundtrack
  // The soundtrack's beats, drawn and snapped to; none without a soundtrack.
  const beat_list *beats = nullptr;
};

// Draws the view of tl's curve (or in.shown) at the cursor, as wide as the
// window and height tall (interface units), and acts on the mouse: a
// dragged waypoint moves in edit.waypoints (or in.edited), snapped to the
// frames of edit.output.fps, a press on the background moves
// edit.audio.time, the play head.
void timeline_curve_draw(timeline_curve *c, const timeline *tl, float height, const timeline_curve_input &in,
                         session_settings &edit);

// One entry of the legend line above the plot (the interpolations, the
// speed's scale, the depth where the keyframes run out, why the waveform is
// missing) where the last frame put it, mark and text, in screen units.
struct curve_legend_entry
{
  std::string text;
  float x0, y0, x1, y1;
};
std::vector<curve_legend_entry> timeline_curve_get_legend(const timeline_curve *c);

// The view's mapping as the last frame drew it (where on the screen, which
// part of the video, which depths); false before the first frame.
bool timeline_curve_get_view(const timeline_curve *c, curve_view &view);
