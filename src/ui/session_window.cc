// The Session window and the whole version report.

#include "session_window.h"

#include <filesystem>
#include <new>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "filebrowser.h"
#include "input.h"
#include "session.h"
#include "widgets.h"

namespace fs = std::filesystem;

// Runs the Session window in two steps per frame over one session_window, which holds the three
// file dialogs and the flag of the version popup. session_display_early draws the buttons and the
// path list from const modules, and at most opens a dialog or sets the flag. session_display_late
// then draws the dialogs outside that window and acts on a confirmed choice through the app, or
// writes the source archive. Both must be called on each pass, since a dialog opened in the first
// appears only through the second.
struct session_window
{
  // File dialogs
  ImGui::FileBrowser load{ ImGuiFileBrowserFlags_CloseOnEsc };
  ImGui::FileBrowser save{ ImGuiFileBrowserFlags_CloseOnEsc | ImGuiFileBrowserFlags_EnterNewFilename |
                           ImGuiFileBrowserFlags_CreateNewDir };
  ImGui::FileBrowser source{ ImGuiFileBrowserFlags_CloseOnEsc | ImGuiFileBrowserFlags_SelectDirectory |
                             ImGuiFileBrowserFlags_CreateNewDir };

  // The version dialog is open; it survives across frames until "Ok".
  bool version_popup = false;
};

session_window *session_window_new()
{
  // A failed allocation gives null here instead of an exception, and both display functions accept
  // that null and do nothing.
  session_window *w = new (std::nothrow) session_window;
  if (!w)
    return nullptr;
  w->load.SetTitle("Load settings");
  w->load.SetTypeFilters({ ".toml" });
  w->save.SetTitle("Save settings");
  w->save.SetTypeFilters({ ".toml" });
  w->source.SetTitle("Export source code");
  w->source.SetTypeFilters({ ".7z" });
  return w;
}

void session_window_delete(session_window *w)
{
  delete w;
}

namespace
{

// One path of the session as a save would write it.
void path_row(const char *label, const fs::path &written)
{
  // The temporary string lives until the call ends, so its c_str() stays valid while the text is
  // formatted.
  ImGui::Text("%s: %s", label, written.empty() ? "(none)" : written.string().c_str());
}

} // namespace

void session_display_early(session_window *w, const session *ses, const audio *au, const input *in, const colour *clr,
                           const ffmpeg *enc)
{
  if (!w || !ses)
    return;
  ImGui::Begin("Session", nullptr, tool_window_flags);
  if (ImGui::Button("Save"))
    file_browser_open_near(w->save, session_get_path(ses), {});
  tooltip("Save session to TOML text file.");
  ImGui::SameLine();
  if (ImGui::Button("Load"))
    file_browser_open_near(w->load, session_get_path(ses), {});
  tooltip("Load session from TOML text file.");
  ImGui::SameLine();
  ImGui::TextUnformatted(session_get_path(ses).string().c_str());

  if (ImGui::Button("Version"))
    w->version_popup = true;
  tooltip("Display version information.");
  if (w->version_popup)
  {
    // Asked for on each pass while the flag is set, in the same window as BeginPopupModal, because
    // ImGui ties a popup's id to the window that opens it.
    ImGui::OpenPopup("Version");
    const ImVec2 centre(ImGui::GetIO().DisplaySize.x * 0.5f, ImGui::GetIO().DisplaySize.y * 0.5f);
    ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  }
  if (ImGui::BeginPopupModal("Version", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    ImGui::TextUnformatted(pelmora_version().c_str());
    if (ImGui::Button("Ok"))
    {
      // Without clearing the flag, the next pass would open the popup again.
      w->version_popup = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  // An export replaces no earlier file, so the first path is empty and the session file gives the
  // starting folder.
  if (ImGui::Button("Source"))
    file_browser_open_near(w->source, {}, session_get_path(ses));
  tooltip("Export the source code archive for this version of pelmora.");

  const bool paths_open = ImGui::TreeNode("Paths");
  // Must directly follow the tree node, as a tooltip belongs to the last item drawn.
  tooltip("The paths as a save writes them: relative to the session file's folder when inside it, "
          "otherwise absolute.");
  if (paths_open)
  {
    const fs::path file = session_get_path(ses);
    path_row("Keyframes", session_relative_path(file, input_get_input(in)));
    path_row("Colouring", session_relative_path(file, colour_get_colour(clr)));
    if (audio_get_type(au) == audio_type_soundtrack)
      path_row("Soundtrack", session_relative_path(file, audio_get_soundtrack(au)));
    // In advanced mode the row is left out, as the Output window then shows no output file either.
    if (!ffmpeg_get_advanced(enc))
      path_row("Output", session_relative_path(file, ffmpeg_get_output(enc)));
    path_row("Encoder", session_relative_program(file, ffmpeg_get_ffmpeg(enc)));
    ImGui::TreePop();
  }
  ImGui::End();
}

bool session_display_late(session_window *w, app *a)
{
  if (!w)
    return false;
  w->save.Display();
  if (w->save.HasSelected())
  {
    // Copy the path before clearing; the selection stays set until cleared, so the save would
    // otherwise repeat on each pass.
    const fs::path file = w->save.GetSelected();
    w->save.ClearSelected();
    app_save_session_as(a, file);
  }
  bool loaded = false;
  w->load.Display();
  if (w->load.HasSelected())
  {
    const fs::path file = w->load.GetSelected();
    w->load.ClearSelected();
    // A session from anywhere: its encoder program waits for the user's
    // word in the Output window.
    loaded = app_open_session(a, file);
  }
  w->source.Display();
  if (w->source.HasSelected())
  {
    const fs::path dir = w->source.GetSelected();
    w->source.ClearSelected();
    // The dialog yields a folder; the archive's file name is fixed.
    pelmora_source(dir / pelmora_source_7z);
  }
  return loaded;
}

std::string pelmora_version()
{
  // Calls the two-argument overload, not itself; the revision macro must be a string literal to
  // join its neighbours.
  return pelmora_version(glfwGetVersionString(), std::string(ImGui::GetVersion()) + " (" PELMORA_IMGUI_REVISION ")");
}
