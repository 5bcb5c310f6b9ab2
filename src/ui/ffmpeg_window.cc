#include "ffmpeg_window.h"

#include <imgui.h>

#include <string>

#include "ffmpeg.h"

namespace
{

void text_block(const std::string &text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

} // namespace

void ffmpeg_display(ffmpeg *enc, bool embedded)
{
  if (!enc)
    return;
  const bool open = embedded ? ImGui::BeginChild("Encoder", ImVec2(480, 270), false, ImGuiWindowFlags_HorizontalScrollbar)
                             : ImGui::Begin("Encoder", nullptr, ImGuiWindowFlags_HorizontalScrollbar);
  if (open)
  {
    // The mark first: a line that arrives before the parts are copied is
    // shown now and scrolled to on the next frame.
    const bool scroll = ffmpeg_take_log_scroll(enc);
    const ffmpeg_log_parts log = ffmpeg_get_log_parts(enc);
    text_block(log.lines);
    text_block(log.unfinished[0]);
    text_block(log.unfinished[1]);
    if (scroll)
      ImGui::SetScrollHereY(1.0f);
  }
  if (embedded)
    ImGui::EndChild();
  else
    ImGui::End();
}
