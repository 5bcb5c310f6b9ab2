/*
 * Keeps the dialog's settings, its open flag and its selection in one heap object, made by the
 * constructor and freed by the destructor.
 */
#include "filebrowser.h"

namespace ImGui
{

struct FileBrowser::state
{
  ImGuiFileBrowserFlags flags = 0;
  std::string title;
  std::vector<std::string> filters;
  std::filesystem::path pwd;
  std::filesystem::path selected;
  bool opened = false;
  bool has_selected = false;
};

FileBrowser::FileBrowser(ImGuiFileBrowserFlags flags) : s(new state)
{
  s->flags = flags;
  std::error_code ec;
  // The error code form keeps an unreadable working directory from throwing; the path is then
  // empty.
  s->pwd = std::filesystem::current_path(ec);
}

FileBrowser::~FileBrowser() { delete s; }
void FileBrowser::SetTitle(const std::string &title) { s->title = title; }
void FileBrowser::SetTypeFilters(const std::vector<std::string> &filters) { s->filters = filters; }
void FileBrowser::SetPwd(const std::filesystem::path &pwd) { s->pwd = pwd; }
// Refers into the state, so it follows a later SetPwd and ends with the browser.
const std::filesystem::path &FileBrowser::GetPwd() const { return s->pwd; }
void FileBrowser::Open() { s->opened = true; }
void FileBrowser::Close() { s->opened = false; }
bool FileBrowser::IsOpened() const { return s->opened; }
void FileBrowser::Display() {}
bool FileBrowser::HasSelected() const { return s->has_selected; }
std::filesystem::path FileBrowser::GetSelected() const { return s->selected; }
// Flag and path are reset together, so no old path remains.
void FileBrowser::ClearSelected() { s->has_selected = false; s->selected.clear(); }

} // namespace ImGui
