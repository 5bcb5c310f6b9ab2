// The output image: an RGBA8 texture on TEXTURE_OUTPUT_RGB with its
// framebuffer, the ring of four pixel-pack buffers that carries recorded
// frames to the encoder without stalling, and the Output window.
//
// [SECTION] Module state: the readback ring, the window's presets
// [SECTION] The record
// [SECTION] Readback ring
// [SECTION] Estimates and preset choice
// [SECTION] Output window

#include "output.h"

#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "ffmpeg.h"
#include "filebrowser.h"
#include "resource.h"
#include "widgets.h"
#include "utility.h"

struct output
{
  // GL objects
  GLuint tex = 0;
  GLuint fbo = 0;
};

namespace
{

// [SECTION] Module state: the readback ring, the window's presets

// One output at a time, shared by the whole program.

const int pipeline = 4;
GLuint pbo[pipeline] = {};
// Signalled once the frame read into the buffer of the same index has
// landed there; null while that buffer has no read in flight.
GLsync read_done[pipeline] = {};
void forget_reads(); // deletes the fences
std::ptrdiff_t bytes = 0; // of each buffer and of one frame
int buffer_width = 0, buffer_height = 0; // size of the texture and the buffers
GLuint output_texture = 0;

// Presets; entry 0 of each table is the custom entry.

struct size_preset
{
  const char *label;
  int width, height;
};
size_preset size_presets[] = {
  { "Custom", 1600, 900 },     { "640x360", 640, 360 },     { "1024x576", 1024, 576 },
  { "1280x720", 1280, 720 },   { "1920x1080", 1920, 1080 }, { "2560x1440", 2560, 1440 },
  { "3840x2160", 3840, 2160 }, { "1024x512", 1024, 512 },   { "2048x1024", 2048, 1024 },
  { "4096x2048", 4096, 2048 }, { "8192x4096", 8192, 4096 },
};
const int size_count = int(sizeof(size_presets) / sizeof(size_presets[0]));

struct value_preset
{
  const char *label;
  double value;
};
value_preset fps_presets[] = {
  { "Custom", 10 }, { "24", 24 }, { "25", 25 },   { "29.97", 29.97 }, { "30", 30 },
  { "50", 50 },     { "60", 60 }, { "100", 100 }, { "120", 120 },     { "144", 144 },
};
const int fps_count = int(sizeof(fps_presets) / sizeof(fps_presets[0]));
value_preset audio_bitrate_presets[] = {
  { "Custom", 320 }, { "64", 64 },   { "96", 96 },   { "128", 128 },  { "192", 192 },
  { "256", 256 },    { "384", 384 }, { "512", 512 }, { "Copy", -1 },
};
const int audio_bitrate_count = int(sizeof(audio_bitrate_presets) / sizeof(audio_bitrate_presets[0]));

int size_preset_selected = 1;
int fps_preset_selected = 2;
int audio_bitrate_preset_selected = 6;
bool first_run = true;
output_resize_result last_resize = output_resize_done;

std::unique_ptr<ImGui::FileBrowser> program_dialog;
std::unique_ptr<ImGui::FileBrowser> output_dialog;

template <typename Preset> int value_index(const Preset *presets, int count, double value)
{
  double values[16];
  for (int k = 0; k < count; ++k)
    values[k] = presets[k].value;
  return output_preset_index(values, count, value);
}

template <typename Preset> bool preset_combo(const char *label, int &selected, const Preset *presets, int count)
{
  const char *labels[16];
  for (int k = 0; k < count; ++k)
    labels[k] = presets[k].label;
  return ImGui::Combo(label, &selected, labels, count);
}

int nearest(double x) { return int(std::lround(x)); }

} // namespace

// [SECTION] The record

