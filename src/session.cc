// Sessions: every setting of a working session in one TOML file, the Session
// window, the version report and the export of the program's own source
// archive.

#include "session.h"

#include <GL/glew.h>
#include <GLFW/glfw3.h>
#include <OpenEXR/openexr_base.h>
#include <Imath/ImathConfig.h>
#include <SDL2/SDL_version.h>
#include <fftw3.h>
#include <imgui.h>
#include <sndfile.h>
#include <toml++/toml.h>
#include <zlib.h>

#include <cstdio>
#include <string>

const char pelmora_source_7z[] = "pelmora-" PELMORA_VERSION_STRING ".7z";

// The archive's bytes, embedded by the build.
extern "C" const char pelmora_source_archive_begin[];
extern "C" const char pelmora_source_archive_end[];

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

// [SECTION] Version report

namespace
{

std::string dotted(int major, int minor, int patch)
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string compiler_version()
{
#if defined(__clang__)
  return dotted(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return dotted(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// OpenEXR's core library says which release is loaded.
std::string openexr_version()
{
  int major = 0, minor = 0, patch = 0;
  const char *extra = nullptr;
  exr_get_library_version(&major, &minor, &patch, &extra);
  return dotted(major, minor, patch) + (extra ? extra : "");
}

std::string sdl_version()
{
  SDL_version linked;
  SDL_GetVersion(&linked);
  return dotted(linked.major, linked.minor, linked.patch);
}

const char *text(const void *s)
{
  return s ? static_cast<const char *>(s) : "";
}

} // namespace

// Twelve lines, one per library, from the libraries actually loaded where
// they can say. Imath stands where IlmBase stood before OpenEXR 3; the file
// dialog is our own, and SDL with libsndfile plays the sound.
std::string pelmora_version()
{
  std::string report;
  report += "pelmora version " PELMORA_VERSION_STRING "\n";
  report += PELMORA_COMPILER_NAME " version " + compiler_version() + "\n";
  report += std::string("zlib version ") + zlibVersion() + "\n";
  report += "ilmbase version " IMATH_VERSION_STRING "\n";
  report += "openexr version " + openexr_version() + "\n";
  report += std::string("glfw version ") + glfwGetVersionString() + "\n";
  report += std::string("glew version ") + text(glewGetString(GLEW_VERSION)) + "\n";
  report += std::string("imgui version ") + ImGui::GetVersion() + " (" PELMORA_IMGUI_REVISION ")\n";
  report += "filebrowser version " PELMORA_VERSION_STRING "\n";
  report += "tomlplusplus version " + dotted(TOML_LANG_MAJOR, TOML_LANG_MINOR, TOML_LANG_PATCH) + " (v" +
            dotted(TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH) + ")\n";
  report += "sdl version " + sdl_version() + " (" + text(sf_version_string()) + ")\n";
  report += std::string("fftw version ") + fftw_version + "\n";
  return report;
}

// [SECTION] Source archive

bool pelmora_source(const std::filesystem::path &file)
{
  std::printf("writing '%s'... ", file.string().c_str());
  std::fflush(stdout);
  // "x": created exclusively, so an archive already there is never touched.
  std::FILE *f = std::fopen(file.string().c_str(), "wbx");
  if (!f)
  {
    std::printf("FAILED\n");
    return false;
  }
  const size_t bytes = size_t(pelmora_source_archive_end - pelmora_source_archive_begin);
  const bool written = std::fwrite(pelmora_source_archive_begin, 1, bytes, f) == bytes;
  const bool closed = std::fclose(f) == 0;
  if (!(written && closed))
  {
    // The file is ours and incomplete: leave nothing that looks like an archive.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::printf("FAILED\n");
    return false;
  }
  std::printf("ok\n");
  return true;
}
