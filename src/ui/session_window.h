// The Session window: saves and loads session files through file dialogs
// and shows the current one, shows the version report in a dialog, and
// exports the program's source archive into a chosen directory. It works
// through the session module's public functions only. Also the whole
// version report, with the interface libraries' own lines.
#pragma once

#include <string>

struct app;
struct audio;
struct input;
struct colour;
struct timeline;
struct ffmpeg;
struct session;
struct session_window;

// The window's own state: its three dialogs and whether the version dialog
// is open. Null when it cannot be made.
session_window *session_window_new();
void session_window_delete(session_window *w);

// Draws the window and may open a dialog. Under "Paths" it shows the
// session's paths as a save to the current session file would write them.
void session_display_early(session_window *w, const session *ses, const audio *au, const input *in, const colour *clr,
                           const ffmpeg *enc);
// Shows the dialogs and saves, loads or exports the source archive as
// chosen; a session is saved and loaded through the app
// (app_save_session_as, app_open_session, which fails a session whose
// channels leave its colouring nothing to read, as on the command line),
// which keep its path in the app's session record. True when a session was
// loaded in this call.
bool session_display_late(session_window *w, app *a);

// The version report of the program: the core's twelve lines with the
// versions of GLFW (asked at run time) and of Dear ImGui (with the revision
// it was built from).
std::string pelmora_version();
