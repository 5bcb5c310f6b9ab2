/*
 * Writes a vector of floats to a sound file in one call and reports failure as text instead of
 * throwing.
 */
#include "sound_file.h"

#include <sndfile.h>

std::string write_sound(const std::filesystem::path &path, int format, int channels, int rate,
                        const std::vector<float> &samples)
{
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file)
    return "cannot write " + path.string() + ": " + sf_strerror(nullptr);
  // Integer division drops an incomplete last frame: 7 samples in 2 channels make 3 frames.
  const sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
  const sf_count_t written = sf_writef_float(file, samples.data(), frames);
  std::string error;
  if (written != frames)
    error = "wrote " + std::to_string(written) + " of " + std::to_string(frames) + " frames to " + path.string();
  sf_close(file);
  return error;
}
