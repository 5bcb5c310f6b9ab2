/*
 * Runs both halves over one copy of the settings, so the late half sees the early one's changes,
 * then applies the difference from an untouched copy.
 */
#include "window_edit.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app.h"

std::string window_edit(app *a, const char *table, const window_half &early, const window_half &late, bool logged)
{
  const session_settings shown = app_settings(a);
  session_settings edit = shown;
  if (logged)
  {
    // The log ends with the window it saw begin.
    testing::internal::CaptureStdout();
    ImGui::LogToTTY();
  }
  early(edit);
  std::string text;
  if (logged)
  {
    // Flushes the log while stdout is still captured.
    ImGui::LogFinish();
    text = testing::internal::GetCapturedStdout();
  }
  late(edit);
  app_apply_edit(a, shown, edit, table, session_programs_run);
  return text;
}
