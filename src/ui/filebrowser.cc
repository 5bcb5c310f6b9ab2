/*
 * Runs a modal file dialog on Dear ImGui above a few free functions that match, list, join and
 * resolve paths without drawing anything. Open reads the listing and requests the popup; Display,
 * called once per frame, draws it and turns clicks and typed text into calls on the shared state
 * record. A name picked or typed goes through file_browser_resolve, whose outcome moves the
 * dialog, ends it, asks about replacing a file or shows a message. A result waits in that record
 * until the caller polls HasSelected, reads GetSelected and calls ClearSelected. The last two
 * functions pick a starting folder before opening.
 */
#include "filebrowser.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace
{

// The cast matters: std::tolower is undefined for negative values other than EOF, and bytes of
// non-ASCII names are negative where char is signed.
char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

bool less_by_name(const std::string &a, const std::string &b)
{
  // Both directions are tested because "not less" may still mean equal. For "B.exr" and "a.exr"
  // only the second test holds, so the result is false and "a.exr" sorts first; "A" and "a" pass
  // neither and reach the plain comparison.
  const bool less_folded = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
    [](char x, char y) { return lower(x) < lower(y); });
  const bool more_folded = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
    [](char x, char y) { return lower(x) < lower(y); });
  if (less_folded || more_folded)
    return less_folded;
  // Names that differ only in case still get a fixed order.
  return a < b;
}

// A directory path without a trailing separator, so that its parent is the
// directory above it.
fs::path tidy(const fs::path &p)
{
  fs::path q = p.lexically_normal();
  // A normalised "/a/b/" has no filename and its parent_path is "/a/b", which drops only the
  // separator. A root such as "/" has no filename either and is kept as it is.
  if (!q.has_filename() && q != q.root_path() && !q.empty())
    q = q.parent_path();
  return q;
}

const ImVec4 error_colour(1.0f, 0.45f, 0.4f, 1.0f);

} // namespace

