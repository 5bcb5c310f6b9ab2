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

// Writes every setting to file. Paths are written as session_relative_path
// gives them. False, with one line on standard error, when the file cannot
// be written; a file that was there stays as it was. An encoder program
// that a loaded session named and that still waits for the user's word
// (ffmpeg_hold_ffmpeg) is written in place of the one in use, so that
// saving loses nothing of the session.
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

// Puts every setting back to that of a fresh start, then applies file;
// true when every required key was present, of the right type and taken.
// Each key refused gets one line on standard error, "file:line: " and what
// was expected against what was found, and so does each unknown key or
// table, which is ignored. A file that cannot be read or parsed applies
// nothing; only a regular file of at most text_file_limit bytes is read.
bool session_load(const std::filesystem::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc,
                  session_programs programs = session_programs_hold);
// The same from the file's text; file names it in messages and is where
// relative paths start. Works with any of the records missing (their keys
// are then refused), so that the reading can be tried apart from GL.
bool session_load_text(const std::string &text, const std::filesystem::path &file, audio *au, input *in, colour *clr,
                       timeline *tl, ffmpeg *enc, session_programs programs = session_programs_hold);

// Paths in a session file. A relative path read from the session file is
// taken from that file's folder (for a link, the folder of the file it
// points to); the encoder program only when it holds a directory separator,
// a bare program name being looked up on PATH. An empty text is no path.
std::filesystem::path session_resolve_path(const std::filesystem::path &session, const std::string &text);
std::filesystem::path session_resolve_program(const std::filesystem::path &session, const std::string &text);
// What a save to the session file writes for a path: relative to that
// file's folder when the path lies in it or below it, else absolute, so
// that the folder can be moved or copied as a whole. Without a session file
// (an empty name) the path is absolute; an empty path stays empty. The
// encoder program keeps a bare name as it is, and one in the folder itself
// is written "./name", which is not looked up on PATH.
std::filesystem::path session_relative_path(const std::filesystem::path &session, const std::filesystem::path &path);
std::filesystem::path session_relative_program(const std::filesystem::path &session,
                                               const std::filesystem::path &program);

// The version report: twelve lines, each ended by a line feed, one per
// library. The window system's and the interface library's versions come
// from the interface (src/ui/session_window.h has the whole report), so that
// the core needs neither.
std::string pelmora_version(const std::string &glfw_version, const std::string &imgui_version);
// Writes the source archive to a new file; false, leaving nothing, when the
// file exists already or cannot be written whole.
bool pelmora_source(const std::filesystem::path &file);
