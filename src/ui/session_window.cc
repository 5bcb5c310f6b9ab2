// The Session window and the whole version report.

#include "session_window.h"

#include <filesystem>
#include <new>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "filebrowser.h"
#include "session.h"
#include "widgets.h"

namespace fs = std::filesystem;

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

void session_display_early(session_window *w, session *ses)
{
  if (!w || !ses)
    return;
  ImGui::Begin("Session", nullptr, ImGuiWindowFlags_HorizontalScrollbar);
  if (ImGui::Button("Save"))
    w->save.Open();
  tooltip("Save session to TOML text file.");
  ImGui::SameLine();
  if (ImGui::Button("Load"))
    w->load.Open();
  tooltip("Load session from TOML text file.");
  ImGui::SameLine();
  ImGui::TextUnformatted(session_get_path(ses).string().c_str());

  if (ImGui::Button("Version"))
    w->version_popup = true;
  tooltip("Display version information.");
  if (w->version_popup)
  {
    ImGui::OpenPopup("Version");
    const ImVec2 centre(ImGui::GetIO().DisplaySize.x * 0.5f, ImGui::GetIO().DisplaySize.y * 0.5f);
    ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  }
  if (ImGui::BeginPopupModal("Version", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
  {
    ImGui::TextUnformatted(pelmora_version().c_str());
    if (ImGui::Button("Ok"))
    {
      w->version_popup = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("Source"))
    w->source.Open();
  tooltip("Export the source code archive for this version of pelmora.");
  ImGui::End();
}

bool session_display_late(session_window *w, session *ses, audio *au, input *in, colour *clr, timeline *tl,
                          ffmpeg *enc)
{
  if (!w || !ses)
    return false;
  w->save.Display();
  if (w->save.HasSelected())
  {
    const fs::path file = w->save.GetSelected();
    w->save.ClearSelected();
    session_set_path(ses, session_save(file, au, in, clr, tl, enc) ? file : fs::path());
  }
  bool loaded = false;
  w->load.Display();
  if (w->load.HasSelected())
  {
    const fs::path file = w->load.GetSelected();
    w->load.ClearSelected();
    // A session from anywhere: its encoder program waits for the user's
    // word in the Output window.
    loaded = session_load(file, au, in, clr, tl, enc, session_programs_hold);
    session_set_path(ses, loaded ? file : fs::path());
  }
  w->source.Display();
  if (w->source.HasSelected())
  {
    const fs::path dir = w->source.GetSelected();
    w->source.ClearSelected();
    pelmora_source(dir / pelmora_source_7z);
  }
  return loaded;
}

std::string pelmora_version()
{
  return pelmora_version(glfwGetVersionString(), std::string(ImGui::GetVersion()) + " (" PELMORA_IMGUI_REVISION ")");
}
