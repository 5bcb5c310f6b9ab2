/*
 * Checks a file dialog at two levels: the free functions that filter names, list directories, join
 * typed paths and decide what a typed name means, and the ImGui dialog itself, driven frame by
 * frame with a simulated mouse and keyboard. Both levels work on a real scratch tree that each
 * test gets fresh, so expected listings and row numbers follow directly from the files SetUp
 * makes. The interface tests add a headless context on top of that tree and find widgets by
 * computing their positions from the dialog's layout. A dialog must have been shown for a frame
 * before such a position can be asked for.
 */
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "filebrowser.h"
#include "imgui_driver.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

// A fresh directory with a few files and directories, removed afterwards.
class Directory : public ::testing::Test
{
protected:
  // Expected listings and row numbers throughout the tests depend on what SetUp puts in here;
  // adding an entry shifts them.
  fs::path root;

  void SetUp() override
  {
    root = scratch_dir_make("pelmora-filebrowser");
    ASSERT_FALSE(root.empty());
    // The names cover an upper case extension, an extension that is not last (notes.csv.bak) and a
    // double one (archive.tar.gz).
    for (const char *name : { "b.csv", "A.CSV", "c.txt", "notes.csv.bak", "archive.tar.gz" })
      std::ofstream(root / name) << "x\n";
    fs::create_directory(root / "zeta");
    fs::create_directory(root / "Alpha");
    // A link to a directory has to count as a directory, both in listings and when its name is
    // typed.
    fs::create_directory_symlink(root / "zeta", root / "link-to-zeta");
    // The target is not created, so this link dangles: it is listed as a file and matches .csv,
    // but opening it must fail.
    fs::create_symlink(root / "missing", root / "broken.csv");
  }
  void TearDown() override { scratch_dir_remove(root); }

  // Flattens a listing to strings such as "D zeta" or "F b.csv", so that one vector comparison
  // checks order, kind and name together.
  std::vector<std::string> names(const std::string &filter)
  {
    std::vector<file_browser_entry> entries;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(file_browser_list(root, filter, entries, error));
    EXPECT_EQ(error, "");
    std::vector<std::string> result;
    for (const auto &entry : entries)
      result.push_back((entry.is_directory ? "D " : "F ") + entry.name);
    return result;
  }
};

} // namespace

TEST(FileBrowserFilter, MatchesExtensionsWithoutRegardToCase)
{
  // The filter is compared with the end of the name, dot included: "csv" fails against ".csv",
  // while ".csv" on its own passes. A filter may hold several dots, so "a.gz" fails against
  // ".tar.gz". Both "" and ".*" accept any name.
  const struct
  {
    const char *name, *filter;
    bool matches;
  } cases[] = {
    { "zoom.csv", ".csv", true },
    { "ZOOM.CSV", ".csv", true },
    { "zoom.csv.bak", ".csv", false },
    { "csv", ".csv", false },
    { ".csv", ".csv", true },
    { "a.tar.gz", ".tar.gz", true },
    { "a.gz", ".tar.gz", false },
    { "anything", "", true },
    { "anything", ".*", true },
    { "palette.qwp", ".qwr", false },
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_browser_matches(c.name, c.filter), c.matches) << c.name << " " << c.filter;
}

TEST_F(Directory, ListsDirectoriesFirstThenMatchingFiles)
{
  // The filter applies to files alone: the three directories stay so that the user can still move
  // around. notes.csv.bak drops out because .csv is not at its end.
  const std::vector<std::string> csv = { "D Alpha", "D link-to-zeta", "D zeta", "F A.CSV", "F b.csv",
                                         "F broken.csv" };
  EXPECT_EQ(names(".csv"), csv);
  const std::vector<std::string> all = { "D Alpha", "D link-to-zeta", "D zeta", "F A.CSV", "F archive.tar.gz",
                                         "F b.csv", "F broken.csv", "F c.txt", "F notes.csv.bak" };
  EXPECT_EQ(names(""), all);
  // No file here ends in .exr, yet the directories remain and the call still succeeds.
  const std::vector<std::string> none = { "D Alpha", "D link-to-zeta", "D zeta" };
  EXPECT_EQ(names(".exr"), none);
}

