// Palette files of the companion renderer (.qwp, .qwr): their settings as
// uniforms of the colouring program, their colours as the palette texture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qwp;

// Waves of the infinite-waves colouring that the library has room for.
constexpr int MultiWavesCountMax = 32;

// The settings of a palette file as read, before any conversion for the
// colouring program. Colour triples are stored in the file's order: blue,
// green, red.
struct qwp_settings
{
  double IterationsBias = 0;
  int ColorMethod = 0;
  float ColorOffset = 0;
  int Differences = 0;
  bool Flat = false;
  std::vector<uint8_t> InteriorColor; // at least 3 entries
  bool InverseTransition = false;
  float IterDiv = 0;
  uint64_t Iterations = 0;
  uint64_t IterationsMax = 0;
  uint64_t IterationsMin = 0;
  float JitterScale = 0;
  uint32_t JitterSeed = 0;
  bool JitterShape = false;
  bool MultiWavesEnabled = false;
  int MultiWavesCount = 0; // complete triples of MultiWaves, at most MultiWavesCountMax
  bool MultiWavesBlend = false;
  std::vector<int32_t> MultiWaves; // (period, unused, kind) triples
  std::vector<uint8_t> Palette;    // (blue, green, red) triples
  float PhaseColorStrength = 0;
  bool ShowGlitches = false;
  bool Slopes = false;
  float SlopeAngle = 0; // degrees
  float SlopePower = 0;
  float SlopeRatio = 0;
  bool Smooth = false;
  bool TextureEnabled = false;
  std::string TextureFile;
  float TextureMerge = 0;
  float TexturePower = 0;
  float TextureRatio = 0;
  bool sRGB = false;
  bool UseOpenGL = false;
  std::string GLSL; // unescaped
};

// Parses a whole file's content (any bytes); never fails on content:
// unknown or malformed lines are skipped or read as 0.
qwp *qwp_new(const std::string &text, double IterationsBias);
void qwp_delete(qwp *record);

// The settings as read; a record of none gives the all-zero settings.
const qwp_settings &qwp_get_settings(const qwp *record);

// The embedded GLSL colouring text, unescaped; empty when there is none.
std::string qwp_get_glsl(const qwp *record);

// The interior colour as (red, green, blue), converted to linear light when
// the palette is in sRGB.
void qwp_get_interior_colour(const qwp *record, float rgb[3]);

// Sends every palette uniform to the program in use and uploads the colours
// into the 1D texture bound on the active unit. Uniforms the program does
// not use are dropped.
void qwp_set_uniforms(unsigned int program, const qwp *record);
