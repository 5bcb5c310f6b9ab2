// Sound files for tests and benchmarks, written by libsndfile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writes interleaved samples (whole frames of channels samples) in a
// libsndfile format such as SF_FORMAT_FLAC | SF_FORMAT_PCM_16; "" when all
// were written, else what went wrong.
std::string write_sound(const std::filesystem::path &path, int format, int channels, int rate,
                        const std::vector<float> &samples);