TEST_F(Directory, UnreadableDirectoriesReportAnError)
{
  // Three ways to fail: nothing there, a regular file, and a link whose target is missing.
  for (const fs::path &bad : { root / "does-not-exist", root / "c.txt", root / "broken.csv" })
  {
    // Starts with an entry in the list to prove that a failed call empties it instead of leaving
    // old rows behind.
    std::vector<file_browser_entry> entries = { { "stale", false } };
    std::string error;
    EXPECT_FALSE(file_browser_list(bad, "", entries, error)) << bad;
    EXPECT_TRUE(entries.empty()) << bad;
    EXPECT_NE(error.find(bad.string()), std::string::npos) << error;
  }
}

TEST_F(Directory, DialogsOpenBesideWhatTheyReplaceElseInTheSessionsFolder)
{
  const fs::path session = root / "zeta" / "s.toml";
  struct
  {
    // The default for the last member lets rows without a fallback stop after the expected folder.
    // An empty expected folder means that no existing one was found.
    fs::path replaced, session_file, folder, otherwise = {};
  } cases[] = {
    { root / "b.csv", session, root },                      // the replaced file's folder first
    { root / "zeta", {}, root },                            // a directory: the one holding it
    { root / "zeta" / "", {}, root },                       // also with a trailing separator
    { root / "gone" / "x.wav", session, root / "zeta" },   // its folder is gone: the session's
    { "ffmpeg", session, root / "zeta" },                   // a bare program name: the session's
    { {}, session, root / "zeta" },                         // nothing replaced yet
    { {}, {}, {} },                                         // nothing known: stays where it was
    { root / "gone" / "x.wav", root / "gone" / "s.toml", {} },
    { {}, {}, root / "Alpha", root / "Alpha" },             // nothing known: the fallback (the presets)
    { {}, session, root / "zeta", root / "Alpha" },         // which never beats the session's
    { {}, {}, {}, root / "gone" },                          // a fallback that is gone counts for nothing
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_browser_folder_near(c.replaced, c.session_file, c.otherwise), c.folder)
      << c.replaced << " / " << c.session_file;

  // With nothing to go by, the dialog opens in the directory it already had. In the second call
  // x.wav does not exist, which is no obstacle: its folder zeta does.
  ImGui::FileBrowser dialog;
  dialog.SetPwd(root / "Alpha");
  file_browser_open_near(dialog, {}, {});
  EXPECT_EQ(dialog.GetPwd(), root / "Alpha");
  file_browser_open_near(dialog, root / "zeta" / "x.wav", {});
  EXPECT_EQ(dialog.GetPwd(), root / "zeta");
  EXPECT_TRUE(dialog.IsOpened());
}

