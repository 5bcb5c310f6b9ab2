// Sessions: every setting in a TOML file, the Session window, the version
// report and the program's own source archive.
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

session *session_new();
void session_delete(session *ses);

bool session_save(const std::filesystem::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc);
bool session_load(const std::filesystem::path &file, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc);

void session_display_early(session *ses);
bool session_display_late(session *ses, audio *au, input *in, colour *clr, timeline *tl, ffmpeg *enc);

std::string pelmora_version();
bool pelmora_source(const std::filesystem::path &file);
