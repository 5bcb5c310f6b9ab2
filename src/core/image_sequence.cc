// The image sequence, one of the encoder's outputs (encoder_output.h): a
// numbered PPM, PNG or OpenEXR file a frame, each written whole under its
// name in a folder beside the sequence, where the frames wait until the
// recording ends well and then take their places together
// (sequence_stage.h).

#include <new>
#include <string>
#include <vector>

#include "encoder_log.h"
#include "encoder_output.h"
#include "file_replace.h"
#include "image_file.h"
#include "report.h"
#include "sequence_stage.h"

namespace
{

struct sequence
{
  encoder_pass pass;
  encoder_log *log = nullptr;
  std::string failure; // why the last pass failed: lines, each with its end
  // The frames of the pass wait there until it ends well; null between passes.
  sequence_stage *stage = nullptr;

  // An image from the readback's pixels, before it is written
  std::vector<char> image_rgb;
  std::string image_file;
};

// Writes the next file of the sequence: head, then bytes of data. It waits
// beside the sequence, under the name it will have, for the end of the
// recording.
int write_image(sequence *s, const char *head, size_t head_bytes, const void *data, size_t bytes)
{
  int &frame = *s->pass.frame;
  const std::filesystem::path file = sequence_stage_file(s->stage, frame);
  const std::string name = ffmpeg_image_filename(s->pass.output, frame).string();
  frame += 1;
  encoder_log_set_unfinished(*s->log, "FRAME: " + name + " ...");
  auto fail = [&](const char *what, const std::string &reason)
  {
    encoder_log_end_unfinished(*s->log, what + name + "\n" + (reason.empty() ? "" : reason + "\n"));
    s->failure = (reason.empty() ? "the output " + name + " exists and overwrite is off" : reason) + "\n";
    return 1;
  };
  // Written whole beside its name and then moved there: a full disk leaves
  // no truncated image that would pass for a frame.
  std::string error;
  file_replacement *image = file_replacement_new(file, error);
  if (!image)
    return fail("ERROR: open failed: ", error);
  const bool written =
    file_replacement_write(image, head, head_bytes, error) && file_replacement_write(image, data, bytes, error);
  const bool committed = written && file_replacement_commit(image, true, error);
  file_replacement_delete(image);
  if (!committed)
    return fail("ERROR: write failed: ", error);
  encoder_log_add_unfinished(*s->log, " OK");
  return 0;
}

// The end of a pass: with keep its frames take their places, else they are
// dropped and the sequence stays as it was. 1 when they could not take
// their places.
int end_pass(sequence *s, bool keep)
{
  if (!s->stage)
    return 0;
  int status = 0;
  std::string removed, error;
  if (keep && !sequence_stage_commit(s->stage, *s->pass.frame, removed, error))
  {
    encoder_log_line(*s->log, "ERROR: " + error);
    s->failure = error + "\n";
    status = 1;
  }
  if (!removed.empty())
  {
    encoder_log_line(*s->log, removed);
    report(REPORT_SEQUENCE, REPORT_INFO, "%s", removed.c_str());
  }
  sequence_stage_delete(s->stage);
  s->stage = nullptr;
  return status;
}

void *create() { return new (std::nothrow) sequence; }

void destroy(void *data)
{
  sequence *s = static_cast<sequence *>(data);
  end_pass(s, true);
  delete s;
}

int start(void *data, const encoder_pass &pass, encoder_log &log)
{
  sequence *s = static_cast<sequence *>(data);
  s->failure.clear();
  s->pass = pass;
  s->log = &log;
  // The frames wait beside the sequence for the end of the recording. A
  // folder that takes no file, a frame there that must not be replaced
  // and another run of the same frames are all told now, before any frame
  // is drawn.
  std::string error;
  sequence_stage_delete(s->stage);
  s->stage = sequence_stage_new(pass.output, *pass.frame, pass.last, pass.overwrite, error);
  if (!s->stage)
  {
    s->failure = error + "\n";
    return 1;
  }
  encoder_log_clear(log);
  return 0;
}

// Writes the next image from a frame as the readback hands it over; 0 on
// success.
int write(void *data, const void *frame, size_t bytes)
{
  sequence *s = static_cast<sequence *>(data);
  if (!s->stage)
    return 1;
  const int w = s->pass.width, h = s->pass.height;
  const size_t pixels = size_t(w) * size_t(h);
  const ffmpeg_format format = s->pass.format;
  const std::string e = ffmpeg_ending(s->pass.output);
  std::string error;
  try
  {
    if (format == ffmpeg_format_linear_half)
    {
      if (!image_file_exr(w, h, frame, s->image_file, error))
      {
        s->failure = error + "\n";
        return 1;
      }
      return write_image(s, nullptr, 0, s->image_file.data(), s->image_file.size());
    }
    s->image_rgb.assign(static_cast<const char *>(frame), static_cast<const char *>(frame) + bytes);
  }
  catch (const std::bad_alloc &)
  {
    s->failure = "no memory for the image\n";
    return 1;
  }
  ffmpeg_pack_frame(format, s->image_rgb.data(), pixels);
  const int depth = format == ffmpeg_format_rgb16 ? 16 : 8;
  const size_t rgb_bytes = pixels * 3 * size_t(depth / 8);
  if (e == ".png")
  {
    if (!image_file_png(w, h, depth, s->image_rgb.data(), s->image_file, error))
    {
      s->failure = error + "\n";
      return 1;
    }
    return write_image(s, nullptr, 0, s->image_file.data(), s->image_file.size());
  }
  if (depth == 16)
    image_file_swap16(s->image_rgb.data(), pixels * 3);
  const std::string head = image_file_ppm_header(w, h, depth);
  return write_image(s, head.data(), head.size(), s->image_rgb.data(), rgb_bytes);
}

// Each image is written before write returns.
int flush(void *) { return 0; }

int finish(void *data) { return end_pass(static_cast<sequence *>(data), true); }

int abandon(void *data)
{
  end_pass(static_cast<sequence *>(data), false);
  return 0;
}

std::string failure(const void *data) { return static_cast<const sequence *>(data)->failure; }

} // namespace

const encoder_output_info image_sequence_output = {
  "the image sequence", create, destroy, start, write, flush, finish, abandon, failure,
};
