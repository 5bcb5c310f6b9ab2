// Sessions: every setting in a TOML file, the path of the current session
// file, the version report and the program's own source archive. The Session
// window is src/ui/session_window.h.
#pragma once

#include <filesystem>
#include <string>

#include "settings.h"

struct session;

// The name under which -S writes the source archive.
extern const char pelmora_source_7z[];

// The record of the current session file; null when it cannot be made.
session *session_new();
void session_delete(session *ses);

// The session file last saved or loaded successfully through the interface;
// empty at first and after a failed save or load. A session loaded from the
// command line does not set it. Always taken (false only without a record);
// the picture does not depend on it.
std::filesystem::path session_get_path(const session *ses);
bool session_set_path(session *ses, const std::filesystem::path &file);

// [SECTION] Session files

// What a session file holds is a session_settings record (settings.h);
// these read and write it without any subsystem, GL or encoder, and open
// no file but the session's own. src/core/app.h applies a record to the
// live subsystems (app_load_session, app_save_session).

enum session_parse_result
{
  session_parsed = 0,      // every key present that a session needs, and each of the right kind
  session_parse_faults = 1, // read, but a needed key is missing or a key was of the wrong kind
  session_unreadable = 2,   // not TOML at all (or not a file): nothing was read
};

// Reads a session from its text into s, every key left out at its default
// (settings.h). A session needs the input folder, the colouring and either
// a timeline or a duration. Each fault is one line through report() at its
// place, "file:line: " and what was expected against what was found; so is
// each unknown key or table, which is ignored. A syntax error is one line
// "file:line:col: parse error: ..." and leaves s at its defaults. file names
// the session in messages and is where relative paths start. places, when
// given, learns where each key stood, so that a value refused later is told
// at its line.
// lines, when given, takes the messages instead of report(), one line each.
session_parse_result session_parse(const std::string &text, const std::filesystem::path &file, session_settings &s,
                                   session_places *places = nullptr, std::string *lines = nullptr);
// The same from the file: only a regular file of at most text_file_limit
// bytes is read; one that cannot be read is told "file: parse error: why".
session_parse_result session_parse_file(const std::filesystem::path &file, session_settings &s,
                                        session_places *places = nullptr);

// The TOML text of s, every key written; paths as session_relative_path
// gives them for a session at file. False, with the reason, for a text that
// a session file cannot hold (a path that is not UTF-8).
// With flags, only the keys whose rows hold all of them are written
// (settings_picture: what the frames are made from).
bool session_format(const session_settings &s, const std::filesystem::path &file, std::string &text,
                    std::string &error, unsigned flags = 0);
// Writes s to file through session_format. False, with one line
// "session save error: ..." through report(), when it cannot be written; a
// file that was there stays as it was.
bool session_write(const std::filesystem::path &file, const session_settings &s);

// What becomes of the encoder program a session names. A session file may
// come from anyone, and probing its program runs that program: a session
// opened to work on only holds it until the user confirms it in the Output
// window; an unattended recording of a session the user names runs it, as
// that recording asks.
enum session_programs
{
  session_programs_hold = 0, // ffmpeg_hold_ffmpeg
  session_programs_run = 1,  // probed at once by ffmpeg_configure
};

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
// Writes the source archive to a new file, and says so through report():
// "" when written, else the reason (the file exists already, the disk is
// full), leaving nothing.
std::string pelmora_source(const std::filesystem::path &file);
