// Colours that move with the music. The smooth iteration count runs through
// bands of a slowly turning rainbow, dim while the music is quiet and
// brighter as it gets louder; each band listens to its own part of the
// soundtrack's spectrum (bass in the outer bands of every cycle, treble in
// the inner ones) and glows while that part sounds, and the edges of the
// set flash on every beat. Without a soundtrack it is a dim, still rainbow.

const float cycle = 24.0; // iterations per cycle of the bands

vec3 colour(void)
{
  // typical music moves in the upper part of the 0 to 1 scale
  float loudness = smoothstep(0.5, 0.95, getAudioLevel());
  float beat = getAudioOnset();
  if (getInterior())
    return vec3(0.002, 0.0, 0.006) + vec3(0.03, 0.01, 0.06) * beat * beat;
  float49 N = getN();
  float band = to_float(wrap(div(N, cycle)));
  float hue = to_float(wrap(div(N, 8.0 * cycle))) + 0.05 * getTime();
  float part = smoothstep(0.35, 0.9, getAudioSpectrum(band));
  vec3 c = hsv2rgb(vec3(hue, 0.9, 0.02 + 0.25 * loudness * loudness));
  c += 0.6 * part * part * part * hsv2rgb(vec3(hue + 0.5 * band, 0.9, 1.0));
  // near the set the distance estimate is short: that is where it flashes
  float edge = exp(-0.5 * length(getDE()));
  return c + edge * beat * beat * vec3(1.0, 0.8, 0.6);
}