TEST_F(Directory, TypedNamesAreJoinedToTheDirectoryShown)
{
  // The final 1 overwrites an existing HOME, so the rows with ~ have a fixed answer whoever runs
  // the test.
  setenv("HOME", "/home/someone", 1);
  // Results are normalised: "./zeta/../Alpha" becomes root/Alpha and "zeta/" loses its separator,
  // which matters because paths with and without one compare unequal. An absolute path replaces
  // the directory shown. "~" expands alone or before a slash, so "~other" is an ordinary name.
  const struct
  {
    std::string typed;
    fs::path expected;
  } cases[] = {
    { "", root },
    { "zoom.csv", root / "zoom.csv" },
    { "zeta/zoom.csv", root / "zeta" / "zoom.csv" },
    { "zeta/", root / "zeta" },
    { "./zeta/../Alpha", root / "Alpha" },
    { "..", root.parent_path() },
    { "/tmp/x.csv", "/tmp/x.csv" },
    { "/tmp//y/", "/tmp/y" },
    { "~", "/home/someone" },
    { "~/z.csv", "/home/someone/z.csv" },
    { "~other", root / "~other" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_browser_join(root, c.typed), c.expected) << c.typed;
  // A trailing separator on the directory itself is dropped too.
  EXPECT_EQ(file_browser_join(root / "", ""), root);
}

TEST_F(Directory, TypedNamesResolveByDialogKind)
{
  const ImGuiFileBrowserFlags open = ImGuiFileBrowserFlags_CloseOnEsc;
  const ImGuiFileBrowserFlags save = ImGuiFileBrowserFlags_EnterNewFilename | ImGuiFileBrowserFlags_CreateNewDir;
  const ImGuiFileBrowserFlags directory = ImGuiFileBrowserFlags_SelectDirectory;
  // An existing directory is entered in each kind of dialog. A missing file is refused when
  // opening but accepted when saving, provided its parent is a directory: "c.txt/new.csv" fails
  // because c.txt is a file. The path is filled in for refusals as well.
  const struct
  {
    ImGuiFileBrowserFlags flags;
    std::string typed;
    file_browser_action action;
    fs::path path;
  } cases[] = {
    { open, "b.csv", file_browser_select, root / "b.csv" },
    { open, "new.csv", file_browser_refuse, root / "new.csv" },
    { open, "zeta", file_browser_navigate, root / "zeta" },
    { open, "link-to-zeta", file_browser_navigate, root / "link-to-zeta" },
    { save, "new.csv", file_browser_select, root / "new.csv" },
    { save, "zeta/new.csv", file_browser_select, root / "zeta" / "new.csv" },
    { save, "b.csv", file_browser_ask_overwrite, root / "b.csv" },
    { save, "nowhere/new.csv", file_browser_refuse, root / "nowhere" / "new.csv" },
    { save, "c.txt/new.csv", file_browser_refuse, root / "c.txt" / "new.csv" },
    { save, "Alpha", file_browser_navigate, root / "Alpha" },
    { directory, "Alpha", file_browser_navigate, root / "Alpha" },
    { directory, "b.csv", file_browser_refuse, root / "b.csv" },
  };
  for (const auto &c : cases)
  {
    const file_browser_outcome outcome = file_browser_resolve(root, c.typed, c.flags);
    EXPECT_EQ(outcome.action, c.action) << c.typed;
    EXPECT_EQ(outcome.path, c.path) << c.typed;
    // A message goes with exactly the two outcomes that keep the user waiting, refusal and the
    // overwrite question.
    EXPECT_EQ(outcome.message.empty(), c.action == file_browser_select || c.action == file_browser_navigate)
      << c.typed;
  }
}

namespace
{

// An interface context without a renderer: frames are built and ended, and
// nothing is drawn.
class Frames : public Directory
{
protected:
  void SetUp() override
  {
    Directory::SetUp();
    imgui_headless_create(ImVec2(1024, 576));
  }
  // The mouse at a point for a press and a release, a frame each; long
  // enough after the last click not to make a double click.
  void click(ImGui::FileBrowser &browser, ImVec2 at)
  {
    // The driver moves the mouse and calls back for each frame it needs, so the dialog sees press
    // and release in separate frames.
    imgui_click(at, [&] { frame(browser); });
  }
  void double_click(ImGui::FileBrowser &browser, ImVec2 at)
  {
    imgui_double_click(at, [&] { frame(browser); });
  }
  void type(ImGui::FileBrowser &browser, const std::string &text)
  {
    imgui_type_enter(text, [&] { frame(browser); });
  }

  // Places in the open dialog: the centre of listing row k (0 is ".."),
  // and the left end of the line k rows up from the bottom (0 is the line
  // with the Open, Save or Select button).
  static ImVec2 listing_row(int k)
  {
    // The position comes from the modal as last laid out, so the dialog must be open: without a
    // modal this pointer is null.
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    const ImGuiStyle &style = ImGui::GetStyle();
    // Steps over the path line at the top of the dialog and the padding at the top of the listing.
    // With a text height of 13 and a vertical spacing of 4, row 3 is then aimed at top + 3 * 17 +
    // 6.5.
    const float top = dialog->DC.CursorStartPos.y + ImGui::GetFrameHeightWithSpacing() + style.WindowPadding.y;
    return ImVec2(dialog->Pos.x + 60, top + k * (ImGui::GetTextLineHeight() + style.ItemSpacing.y) +
                                        ImGui::GetTextLineHeight() / 2);
  }
  static ImVec2 bottom_line(int k)
  {
    const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
    const ImGuiStyle &style = ImGui::GetStyle();
    const float bottom = dialog->Pos.y + dialog->Size.y - style.WindowPadding.y - style.ItemSpacing.y;
    return ImVec2(dialog->Pos.x + style.WindowPadding.x + 8,
                  bottom - k * ImGui::GetFrameHeightWithSpacing() - ImGui::GetFrameHeight() / 2);
  }

  void TearDown() override
  {
    // Undone in the reverse order of SetUp: the interface first, then the directory.
    imgui_headless_destroy();
    Directory::TearDown();
  }

  // Returns the title of the modal window shown, or "" when none is.
  std::string frame(ImGui::FileBrowser &browser, bool escape = false)
  {
    // Set on every frame, so a call without the argument also releases a key held in the one
    // before.
    ImGui::GetIO().KeysDown[imgui_escape_key] = escape;
    ImGui::NewFrame();
    ImGui::Begin("Some tool window");
    ImGui::Text("under the dialog");
    ImGui::End();
    browser.Display();
    ImGui::Render();
    EXPECT_NE(ImGui::GetDrawData(), nullptr);
    const ImGuiWindow *modal = ImGui::GetTopMostPopupModal();
    if (!modal)
      return "";
    const std::string name = modal->Name;
    // ImGui shows the part of a name before "###" and takes the identity from the rest. A name
    // without the marker comes back whole, as find then gives npos.
    return name.substr(0, name.find("###"));
  }
};

} // namespace

TEST_F(Frames, DisplaysEveryKindOfDialogOverGoodAndBadDirectories)
{
  const ImGuiFileBrowserFlags kinds[] = {
    ImGuiFileBrowserFlags_None,
    ImGuiFileBrowserFlags_CloseOnEsc,
    ImGuiFileBrowserFlags_CloseOnEsc | ImGuiFileBrowserFlags_EnterNewFilename | ImGuiFileBrowserFlags_CreateNewDir,
    ImGuiFileBrowserFlags_SelectDirectory | ImGuiFileBrowserFlags_CloseOnEsc,
  };
  // Four kinds over three directories make twelve dialogs. A directory that cannot be listed must
  // not keep the dialog from opening or close it later.
  for (const ImGuiFileBrowserFlags flags : kinds)
    for (const fs::path &pwd : { root, root / "does-not-exist", root / "c.txt" })
    {
      ImGui::FileBrowser browser(flags);
      browser.SetTitle("Import timeline");
      browser.SetTypeFilters({ ".csv", ".txt" });
      browser.SetPwd(pwd);
      EXPECT_EQ(frame(browser), "");
      EXPECT_FALSE(browser.IsOpened());
      browser.Open();
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(frame(browser), "Import timeline");
      EXPECT_TRUE(browser.IsOpened()) << flags << " " << pwd;
      EXPECT_FALSE(browser.HasSelected());
      browser.Close();
      // The result of the first frame after Close is left unchecked; the title has to be gone by
      // the second.
      frame(browser);
      EXPECT_EQ(frame(browser), "");
      EXPECT_FALSE(browser.IsOpened());
    }
}

TEST_F(Frames, EscapeClosesOnlyWhenAsked)
{
  for (const bool close_on_escape : { true, false })
  {
    ImGui::FileBrowser browser(close_on_escape ? ImGuiFileBrowserFlags_CloseOnEsc : ImGuiFileBrowserFlags_None);
    browser.SetPwd(root);
    browser.Open();
    frame(browser);
    frame(browser);
    // One frame with the key down and one with it up make a complete key press.
    frame(browser, true);
    frame(browser);
    EXPECT_EQ(browser.IsOpened(), !close_on_escape);
    EXPECT_FALSE(browser.HasSelected());
    // It opens again afterwards.
    browser.Open();
    frame(browser);
    frame(browser);
    EXPECT_TRUE(browser.IsOpened());
  }
}

// The first dialog is closed and drawn once more before the second opens, so any open state or
// directory shared through the title would show up in the checks below.
TEST_F(Frames, TwoDialogsWithTheSameTitleStayApart)
{
  ImGui::FileBrowser first, second;
  first.SetTitle("Choose");
  second.SetTitle("Choose");
  first.SetPwd(root);
  second.SetPwd(root / "zeta");
  first.Open();
  frame(first);
  first.Close();
  frame(first);
  second.Open();
  frame(second);
  frame(second);
  EXPECT_FALSE(first.IsOpened());
  EXPECT_TRUE(second.IsOpened());
  EXPECT_EQ(second.GetPwd(), root / "zeta");
}

TEST_F(Frames, DoubleClicksEnterDirectoriesAndOpenFiles)
{
  // The .csv filter hides c.txt, notes.csv.bak and archive.tar.gz, which is what puts b.csv on row
  // 5 and the broken link on row 6.
  ImGui::FileBrowser browser(ImGuiFileBrowserFlags_CloseOnEsc);
  browser.SetTypeFilters({ ".csv" });
  browser.SetPwd(root);
  browser.Open();
  frame(browser);
  frame(browser);
  // Rows: "..", Alpha, link-to-zeta, zeta, A.CSV, b.csv, broken.csv.
  double_click(browser, listing_row(3));
  EXPECT_EQ(browser.GetPwd(), root / "zeta");
  double_click(browser, listing_row(0));
  EXPECT_EQ(browser.GetPwd(), root);
  // A broken link cannot be opened; the dialog says so and stays.
  double_click(browser, listing_row(6));
  EXPECT_TRUE(browser.IsOpened());
  EXPECT_FALSE(browser.HasSelected());
  double_click(browser, listing_row(5));
  EXPECT_FALSE(browser.IsOpened());
  // The selection outlives the closed dialog, so the caller can collect it afterwards and then
  // clear it.
  ASSERT_TRUE(browser.HasSelected());
  EXPECT_EQ(browser.GetSelected(), root / "b.csv");
  browser.ClearSelected();
  EXPECT_FALSE(browser.HasSelected());
}

TEST_F(Frames, SavingOverAFileAsksFirst)
{
  ImGui::FileBrowser browser(ImGuiFileBrowserFlags_EnterNewFilename);
  browser.SetTypeFilters({ ".csv" });
  browser.SetPwd(root);
  browser.Open();
  frame(browser);
  frame(browser);
  click(browser, listing_row(5));  // b.csv goes into the name field
  click(browser, bottom_line(0));  // Save
  // The first Save merely raises the question: the dialog stays open and nothing counts as
  // selected yet.
  EXPECT_TRUE(browser.IsOpened());
  EXPECT_FALSE(browser.HasSelected());
  click(browser, bottom_line(0));  // Save again: replace it
  ASSERT_TRUE(browser.HasSelected());
  EXPECT_EQ(browser.GetSelected(), root / "b.csv");
}

TEST_F(Frames, NewDirectoryAndNewFileName)
{
  ImGui::FileBrowser browser(ImGuiFileBrowserFlags_EnterNewFilename | ImGuiFileBrowserFlags_CreateNewDir);
  browser.SetTypeFilters({ ".csv" });
  browser.SetPwd(root);
  browser.Open();
  frame(browser);
  frame(browser);
  click(browser, bottom_line(2));  // New directory
  // The 150 pixels lead past the button to the name field on the same line.
  click(browser, ImVec2(bottom_line(2).x + 150, bottom_line(2).y));
  type(browser, "renders");
  // Creating a directory also enters it, so the file name typed further down lands inside renders.
  EXPECT_TRUE(fs::is_directory(root / "renders"));
  EXPECT_EQ(browser.GetPwd(), root / "renders");
  // An existing name is refused without harm.
  click(browser, bottom_line(2));
  click(browser, ImVec2(bottom_line(2).x + 150, bottom_line(2).y));
  type(browser, "..");
  EXPECT_EQ(browser.GetPwd(), root / "renders");
  click(browser, bottom_line(2));  // folds the new directory line away
  click(browser, ImVec2(bottom_line(1).x + 50, bottom_line(1).y));  // the file name field
  type(browser, "zoom.csv");
  ASSERT_TRUE(browser.HasSelected());
  EXPECT_EQ(browser.GetSelected(), root / "renders" / "zoom.csv");
  // The dialog just reports the chosen path; creating the file is left to the caller.
  EXPECT_FALSE(fs::exists(root / "renders" / "zoom.csv"));
}

TEST_F(Frames, SelectingADirectory)
{
  // Select takes the highlighted row if there is one, otherwise the directory being shown.
  for (const bool highlight : { false, true })
  {
    ImGui::FileBrowser browser(ImGuiFileBrowserFlags_SelectDirectory);
    browser.SetPwd(root);
    browser.Open();
    frame(browser);
    frame(browser);
    if (highlight)
      click(browser, listing_row(1));  // Alpha
    click(browser, bottom_line(0));    // Select
    ASSERT_TRUE(browser.HasSelected()) << highlight;
    EXPECT_EQ(browser.GetSelected(), highlight ? root / "Alpha" : root);
  }
}

TEST_F(Frames, TypedPathsNavigateAndSelect)
{
  ImGui::FileBrowser browser;
  browser.SetPwd(root);
  browser.Open();
  frame(browser);
  frame(browser);
  const ImGuiWindow *dialog = ImGui::GetTopMostPopupModal();
  // Near the right end of the path line, beyond the text, so that a click leaves the cursor after
  // the last character and typing appends: "/zeta" turns root into root/zeta, then "/../c.txt"
  // leads back to root/c.txt.
  const ImVec2 path_field(dialog->Pos.x + dialog->Size.x - 30,
                          dialog->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
  click(browser, path_field);
  type(browser, "/zeta");
  EXPECT_EQ(browser.GetPwd(), root / "zeta");
  click(browser, path_field);
  type(browser, "/../c.txt");
  ASSERT_TRUE(browser.HasSelected());
  EXPECT_EQ(browser.GetSelected(), root / "c.txt");
  // A double click selects the whole path, to be typed anew.
  browser.Open();
  frame(browser);
  // Without the selection the absolute path would be appended to the old one instead of replacing
  // it.
  double_click(browser, path_field);
  type(browser, (root / "Alpha").string());
  EXPECT_EQ(browser.GetPwd(), root / "Alpha");
  double_click(browser, path_field);
  type(browser, (root / "nothing-here.csv").string());
  EXPECT_TRUE(browser.IsOpened());
  // The c.txt chosen earlier must be forgotten by now, although the test did not clear it.
  EXPECT_FALSE(browser.HasSelected());
}

TEST_F(Frames, LongListingsShowTheirFirstRows)
{
  const fs::path many = root / "many";
  fs::create_directory(many);
  for (int i = 0; i < 3000; ++i)
  {
    char name[32];
    // Zero padding to four digits makes name order equal number order for all 3000 files, k0002
    // before k0010.
    std::snprintf(name, sizeof(name), "k%04d.exr", i);
    std::ofstream(many / name) << "x";
  }
  ImGui::FileBrowser browser;
  browser.SetTypeFilters({ ".exr" });
  browser.SetPwd(many);
  browser.Open();
  frame(browser);
  frame(browser);
  // Row 0 is ".." and there are no subdirectories, so row 1 is k0000.exr and row 2 is k0001.exr.
  double_click(browser, listing_row(2));
  ASSERT_TRUE(browser.HasSelected());
  EXPECT_EQ(browser.GetSelected(), many / "k0001.exr");
}