bool file_browser_matches(const std::string &name, const std::string &filter)
{
  if (filter.empty() || filter == ".*")
    return true;
  // Without this test, name.end() - filter.size() would point before the start of a short name.
  // With "shot.EXR" and ".exr" the last four of eight characters are compared.
  if (filter.size() > name.size())
    return false;
  return std::equal(filter.begin(), filter.end(), name.end() - filter.size(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

bool file_browser_list(const fs::path &directory, const std::string &filter,
                       std::vector<file_browser_entry> &entries, std::string &error)
{
  entries.clear();
  error.clear();
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (!ec)
  {
    // Advances with an error code, so a read failure ends the loop instead of throwing; the
    // entries gathered so far are still sorted below.
    for (const fs::directory_iterator end; it != end; it.increment(ec))
    {
      std::error_code type_ec;
      // Follows links, so that a link to a directory can be entered; a
      // broken link counts as a file.
      const bool is_directory = it->is_directory(type_ec);
      const std::string name = it->path().filename().string();
      if (is_directory || file_browser_matches(name, filter))
        entries.push_back({ name, is_directory });
      if (ec)
        break;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const file_browser_entry &a, const file_browser_entry &b) {
    if (a.is_directory != b.is_directory)
      return a.is_directory;
    return less_by_name(a.name, b.name);
  });
  if (ec)
  {
    error = "cannot read " + directory.string() + ": " + ec.message();
    return false;
  }
  return true;
}

fs::path file_browser_join(const fs::path &directory, const std::string &typed)
{
  // Handled apart because joining an empty name would only add a trailing separator.
  if (typed.empty())
    return tidy(directory);
  fs::path p(typed);
  if (typed == "~" || typed.compare(0, 2, "~/") == 0)
  {
    const char *home = std::getenv("HOME");
    // "~/maps" drops two characters and leaves "maps"; "~" alone drops one and leaves an empty
    // rest, which the min keeps within the range substr accepts. The separator that results is
    // removed by tidy. Without HOME the text is taken as an ordinary relative name.
    if (home && *home)
      p = fs::path(home) / typed.substr(std::min<size_t>(2, typed.size()));
  }
  // In "/a/b", typing "../c.exr" gives "/a/b/../c.exr", which tidy turns into "/a/c.exr".
  if (p.is_relative())
    p = directory / p;
  return tidy(p);
}

file_browser_outcome file_browser_resolve(const fs::path &directory, const std::string &typed,
                                          ImGuiFileBrowserFlags flags)
{
  const bool selecting_directory = flags & ImGuiFileBrowserFlags_SelectDirectory;
  // Directory selection wins when both flags are set, as it does in state::entering_name.
  const bool entering_name = !selecting_directory && (flags & ImGuiFileBrowserFlags_EnterNewFilename);
  const fs::path target = file_browser_join(directory, typed);
  std::error_code ec;
  // Tested before the modes differ, so typing an existing directory enters it in each of them,
  // even when a directory is wanted; that one is then taken with the Select button. A file system
  // error counts as "not a directory".
  if (fs::is_directory(target, ec))
    return { file_browser_navigate, target, "" };
  if (selecting_directory)
    return { file_browser_refuse, target, "not a directory: " + target.string() };
  const bool exists = fs::exists(target, ec);
  if (!entering_name)
  {
    if (exists)
      return { file_browser_select, target, "" };
    return { file_browser_refuse, target, "no such file: " + target.string() };
  }
  // A new file needs an existing folder, since the dialog does not create missing parents on the
  // way.
  if (!fs::is_directory(target.parent_path(), ec))
    return { file_browser_refuse, target, "no such directory: " + target.parent_path().string() };
  if (exists)
    return { file_browser_ask_overwrite, target,
             target.filename().string() + " exists; press Save again to replace it." };
  return { file_browser_select, target, "" };
}

namespace ImGui
{

struct FileBrowser::state
{
  // Settings
  ImGuiFileBrowserFlags flags = 0;
  std::string title;
  std::vector<std::string> filters;
  int filter_index = 0;

  // Where the dialog is and what it shows
  fs::path pwd;
  std::vector<file_browser_entry> entries;
  std::string list_error;
  // An index into entries, or -1 for none; it is meaningful only for the listing it was set on.
  int highlighted = -1;
  std::string path_text;
  std::string name_text;
  std::string new_directory_text;
  bool new_directory_open = false;
  std::string message;         // outcome of the last action, when it failed
  fs::path confirm_overwrite;  // a file that is replaced on a second Save

  // Open state and result
  bool opened = false;
  // Open may be called from another window or ID scope, while ImGui ties a popup to the ID stack
  // where OpenPopup is called. The request is therefore kept for Display.
  bool open_requested = false;
  bool popup_shown = false;  // the popup may still be open in the interface
  bool has_selected = false;
  fs::path selected;

  bool selecting_directory() const { return flags & ImGuiFileBrowserFlags_SelectDirectory; }
  bool entering_name() const { return !selecting_directory() && (flags & ImGuiFileBrowserFlags_EnterNewFilename); }
  std::string filter() const
  {
    // The index is limited to the last filter; with no filters the empty string matches every
    // name.
    return filters.empty() ? std::string() : filters[std::min<size_t>(filter_index, filters.size() - 1)];
  }

  void refresh()
  {
    file_browser_list(pwd, filter(), entries, list_error);
    // The old index could now point at a different entry.
    highlighted = -1;
  }

  void navigate(const fs::path &directory)
  {
    std::error_code ec;
    // Made absolute so that Up can climb above the directory the program started in; if that
    // fails, the path is used as given.
    fs::path absolute = fs::absolute(directory, ec);
    pwd = tidy(ec ? directory : absolute);
    path_text = pwd.string();
    message.clear();
    // A pending overwrite question ends when the directory changes, so the next Save asks again.
    // The name field is left alone, so a name typed earlier survives a move to another folder.
    confirm_overwrite.clear();
    refresh();
  }

  void select(const fs::path &p)
  {
    selected = p;
    has_selected = true;
    // The popup itself is closed at the end of Display, which sees this flag cleared.
    opened = false;
  }

  // A file name from the name field or the list, or a path typed into the
  // path field.
  void choose(const std::string &typed)
  {
    const file_browser_outcome outcome = file_browser_resolve(pwd, typed, flags);
    switch (outcome.action)
    {
    case file_browser_navigate:
      navigate(outcome.path);
      // The field held the directory's name, which would otherwise be offered as the file name
      // inside it.
      if (entering_name())
        name_text.clear();
      break;
    case file_browser_select:
      select(outcome.path);
      break;
    case file_browser_ask_overwrite:
      // The first Save on an existing file stores its path and shows the question; a second with
      // the same path accepts it. Another existing file replaces the stored path and is asked
      // about in turn.
      if (confirm_overwrite == outcome.path)
        select(outcome.path);
      else
      {
        confirm_overwrite = outcome.path;
        message = outcome.message;
      }
      break;
    case file_browser_refuse:
      message = outcome.message;
      break;
    }
  }

  void confirm()
  {
    const bool have_highlight = highlighted >= 0 && highlighted < int(entries.size());
    if (selecting_directory())
    {
      // A highlighted subdirectory is the choice; with none highlighted it is the directory being
      // shown.
      if (have_highlight && entries[highlighted].is_directory)
        select(pwd / entries[highlighted].name);
      else
        select(pwd);
      return;
    }
    std::string name;
    if (entering_name())
      name = name_text;
    else if (have_highlight && !entries[highlighted].is_directory)
      name = entries[highlighted].name;
    else if (have_highlight)
    {
      // When opening a file, the button on a highlighted directory enters it rather than returning
      // it.
      navigate(pwd / entries[highlighted].name);
      return;
    }
    if (name.empty())
    {
      message = entering_name() ? "enter a file name first" : "choose a file first";
      return;
    }
    choose(name);
  }

  void create_directory()
  {
    if (new_directory_text.empty())
      return;
    const fs::path target = file_browser_join(pwd, new_directory_text);
    std::error_code ec;
    // Returns false without an error code when the directory is already there, hence the two
    // reasons in the message below.
    if (fs::create_directory(target, ec))
    {
      new_directory_text.clear();
      new_directory_open = false;
      navigate(target);
    }
    else
      message = "cannot create " + target.string() + ": " +
                (ec ? ec.message() : std::string("it exists already"));
  }
};

FileBrowser::FileBrowser(ImGuiFileBrowserFlags flags) : s(new state)
{
  s->flags = flags;
  std::error_code ec;
  s->pwd = fs::current_path(ec);
}

FileBrowser::~FileBrowser() { delete s; }

void FileBrowser::SetTitle(const std::string &title) { s->title = title; }

void FileBrowser::SetTypeFilters(const std::vector<std::string> &filters)
{
  s->filters = filters;
  s->filter_index = 0;
  // A closed dialog needs no listing yet, as Open reads one through navigate.
  if (s->opened)
    s->refresh();
}

void FileBrowser::SetPwd(const fs::path &pwd)
{
  // While closed the path is only stored, and Open makes it absolute and lists it.
  if (s->opened)
    s->navigate(pwd);
  else
    s->pwd = pwd;
}

const fs::path &FileBrowser::GetPwd() const { return s->pwd; }

void FileBrowser::Open()
{
  // Drops an earlier result, so that HasSelected cannot report it for this opening.
  ClearSelected();
  s->opened = true;
  s->open_requested = true;
  s->new_directory_open = false;
  s->navigate(s->pwd);
}

void FileBrowser::Close() { s->opened = false; }
bool FileBrowser::IsOpened() const { return s->opened; }

void FileBrowser::Display()
{
  state &st = *s;
  // A dialog closed by Close still gets one more pass while its popup may be up, to take it down.
  if (!st.opened && !st.popup_shown)
    return;
  PushID(this);
  // The text after ### names the window, so that two dialogs with the same
  // title stay apart and a title change keeps the window.
  char id[64];
  std::snprintf(id, sizeof(id), "###filebrowser%p", static_cast<void *>(this));
  const std::string label = (st.title.empty() ? std::string("Choose a file") : st.title) + id;
  if (st.open_requested)
  {
    OpenPopup(label.c_str());
    st.open_requested = false;
  }
  if (!st.opened)
  {
    // Closed from outside since the last frame.
    if (BeginPopupModal(label.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings))
    {
      // ImGui closes the current popup only from between its begin and end calls, so the popup is
      // begun once more just for this.
      CloseCurrentPopup();
      EndPopup();
    }
    st.popup_shown = false;
    PopID();
    return;
  }
  const ImGuiIO &io = GetIO();
  SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // At a display of 1920 by 1080 this gives 640 by 420; at a width of 600 it gives 540. The
  // condition applies it only as the window appears, so the user can resize it afterwards.
  SetNextWindowSize(ImVec2(std::min(640.0f, io.DisplaySize.x * 0.9f), std::min(420.0f, io.DisplaySize.y * 0.9f)),
                    ImGuiCond_Appearing);
  bool keep_open = true;
  if (!BeginPopupModal(label.c_str(), &keep_open, ImGuiWindowFlags_NoSavedSettings))
  {
    // ImGui has closed the popup on its side, so the flags follow and the dialog counts as
    // cancelled, with no selection.
    st.opened = false;
    st.popup_shown = false;
    PopID();
    return;
  }
  st.popup_shown = true;

  // Where we are: up, and a path that can be typed.
  if (Button("Up"))
    st.navigate(st.pwd.parent_path().empty() ? st.pwd : st.pwd.parent_path());
  if (IsItemHovered())
    SetTooltip("Go to the parent directory.");
  SameLine();
  SetNextItemWidth(-1);
  // A typed path goes through choose like a file name, so it can enter a directory or pick a file
  // directly.
  if (InputText("##path", &st.path_text, ImGuiInputTextFlags_EnterReturnsTrue))
    st.choose(st.path_text);
  if (IsItemHovered())
    SetTooltip("Type a path and press Enter.");
  if (!st.list_error.empty())
    TextColored(error_colour, "%s", st.list_error.c_str());

  // The listing, with room below it for the rows that follow.
  int rows_below = 1;
  if (st.flags & ImGuiFileBrowserFlags_CreateNewDir)
    ++rows_below;
  if (st.entering_name())
    ++rows_below;
  if (st.filters.size() > 1)
    ++rows_below;
  if (!st.message.empty())
    ++rows_below;
  // One row for the buttons plus one for each optional part: a save dialog with the new directory
  // action, two filters and a message reserves five. The negative height passed to BeginChild
  // leaves that much space free below the list.
  const float footer = GetFrameHeightWithSpacing() * rows_below;
  BeginChild("##entries", ImVec2(0, -footer), true, ImGuiWindowFlags_HorizontalScrollbar);
  bool go_up = false;
  int enter_directory = -1;
  int pick_file = -1;
  if (st.pwd.has_parent_path() && st.pwd != st.pwd.root_path())
    if (Selectable("[D] ..", false, ImGuiSelectableFlags_AllowDoubleClick) && IsMouseDoubleClicked(0))
      go_up = true;
  // Only the visible rows are built: keyframe directories hold thousands
  // of files.
  ImGuiListClipper clipper;
  clipper.Begin(int(st.entries.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
    {
      const file_browser_entry &entry = st.entries[i];
      PushID(i);
      const std::string text = (entry.is_directory ? "[D] " : "    ") + entry.name;
      // Files are shown but cannot be picked when a directory is wanted: they
      // tell which directory is the right one.
      ImGuiSelectableFlags selectable_flags = ImGuiSelectableFlags_AllowDoubleClick;
      if (!entry.is_directory && st.selecting_directory())
        selectable_flags |= ImGuiSelectableFlags_Disabled;
      if (Selectable(text.c_str(), st.highlighted == i, selectable_flags))
      {
        st.highlighted = i;
        st.message.clear();
        // A single click copies the name into the field, so an existing file can be replaced or
        // its name edited.
        if (!entry.is_directory && st.entering_name())
          st.name_text = entry.name;
        if (IsMouseDoubleClicked(0))
          (entry.is_directory ? enter_directory : pick_file) = i;
      }
      PopID();
    }
  EndChild();
  // Acted on after the loop, which must not see the listing change.
  if (go_up)
    st.navigate(st.pwd.parent_path());
  else if (enter_directory >= 0)
    st.navigate(st.pwd / st.entries[enter_directory].name);
  else if (pick_file >= 0 && !st.selecting_directory())
    st.choose(st.entries[pick_file].name);

  if (!st.message.empty())
    TextColored(error_colour, "%s", st.message.c_str());

  if (st.flags & ImGuiFileBrowserFlags_CreateNewDir)
  {
    if (Button("New directory"))
      st.new_directory_open = !st.new_directory_open;
    if (st.new_directory_open)
    {
      SameLine();
      SetNextItemWidth(200);
      if (InputText("##newdir", &st.new_directory_text, ImGuiInputTextFlags_EnterReturnsTrue))
        st.create_directory();
      SameLine();
      if (Button("Create"))
        st.create_directory();
    }
  }

  if (st.entering_name())
  {
    SetNextItemWidth(-100);
    if (InputText("File name", &st.name_text, ImGuiInputTextFlags_EnterReturnsTrue))
      st.confirm();
  }

  if (st.filters.size() > 1)
  {
    SetNextItemWidth(150);
    // Returns a pointer into its argument, so the string must outlive the use; the temporary from
    // st.filter() lives until the BeginCombo call is complete.
    const auto shown = [](const std::string &filter) { return filter == ".*" ? "all files" : filter.c_str(); };
    if (BeginCombo("Type", shown(st.filter())))
    {
      for (int i = 0; i < int(st.filters.size()); ++i)
        if (Selectable(shown(st.filters[i]), i == st.filter_index))
        {
          st.filter_index = i;
          st.refresh();
        }
      EndCombo();
    }
  }

  const char *ok = st.selecting_directory() ? "Select" : st.entering_name() ? "Save" : "Open";
  if (Button(ok))
    st.confirm();
  SameLine();
  if (Button("Cancel"))
    st.opened = false;

  if ((st.flags & ImGuiFileBrowserFlags_CloseOnEsc) && IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
      IsKeyPressed(GetKeyIndex(ImGuiKey_Escape), false))
    st.opened = false;

  if (!keep_open)
    st.opened = false;
  // Choosing, Cancel and Escape only clear the flag; the popup is closed here, while it is still
  // the current one.
  if (!st.opened)
  {
    CloseCurrentPopup();
    st.popup_shown = false;
  }
  EndPopup();
  PopID();
}

bool FileBrowser::HasSelected() const { return s->has_selected; }
// Returns a copy, which stays valid after ClearSelected.
fs::path FileBrowser::GetSelected() const { return s->selected; }

void FileBrowser::ClearSelected()
{
  s->has_selected = false;
  s->selected.clear();
}

} // namespace ImGui

fs::path file_browser_folder_near(const fs::path &replaced, const fs::path &session_file, const fs::path &otherwise)
{
  // The replaced file is tried first and the session file only if that gives no existing folder.
  for (const fs::path &file : { replaced, session_file })
  {
    // A bare name ("ffmpeg", found on the PATH) says nothing of a folder.
    if (file.empty() || !file.has_parent_path())
      continue;
    std::error_code ec;
    fs::path whole = fs::absolute(file, ec).lexically_normal();
    // A directory written "/a/b/" is first reduced to "/a/b", so that the parent taken below is
    // "/a", the folder holding it.
    if (!whole.has_filename())
      whole = whole.parent_path();
    const fs::path folder = whole.parent_path();
    if (!ec && fs::is_directory(folder, ec))
      return folder;
  }
  std::error_code ec;
  if (!otherwise.empty() && fs::is_directory(otherwise, ec))
    return otherwise;
  return fs::path();
}

void file_browser_open_near(ImGui::FileBrowser &dialog, const fs::path &replaced, const fs::path &session_file,
                            const fs::path &otherwise)
{
  const fs::path folder = file_browser_folder_near(replaced, session_file, otherwise);
  // Must come before Open, which lists the stored directory; an empty result keeps the one from
  // last time.
  if (!folder.empty())
    dialog.SetPwd(folder);
  dialog.Open();
}