output *output_new()
{
  output *out = new (std::nothrow) output;
  if (!out)
    return nullptr;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glGenTextures(1, &out->tex);
  glBindTexture(GL_TEXTURE_2D, out->tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glGenFramebuffers(1, &out->fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, out->fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out->tex, 0);
  output_texture = out->tex;
  first_run = true;
  return out;
}

void output_delete(output *out)
{
  if (!out)
    return;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &out->tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &out->fbo);
  forget_reads();
  if (pbo[0])
    glDeleteBuffers(pipeline, pbo);
  for (GLuint &name : pbo)
    name = 0;
  bytes = 0;
  buffer_width = buffer_height = 0;
  if (output_texture == out->tex)
    output_texture = 0;
  program_dialog.reset();
  output_dialog.reset();
  delete out;
}

void output_bind_framebuffer(output *out)
{
  if (out)
    glBindFramebuffer(GL_FRAMEBUFFER, out->fbo);
}

int output_get_pipeline() { return pipeline; }

bool output_buffers_fit(int width, int height)
{
  return buffer_width == width && buffer_height == height && pbo[0] != 0;
}

// [SECTION] Readback ring

namespace
{

// A frame is read four frames before it is mapped, so its read has long
// finished on any working GL; past this the GL is taken for hung.
const GLuint64 read_timeout_ns = GLuint64(60) * 1000 * 1000 * 1000;

void forget_reads()
{
  for (GLsync &fence : read_done)
  {
    if (fence)
      glDeleteSync(fence);
    fence = nullptr;
  }
}

// Starts copying the reading framebuffer's pixels into buffer k, which is
// bound as the pixel-pack buffer, and marks when the copy is done. Returns
// at once where the GL copies in the background.
void start_read(int k, int width, int height)
{
  // Mesa's llvmpipe makes the copy on the processor here and first waits
  // for pending drawing into the image, but it misses the frame's drawing
  // when the display blit, which samples the image, was queued after it:
  // it then copies the frame before. It never misses drawing into the
  // framebuffer bound for drawing, so the one read from is bound for both
  // while the read is queued. Other drivers order the read after the
  // drawing by themselves and pay only for two bindings.
  GLint reading = 0, drawing = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawing);
  if (drawing != reading)
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(reading));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  if (drawing != reading)
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawing));
  if (read_done[k])
    glDeleteSync(read_done[k]);
  read_done[k] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

// Waits until the read into buffer k has landed; false when the GL fails
// or does not finish it in time. A buffer without a fence (none could be
// made) is left to the mapping to wait for.
bool finish_read(int k)
{
  if (!read_done[k])
    return true;
  const GLenum waited = glClientWaitSync(read_done[k], GL_SYNC_FLUSH_COMMANDS_BIT, read_timeout_ns);
  glDeleteSync(read_done[k]);
  read_done[k] = nullptr;
  return waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED;
}

} // namespace

output_resize_result output_resize(ffmpeg *enc, int width, int height)
{
  if (width <= 0 || height <= 0)
    return output_resize_too_small;
  GLint proxy_width = 0;
  glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxy_width);
  // The proxy accepts sizes whose buffers could not be addressed here.
  const double frame_bytes = 3.0 * double(width) * double(height);
  if (proxy_width == 0 || frame_bytes > double(PTRDIFF_MAX) / 2)
    return output_resize_too_big;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, output_texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenerateMipmap(GL_TEXTURE_2D);
  bytes = std::ptrdiff_t(width) * height * 3;
  buffer_width = width;
  buffer_height = height;
  forget_reads();
  if (pbo[0])
  {
    glDeleteBuffers(pipeline, pbo);
    for (GLuint &name : pbo)
      name = 0;
  }
  glGenBuffers(pipeline, pbo);
  for (GLuint name : pbo)
  {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, name);
    glBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_DYNAMIC_READ);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  ffmpeg_set_width(enc, width);
  ffmpeg_set_height(enc, height);
  return output_resize_done;
}

