// A small file-selection dialog for Dear ImGui.
//
// Implemented features:
//   open and save dialogs over the local file system, directory selection,
//   type filters, a typed path, a new file name field, a new directory action.
// Issues:
//   one selection at a time; no drive list on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

using ImGuiFileBrowserFlags = int;
enum ImGuiFileBrowserFlags_
{
  ImGuiFileBrowserFlags_None             = 0,
  ImGuiFileBrowserFlags_SelectDirectory  = 1 << 0, // choose a directory instead of a file
  ImGuiFileBrowserFlags_EnterNewFilename = 1 << 1, // a field for a file name that need not exist
  ImGuiFileBrowserFlags_CloseOnEsc       = 1 << 2, // Escape closes the dialog
  ImGuiFileBrowserFlags_CreateNewDir     = 1 << 3, // offer a "new directory" action
};

namespace ImGui
{

class FileBrowser
{
public:
  explicit FileBrowser(ImGuiFileBrowserFlags flags = ImGuiFileBrowserFlags_None);
  ~FileBrowser();
  FileBrowser(const FileBrowser &) = delete;
  FileBrowser &operator=(const FileBrowser &) = delete;

  void SetTitle(const std::string &title);
  // Extensions with their dot (".exr"); an empty list shows every file.
  void SetTypeFilters(const std::vector<std::string> &filters);
  // The directory shown when the dialog opens next; the working directory
  // by default.
  void SetPwd(const std::filesystem::path &pwd);
  const std::filesystem::path &GetPwd() const;

  void Open();
  void Close();
  bool IsOpened() const;

  // Draws the dialog; call once per frame.
  void Display();

  bool HasSelected() const;
  std::filesystem::path GetSelected() const;
  void ClearSelected();

  struct state;

private:
  state *s;
};

} // namespace ImGui
