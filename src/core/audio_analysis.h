// Audio analysis: the soundtrack's loudness, spectrum and onsets at every
// video frame, which the colouring reads through getAudioLevel(),
// getAudioSpectrum(x) and getAudioOnset(). The values come from the file
// (decoded by libsndfile, transformed by FFTW), never from what the
// speakers play: a worker thread of the analysis computes them ahead of the
// play head into a table of one row per video frame, so playback at any
// speed, a seek and an unattended recording all see the same values for
// the same frame, and a recording needs no audio device. The realtime audio
// side takes no part in it.
//
// Every row is a function of the file and its own frame number alone, not
// of the order in which rows were computed: a frame analysed after a seek
// is byte for byte the frame of a recording from the start.
#pragma once

#include <cstddef>
#include <filesystem>

// One row: the values at one video frame's time, in a 0 to 1 scale.
enum
{
  AUDIO_ANALYSIS_BINS = 64,    // spectrum bins, 20 Hz to 20 kHz on a logarithmic axis
  AUDIO_ANALYSIS_LEVEL = 0,    // column of the level
  AUDIO_ANALYSIS_ONSET = 1,    // column of the onset
  AUDIO_ANALYSIS_SPECTRUM = 2, // column of the first spectrum bin
  AUDIO_ANALYSIS_COLUMNS = AUDIO_ANALYSIS_SPECTRUM + AUDIO_ANALYSIS_BINS,
  AUDIO_ANALYSIS_ROWS = 4, // rows handed to the colouring for one frame
};

// The scale of level and spectrum: linear in decibels, 0 at -60 dBFS and
// below (and for silence), 1 at full scale (an RMS of 1, or a sine whose
// peaks reach full scale when read as a spectrum).
double audio_analysis_scale(double amplitude);
// Centre frequency in Hz of spectrum bin 0 ... AUDIO_ANALYSIS_BINS - 1:
// 20 Hz times 1000 to the power bin / (bins - 1).
double audio_analysis_bin_frequency(int bin);
// The row of a time: floor(seconds * fps), 0 for earlier times.
int audio_analysis_row_of(double seconds, double fps);

struct audio_analysis;

// Null when the record cannot be made.
audio_analysis *audio_analysis_new();
// Stops the worker first.
void audio_analysis_delete(audio_analysis *an);

// Analyses a soundtrack file at fps rows a second, starting a worker for
// it. An empty path (silence, or no source) analyses nothing: every row
// reads 0. Nothing happens when the path, the rate and the file's size and
// modification time are those already set. False, with a message naming
// the file on standard error, when the file cannot be read; its rows read
// 0 then.
bool audio_analysis_set_source(audio_analysis *an, const std::filesystem::path &file, double fps);
std::filesystem::path audio_analysis_get_source(const audio_analysis *an);
// The rows a second of the source set; 0 without one.
double audio_analysis_get_fps(const audio_analysis *an);
// Counts the sources set, so a caller can tell that the values changed.
long long audio_analysis_get_generation(const audio_analysis *an);

// Copies rows first ... first + rows - 1, AUDIO_ANALYSIS_COLUMNS floats a
// row, into values. The worker is pointed at them, and the call waits up to
// wait_seconds for them. True when every row was ready; a row that was not
// reads 0, and rows past the end of the soundtrack read 0 and are ready.
bool audio_analysis_get_rows(audio_analysis *an, int first, int rows, float *values, double wait_seconds);

// Rows analysed for the current source, and the bytes it holds (table and
// buffers); for tests and benchmarks.
long long audio_analysis_get_rows_analysed(const audio_analysis *an);
std::size_t audio_analysis_get_memory(const audio_analysis *an);