int output_record(ffmpeg *enc, int output_frame_index, bool draining)
{
  const int width = ffmpeg_get_width(enc);
  const int height = ffmpeg_get_height(enc);
  const int k = output_frame_index % pipeline;
  // Without buffers of the encoder's frame size a read would go to client
  // memory or past a buffer's end.
  if (!pbo[k] || bytes != std::ptrdiff_t(width) * height * 3)
  {
    std::fprintf(stderr, "OUTPUT ERROR: could not map buffer\n");
    return 1;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo[k]);
  if (output_frame_index >= pipeline)
  {
    if (!finish_read(k))
    {
      std::fprintf(stderr, "OUTPUT ERROR: frame %d was not read back within %d seconds\n",
                   output_frame_index - pipeline, int(read_timeout_ns / 1000000000));
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      return 1;
    }
    const void *data = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, bytes, GL_MAP_READ_BIT);
    if (!data)
    {
      std::fprintf(stderr, "OUTPUT ERROR: could not map buffer\n");
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      return 1;
    }
    int written = ffmpeg_write(enc, data, size_t(bytes));
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    // The last steps wait for the encoder, so that a frame lost at the very
    // end still fails its step instead of vanishing in the encoder's queue.
    if (written == 0 && draining)
      written = ffmpeg_flush(enc);
    if (written != 0)
    {
      std::fprintf(stderr, "OUTPUT ERROR: could not write buffer\n");
      glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      return 1;
    }
  }
  if (!draining)
    start_read(k, width, height);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return 0;
}

// [SECTION] Estimates and preset choice

output_antialiasing output_estimate_antialiasing(int width, int height, int keyframe_width, int projection)
{
  output_antialiasing aa;
  const double W = width, H = height, K = keyframe_width;
  if (projection == projection_equirectangular360)
  {
    const double a = W > 0 ? K / W : 0;
    aa.texels_per_pixel = a * a;
    aa.keyframe_width = width;
    aa.keyframe_height = 16 * nearest(W / 9 / 16);
    aa.output_width = keyframe_width;
    aa.output_height = keyframe_width / 2;
    return aa;
  }
  const double D = std::hypot(W, H);
  const double C = M_PI * D;
  const double a = C > 0 ? K / C : 0;
  aa.texels_per_pixel = a * a;
  aa.keyframe_width = nearest(C);
  aa.keyframe_height = nearest(C / 9);
  const double d = K / M_PI;
  aa.output_width = D > 0 ? nearest(d * W / D) : 0;
  aa.output_height = D > 0 ? nearest(d * H / D) : 0;
  return aa;
}

int output_preset_index(const double *values, int count, double value)
{
  for (int k = 0; k < count; ++k)
    if (values[k] == value)
      return k;
  return 0;
}

int output_size_preset_index(const int *widths, const int *heights, int count, int width, int height)
{
  for (int k = 0; k < count; ++k)
    if (widths[k] == width && heights[k] == height)
      return k;
  return 0;
}

// [SECTION] Output window

