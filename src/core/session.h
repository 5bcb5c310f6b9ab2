// Sessions: every setting in a TOML file, the path of the current session
// file, the version report and the program's own source archive. The Session
// window is src/ui/session_window.h.
#pragma once

#include <filesystem>
#include <string>

struct audio;
struct input;
struct colour;
struct timeline;
struct ffmpeg;
struct session;

// The name under which -S writes the source archive.
extern const char pelmora_source_7z[];

// The record of the current session file; null when it cannot be made.
session *session_new();
void session_delete(session *ses);

// The session file last saved or loaded successfully through the interface;
// empty at first and after a failed save or load. A session loaded from the
// command line does not set it. Always taken (false only without a record);
// the picture does not depend on it, so changed stays as it is.
std::filesystem::path session_get_path(const session *ses);
bool session_set_path(session *ses, const std::filesystem::path &file);

// Writes every setting. An encoder program that a loaded session named and
// that still waits for the user's word (ffmpeg_hold_ffmpeg) is written in
// place of the one in use, so that saving loses nothing of the session.
bool session_save(const std::filesystem::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc);

// What becomes of the encoder program a session names. A session file may
// come from anyone, and probing its program runs that program: a session
// opened to work on only holds it until the user confirms it in the Output
// window; an unattended recording of a session the user names runs it, as
// that recording asks.
enum session_programs
{
  session_programs_hold = 0, // ffmpeg_hold_ffmpeg
  session_programs_run = 1,  // ffmpeg_set_ffmpeg, which probes it
};

// Reads a regular file of at most text_file_limit bytes and applies it; a
// file that is none, or larger, fails as a parse error does.
bool session_load(const std::filesystem::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc,
                  session_programs programs = session_programs_hold);
// The same from the file's text; source names it in messages. Works with
// any of the records missing (their keys are then refused), so that the
// reading can be tried apart from GL.
bool session_load_text(const std::string &text, const std::string &source, audio *au, input *in, colour *clr,
                       timeline *tl, ffmpeg *enc, session_programs programs = session_programs_hold);

// The version report: twelve lines, each ended by a line feed, one per
// library. The window system's and the interface library's versions come
// from the interface (src/ui/session_window.h has the whole report), so that
// the core needs neither.
std::string pelmora_version(const std::string &glfw_version, const std::string &imgui_version);
// Writes the source archive to a new file; false, leaving nothing, when the
// file exists already or cannot be written whole.
bool pelmora_source(const std::filesystem::path &file);
