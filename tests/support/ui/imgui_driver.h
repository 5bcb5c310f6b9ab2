// Dear ImGui in real frames without a renderer, driven by a test: the
// mouse moved to a point and clicked, text typed, keys pressed.
#pragma once

#include <imgui.h>

#include <functional>
#include <string>

// GLFW's numbers for the keys the tests press.
constexpr int imgui_escape_key = 256;
constexpr int imgui_enter_key = 257;

// Makes a context current with no settings file, the given display size,
// sixty frames a second, Escape and Enter mapped, and the font atlas built
// so that frames can run.
void imgui_headless_create(ImVec2 display_size);
void imgui_headless_destroy();

// The mouse at a point for one frame long after the last click (so no
// double click), then a press and a release, a frame each.
void imgui_click(ImVec2 at, const std::function<void()> &frame);
// The same with two presses and releases.
void imgui_double_click(ImVec2 at, const std::function<void()> &frame);
// The text typed in one frame, then Enter pressed and released, a frame each.
void imgui_type_enter(const std::string &text, const std::function<void()> &frame);
// The mouse pressed at from, moved to to in steps frames and released
// there, with button 0 (left), 1 (right) or 2 (middle).
void imgui_drag(ImVec2 from, ImVec2 to, int button, int steps, const std::function<void()> &frame);
// The wheel turned by notches (positive away from the user) at a point.
void imgui_wheel(ImVec2 at, float notches, const std::function<void()> &frame);
// The characters drawn into a draw list, in the order they were drawn, read
// back from the font atlas; spaces and line ends draw nothing and are left
// out.
std::string imgui_drawn_text(const ImDrawList *list);
