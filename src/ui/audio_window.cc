// The Audio window.

#include "audio_window.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <new>

#include <imgui.h>

#include "audio.h"
#include "audio_rt.h"
#include "filebrowser.h"
#include "widgets.h"

// What the window itself keeps between frames is the dialog; the values shown are fetched anew
// from the audio or the settings each time.
struct audio_window
{
  // The soundtrack dialog: one existing file, no directory, no new name
  ImGui::FileBrowser browser{ ImGuiFileBrowserFlags_CloseOnEsc };
};

// Null when memory runs out; both display functions accept that and return false.
audio_window *audio_window_new()
{
  audio_window *w = new (std::nothrow) audio_window;
  if (!w)
    return nullptr;
  w->browser.SetTitle("Soundtrack Audio File");
  w->browser.SetTypeFilters({ ".wav", ".flac" });
  return w;
}

void audio_window_delete(audio_window *w)
{
  delete w;
}

// Draws one frame. Changes to the sound go into edit rather than to au, the Reset button apart.
// The result is true only in a frame that wrote silence with its duration into edit; seeking,
// speed, volume and the like change edit without it. A soundtrack is reported by
// audio_display_late instead.
bool audio_display_early(audio_window *w, audio *au, session_settings::audio_part &edit,
                         const std::filesystem::path &session_file)
{
  if (!w || !au)
    return false;
  bool opened = false;
  if (ImGui::Begin("Audio", nullptr, tool_window_flags))
  {
    const bool have_source = audio_is_open(au);
    // The combo follows the source, not the last pick: a pick of
    // "Soundtrack" shows only once a file has been chosen.
    int source = audio_get_type(au) == audio_type_soundtrack ? 1 : 0;
    const char *sources[] = { "Silence", "Soundtrack" };
    bool picked = false;
    {
      // The block ends the life of this object right after the combo, so it cannot affect the
      // tooltip and the widgets below.
      red_while missing(!have_source);
      ImGui::SetNextItemWidth(100);
      picked = ImGui::Combo("##Audio", &source, sources, 2);
    }
    tooltip("Set audio source.");
    // Picking "Soundtrack" leaves edit alone and opens the dialog; cancelling it therefore keeps
    // the present source.
    if (picked && source == 1)
      file_browser_open_near(w->browser, audio_get_soundtrack(au), session_file);

    if (source == 0)
    {
      ImGui::SameLine();
      // Holds the current duration when the combo is used, so picking
      // "Silence" over a soundtrack keeps its length.
      double seconds = audio_get_duration(au);
      ImGui::SetNextItemWidth(200);
      const bool edited = ImGui::InputDouble("Duration", &seconds, 1, 60, "%.3fs");
      tooltip("Set duration in seconds.");
      // The pick alone is enough, without an edit of the number. A duration of zero or less is
      // dropped, and the field shows the current one again in the next frame.
      if ((edited || picked) && seconds > 0)
      {
        edit.sound = settings_sound_silence;
        edit.duration = seconds;
        opened = true;
      }
    }
    else
    {
      const std::filesystem::path soundtrack = audio_get_soundtrack(au);
      // Empty in the frame of a pick made before any file was chosen, since source already holds
      // the pick.
      if (!soundtrack.empty())
      {
        ImGui::SameLine();
        ImGui::Text("%s", soundtrack.string().c_str());
      }
      if (have_source)
      {
        ImGui::Text("Sample Rate: %.0fHz", audio_get_sample_rate(au));
        ImGui::SameLine();
        ImGui::Text("Channels: %d", audio_get_channels(au));
        ImGui::SameLine();
        ImGui::Text("Duration: %.3fs", audio_get_duration(au));
      }
    }

    if (have_source)
    {
      // The slider needs a float while edit keeps the time itself. Writing back only on a change
      // spares the time from being rounded to float in every frame.
      float time = float(edit.time);
      if (ImGui::SliderFloat("Time", &time, 0, float(audio_get_duration(au)), "%.3fs"))
        edit.time = time;
      tooltip("Seek to time in soundtrack.");

      if (ImGui::Button("Rewind"))
        edit.time = 0;
      tooltip("Seek to the start of the soundtrack.");
      ImGui::SameLine();
      if (ImGui::Button("Stop"))
        edit.playing = false;
      tooltip("Disable soundtrack play head advance.");
      ImGui::SameLine();
      if (ImGui::Button("Play"))
      {
        // At the end of a video that does not loop, from the start again.
        if (audio_get_at_end(au))
          edit.time = edit.speed < 0 ? audio_get_duration(au) : 0.0;
        edit.playing = true;
      }
      tooltip("Enable soundtrack play head advance; at the end, play from the start.");
      ImGui::SameLine();
      ImGui::Checkbox("Loop", &edit.loop);
      tooltip("Enable soundtrack play head loop around ends.");
      ImGui::SameLine();
      if (ImGui::Button("1x"))
        edit.speed = 1;
      tooltip("Set playback speed to 1x (normal speed).");
      ImGui::SameLine();
      float speed = float(edit.speed);
      ImGui::SetNextItemWidth(100);
      if (ImGui::SliderFloat("##Speed", &speed, -16, 16, "%.3fx"))
        edit.speed = speed;
      tooltip("Set playback speed (negative plays backwards).");
      ImGui::SameLine();
      ImGui::Checkbox("##Mute", &edit.mute);
      tooltip("Mute audio (set volume to -inf dB, 0.0).");
      ImGui::SameLine();
      // Shown as 10 log10 of the gain: -60 dB is a gain of 1e-6. A new
      // gain unmutes; the apply step sets the gain before the mute, so the
      // old gain never sounds in between.
      float db = 10 * std::log10(float(edit.volume));
      ImGui::SetNextItemWidth(100);
      if (ImGui::SliderFloat("##Volume", &db, -60, 10, "%.1fdB"))
      {
        // Undoes the logarithm above: 0 dB gives a gain of 1, 10 dB a gain of 10.
        edit.volume = std::pow(10.0f, db / 10);
        edit.mute = false;
      }
      tooltip("Set playback volume in dB (0 is full scale).");

      // Both conditions are needed, so a Stop in the middle shows no message.
      if (!audio_get_playing(au) && audio_get_at_end(au))
        wrapped_text(text_warning, "Stopped at the end. Space or Play starts again from the beginning.");

      ImGui::Text("Free Buffers: %d", audio_get_free_buffers(au));
      if (ImGui::IsItemHovered() && tooltip_allowed())
        ImGui::SetTooltip("Buffers of the player's pool (%d of %d frames each) free to take decoded soundtrack.\n"
                          "Silence decodes nothing and shows 0; while a soundtrack plays, a count near 0\n"
                          "means the decoding falls behind and the sound may drop out.",
                          AUDIO_RT_POOL, AUDIO_BLOCK_SIZE);
      const audio_errors errors = audio_get_errors(au);
      if (errors.request_overruns || errors.response_overruns || errors.read_underruns)
      {
        // The underrun count is divided by AUDIO_BLOCK_SIZE to give blocks, so less than a whole
        // block still brings up this line but reads as 0.
        ImGui::Text("Lost: %u requests, %u settings, %u blocks played as silence", unsigned(errors.request_overruns),
                    unsigned(errors.response_overruns), unsigned(errors.read_underruns / AUDIO_BLOCK_SIZE));
        tooltip("Requests to the decoder lost to a full queue, settings (speed, volume, seeks) lost on their way\n"
                "to the player, and blocks the player had no decoded sound for in time, played as silence.");
        ImGui::SameLine();
        if (ImGui::Button("Reset"))
          audio_reset_errors(au);
      }
    }
  }
  // ImGui wants End for each Begin, even when Begin returned false for a collapsed window, so it
  // stands outside the if.
  ImGui::End();
  return opened;
}

// Second half of the soundtrack choice begun in audio_display_early. It has to run in each frame,
// as Display is what draws the open dialog. True comes once per chosen file, with the kind of
// sound and the path set in edit; its duration is left as it was.
bool audio_display_late(audio_window *w, session_settings::audio_part &edit)
{
  if (!w)
    return false;
  w->browser.Display();
  if (!w->browser.HasSelected())
    return false;
  edit.sound = settings_sound_soundtrack;
  edit.soundtrack = w->browser.GetSelected();
  // The path must be taken before this. Without the clearing, HasSelected would stay true and the
  // same file would be reported again in the next frame.
  w->browser.ClearSelected();
  return true;
}
