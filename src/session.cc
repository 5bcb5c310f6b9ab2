#include "session.h"

#include <cstdio>

const char pelmora_source_7z[] = "pelmora-3.1.7z";

struct session
{
  int unused = 0;
};

session *session_new() { return new session; }
void session_delete(session *ses) { delete ses; }

bool session_save(const std::filesystem::path &, audio *, input *, colour *, timeline *, ffmpeg *) { return false; }

bool session_load(const std::filesystem::path &file, audio *, input *, colour *, timeline *, ffmpeg *)
{
  std::fprintf(stderr, "parse error: cannot read '%s'\n", file.string().c_str());
  return false;
}

void session_display_early(session *) {}
bool session_display_late(session *, audio *, input *, colour *, timeline *, ffmpeg *) { return false; }

std::string pelmora_version() { return "pelmora version " PELMORA_VERSION_STRING "\n"; }

bool pelmora_source(const std::filesystem::path &file)
{
  std::printf("writing '%s'... FAILED\n", file.string().c_str());
  return false;
}