bool output_display_early(ffmpeg *enc, int keyframe_width, bool can_record, int projection, bool &emergency_stop)
{
  emergency_stop = false;
  if (!program_dialog)
  {
    program_dialog = std::make_unique<ImGui::FileBrowser>(ImGuiFileBrowserFlags_CloseOnEsc);
    program_dialog->SetTitle("FFmpeg Program Binary");
#ifdef _WIN32
    program_dialog->SetTypeFilters({ ".exe" });
#endif
    output_dialog =
      std::make_unique<ImGui::FileBrowser>(ImGuiFileBrowserFlags_EnterNewFilename | ImGuiFileBrowserFlags_CreateNewDir);
    output_dialog->SetTitle("Output Video File");
    output_dialog->SetTypeFilters({ ".mp4", ".mkv", ".mov", ".ppm" });
  }

  bool record = false;
  ImGui::Begin("Output", nullptr, ImGuiWindowFlags_HorizontalScrollbar);

  if (can_record)
  {
    record = button("Record", true);
    tooltip("Start rendering and encoding output video file.");
    ImGui::SameLine();
  }
  const float framerate = ImGui::GetIO().Framerate;
  ImGui::Text("Real-time %.1f mspf, %.1f fps", 1000.0 / double(framerate), double(framerate));
  emergency_stop = framerate < 2.0f;

  const std::string output_name = ffmpeg_get_output(enc).string();
  const bool sequence = ends_with(output_name, ".ppm");
  if (button("FFmpeg", !starts_with(ffmpeg_get_version(enc), "ffmpeg version ") && !sequence))
    program_dialog->Open();
  tooltip("Select FFmpeg program binary.");
  ImGui::SameLine();
  ImGui::TextUnformatted(ffmpeg_get_ffmpeg(enc).string().c_str());
  ImGui::TextUnformatted(ffmpeg_get_version(enc).c_str());

  bool advanced = ffmpeg_get_advanced(enc);
  if (ImGui::Checkbox("Advanced", &advanced))
    ffmpeg_set_advanced(enc, advanced);
  tooltip("Advanced FFmpeg settings.");
  if (advanced)
  {
    bool twopass = ffmpeg_get_twopass(enc);
    if (ImGui::Checkbox("Two Pass", &twopass))
      ffmpeg_set_twopass(enc, twopass);
    tooltip("Use two-pass FFmpeg encoding.");
  }
  else
  {
    if (button("Output", output_name.empty()))
      output_dialog->Open();
    tooltip("Select output video file.");
    ImGui::SameLine();
    bool overwrite = ffmpeg_get_overwrite(enc);
    const bool red = !overwrite && ffmpeg_get_output_exists(enc);
    if (red)
      ImGui::PushStyleColor(ImGuiCol_FrameBg, button_red);
    if (ImGui::Checkbox("Overwrite", &overwrite))
      ffmpeg_set_overwrite(enc, overwrite);
    if (red)
      ImGui::PopStyleColor();
    tooltip("Force overwrite of any existing file without warning.");
    ImGui::SameLine();
    ImGui::TextUnformatted(output_name.c_str());
  }

  // Resolution.
  {
    const size_preset previous = size_presets[size_preset_selected];
    int widths[size_count], heights[size_count];
    for (int k = 0; k < size_count; ++k)
    {
      widths[k] = size_presets[k].width;
      heights[k] = size_presets[k].height;
    }
    const int width = ffmpeg_get_width(enc), height = ffmpeg_get_height(enc);
    size_preset_selected = output_size_preset_index(widths, heights, size_count, width, height);
    if (size_preset_selected == 0)
    {
      size_presets[0].width = width;
      size_presets[0].height = height;
    }
    bool resolution_changed = size_presets[size_preset_selected].width != previous.width ||
                              size_presets[size_preset_selected].height != previous.height;
    ImGui::PushItemWidth(100);
    preset_combo("Resolution", size_preset_selected, size_presets, size_count);
    tooltip("Set output video frame size preset.");
    if (size_preset_selected == 0)
    {
      ImGui::SameLine();
      int dim[2] = { size_presets[0].width, size_presets[0].height };
      if (ImGui::InputInt2("##dim", dim))
      {
        size_presets[0].width = dim[0];
        size_presets[0].height = dim[1];
      }
      tooltip("Set custom output video frame size.");
    }
    ImGui::PopItemWidth();
    const size_preset &chosen = size_presets[size_preset_selected];
    resolution_changed |= chosen.width != width || chosen.height != height;
    if (resolution_changed || first_run)
    {
      last_resize = output_resize(enc, chosen.width, chosen.height);
      first_run = false;
    }
    if (last_resize == output_resize_too_small)
      ImGui::TextUnformatted("Invalid output resolution (too small)");
    else if (last_resize == output_resize_too_big)
      ImGui::TextUnformatted("Invalid output resolution (too big)");
  }

  // Antialiasing estimates.
  {
    const output_antialiasing aa =
      output_estimate_antialiasing(ffmpeg_get_width(enc), ffmpeg_get_height(enc), keyframe_width, projection);
    ImGui::Text("Antialiasing: %.3g texels per pixel", aa.texels_per_pixel);
    ImGui::Text("Keyframe resolution for AA=1: %dx%d", aa.keyframe_width, aa.keyframe_height);
    ImGui::Text("Output resolution for AA=1: %dx%d", aa.output_width, aa.output_height);
  }

  // Frame rate.
  {
    ImGui::PushItemWidth(100);
    const double fps = ffmpeg_get_fps(enc);
    fps_preset_selected = value_index(fps_presets, fps_count, fps);
    if (fps_preset_selected == 0)
      fps_presets[0].value = fps;
    preset_combo("FPS", fps_preset_selected, fps_presets, fps_count);
    tooltip("Set output video frame rate preset.");
    if (fps_preset_selected == 0)
    {
      ImGui::SameLine();
      ImGui::InputDouble("fps", &fps_presets[0].value, 0, 0, "%.8f");
      tooltip("Set custom output video frame rate.");
    }
    ImGui::PopItemWidth();
    if (fps_presets[fps_preset_selected].value != fps)
      ffmpeg_set_fps(enc, fps_presets[fps_preset_selected].value);
  }

  if (advanced)
  {
    if (std::string *pass_1 = ffmpeg_get_pass_1(enc))
      ImGui::InputText("Pass 1", pass_1);
    tooltip("FFmpeg first pass encoder command line arguments.");
    if (ffmpeg_get_twopass(enc))
    {
      if (std::string *pass_2 = ffmpeg_get_pass_2(enc))
        ImGui::InputText("Pass 2", pass_2);
      tooltip("FFmpeg second pass encoder command line arguments.");
    }
  }
  else
  {
    ImGui::PushItemWidth(100);
    int crf = ffmpeg_get_video_crf(enc);
    if (ImGui::InputInt("Video CRF", &crf, 1, 10))
      ffmpeg_set_video_crf(enc, crf < 0 ? 0 : crf > 51 ? 51 : crf);
    tooltip("Set video quality/size:\n0 lossless/incompatible\n1 best/largest\n20 good/large\n51 worst/smallest");
    ImGui::SameLine();
    const double kbps = ffmpeg_get_audio_kbps(enc);
    audio_bitrate_preset_selected = value_index(audio_bitrate_presets, audio_bitrate_count, kbps);
    if (audio_bitrate_preset_selected == 0)
      audio_bitrate_presets[0].value = kbps;
    if (preset_combo("Audio Bitrate", audio_bitrate_preset_selected, audio_bitrate_presets, audio_bitrate_count))
      ffmpeg_set_audio_kbps(enc, audio_bitrate_presets[audio_bitrate_preset_selected].value);
    tooltip("Set output video audio bitrate preset.");
    if (audio_bitrate_preset_selected == 0)
    {
      ImGui::SameLine();
      if (ImGui::InputDouble("kbps", &audio_bitrate_presets[0].value, 0, 0, "%.3f"))
        ffmpeg_set_audio_kbps(enc, audio_bitrate_presets[0].value);
      tooltip("Set custom output video audio bitrate.");
    }
    ImGui::PopItemWidth();
  }

  ImGui::TextUnformatted("Encoder log:");
  ffmpeg_display(enc, true);

  ImGui::End();
  return record;
}

void output_display_late(ffmpeg *enc)
{
  if (!program_dialog)
    return;
  program_dialog->Display();
  if (program_dialog->HasSelected())
  {
    ffmpeg_set_ffmpeg(enc, program_dialog->GetSelected());
    program_dialog->ClearSelected();
  }
  output_dialog->Display();
  if (output_dialog->HasSelected())
  {
    ffmpeg_set_output(enc, output_dialog->GetSelected());
    output_dialog->ClearSelected();
  }
}
