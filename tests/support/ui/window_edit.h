// A tool window drawn over a copy of a program's settings, whose edit then
// goes to the apply step, as the windowed loop does it.
#pragma once

#include <functional>
#include <string>

#include "settings.h"

struct app;

// Calls the window's two halves with a copy of the app's settings, then
// applies the keys of table that they changed (app_apply_edit). With
// logged, the text the first half drew (Dear ImGui's log) is returned;
// otherwise "".
using window_half = std::function<void(session_settings &)>;
std::string window_edit(app *a, const char *table, const window_half &early, const window_half &late,
                        bool logged = false);
