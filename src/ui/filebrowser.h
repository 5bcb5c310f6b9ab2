// A small file-selection dialog for Dear ImGui.
//
// Implemented features:
//   open and save dialogs over the local file system, directory selection,
//   type filters, a typed path, a new file name field, a new directory action.
// Issues:
//   one selection at a time; no drive list on Windows; the listing is read
//   when the dialog opens or the directory changes, not watched.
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

// The folder a dialog opens in: that of the file its choice replaces (for
// a directory, the one holding it), else the session file's, else the
// folder otherwise (the installed presets for a colouring), else none (the
// dialog stays where it was). Only folders that exist count.
std::filesystem::path file_browser_folder_near(const std::filesystem::path &replaced,
                                               const std::filesystem::path &session_file,
                                               const std::filesystem::path &otherwise = {});
// Opens the dialog in that folder.
void file_browser_open_near(ImGui::FileBrowser &dialog, const std::filesystem::path &replaced,
                            const std::filesystem::path &session_file, const std::filesystem::path &otherwise = {});

// The dialog's logic apart from any window, so that it can be tested
// directly.

struct file_browser_entry
{
  std::string name;  // file name without directory
  bool is_directory;
};

// True when the file name ends with the filter (".exr", case-insensitive);
// an empty filter and ".*" match every name.
bool file_browser_matches(const std::string &name, const std::string &filter);

// Lists a directory: directories first, then the files that match the
// filter, each group sorted by name. On failure returns false with the
// reason in error; entries then holds what could be read.
bool file_browser_list(const std::filesystem::path &directory, const std::string &filter,
                       std::vector<file_browser_entry> &entries, std::string &error);

// The path a name typed into the dialog stands for: an absolute path as it
// is, "~" for the home directory, anything else relative to the directory
// shown; lexically normalised. An empty name gives the directory itself.
std::filesystem::path file_browser_join(const std::filesystem::path &directory, const std::string &typed);

// What the dialog does with a name typed or picked in the directory shown.
enum file_browser_action
{
  file_browser_navigate,       // an existing directory: show it
  file_browser_select,         // the dialog's result
  file_browser_ask_overwrite,  // an existing file as a new file name: ask first
  file_browser_refuse,         // nothing to take; message says why
};
struct file_browser_outcome
{
  file_browser_action action;
  std::filesystem::path path;
  std::string message;
};
file_browser_outcome file_browser_resolve(const std::filesystem::path &directory, const std::string &typed,
                                          ImGuiFileBrowserFlags flags);
