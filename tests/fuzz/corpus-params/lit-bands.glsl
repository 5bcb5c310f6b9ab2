// Smooth bands of the iteration count on a logarithmic scale, so that they
// keep their spacing as the zoom goes deeper; lit from the upper left
// through the direction of the distance estimate, and darkened where the
// set comes nearer than a pixel, so that the finest filaments are drawn as
// soft dark lines instead of noise. Nothing in it depends on the time: a
// zoom that stands still shows a still picture, unless a track moves one
// of its parameters. The interior is black.
// Reads N, NF, DEX and DEY; made for the flat (2D) view.

// Its parameters, each shown in the Colour window and animated by a track
// of its own ('param.hue_shift' and so on in a session's [tracks]):
// the bands' colours turned along their cycle (a track from 0 to 1 cycles
// them once), how many bands a doubling of the iteration count holds, and
// a warm glow along the filaments.
uniform float hue_shift; // param 0 4 = 0
uniform float band_density; // param 0.2 6 = 1.6
uniform float glow; // param 0 1 = 0

// Warm gold through red and violet to deep blue and back, in sRGB, turned
// by the hue shift (added to the phases first, so that a shift of 0 draws
// exactly what the bands drew before they had one).
vec3 band_colour(float x)
{
  return 0.5 + 0.5 * cos(2.0 * pi * (x + (vec3(0.0, 0.12, 0.3) + hue_shift)));
}

vec3 colour(void)
{
  if (getInterior())
    return vec3(0.0);
  float n = max(to_float(getN()), 1.0);
  // The distance estimate in output pixels, whatever the strips' width:
  // getDE() counts strip texels, and strips of pi times the picture's
  // diagonal have one texel per pixel.
  float texels = float(textureSize(DEX_0, 0).x);
  vec2 de = getDE() * (pi * length(vec2(ImageSize)) / texels);
  float d = length(de);

  vec3 c = sRGB2linear(band_colour(band_density * log2(n)));
  // Light from the upper left: faces turned towards it are brighter.
  vec2 normal = d > 0.0 ? de / d : vec2(0.0);
  float light = 0.7 + 0.45 * dot(normal, normalize(vec2(-1.0, 1.0)));
  c *= light;
  // Nearly black on the set's filaments, full colour from 0.8 pixels off.
  c *= 0.08 + 0.92 * smoothstep(0.0, 0.8, d);
  // The glow lights the few pixels around the filaments; none at all
  // without it, so that the bands draw as they always did.
  if (glow > 0.0)
    c += glow * vec3(0.9, 0.45, 0.12) * exp(-d);
  return c;
}
