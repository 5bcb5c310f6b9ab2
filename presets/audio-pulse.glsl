// Colours that move with the music. The smooth iteration count runs through
// bands of a slowly turning rainbow; each band listens to its own part of
// the soundtrack's spectrum (bass in the outer bands of every cycle, treble
// in the inner ones) and glows while that part sounds; the whole picture
// brightens with the loudness, and the edges of the set flash on every
// beat. Without a soundtrack it is a dim, still rainbow.

const float cycle = 24.0; // iterations per cycle of the bands

vec3 colour(void)
{
  float level = getAudioLevel();
  float onset = getAudioOnset();
  if (getInterior())
    return vec3(0.03, 0.0, 0.06) * (1.0 + 6.0 * level) + vec3(0.25, 0.2, 0.3) * onset;
  float49 N = getN();
  float band = to_float(wrap(div(N, cycle)));
  float hue = to_float(wrap(div(N, 16.0 * cycle))) + 0.1 * getTime();
  float loud = getAudioSpectrum(band);
  loud *= loud;
  vec3 dim = hsv2rgb(vec3(hue, 0.8, 0.15 + 0.45 * level));
  vec3 glow = hsv2rgb(vec3(hue + 0.5 * band, 0.6, 1.0));
  vec3 c = mix(dim, glow, loud);
  // near the set the distance estimate is short: that is where it flashes
  float l = length(getDE());
  float edge = 1.0 / (1.0 + 0.5 * l);
  return c + edge * onset * vec3(1.0, 0.85, 0.7);
}
