// pelmora-strips: renders a Mandelbrot zoom as a directory of exponential-map
// EXR strips, one strip per doubling of the zoom, in the form pelmora reads.
//
// Geometry. Keyframe k covers the radii 2^-k down to 2^-(k+1) times the
// starting radius around the centre. Row 0 is the outer edge; row r lies at
// depth k + (r + 0.5) / height. Column c is the angle 2 pi (c + 0.5) / width
// measured clockwise from the positive real axis, because pelmora's flat view
// reads the angle with its y axis pointing down the screen: with the
// imaginary axis up, the picture then comes out unmirrored.
//
// Files are numbered in zoom-out order: 00000.exr is the deepest keyframe,
// which is what pelmora's default Reverse setting expects.
//
// Double precision limits sensible zooms to about 45 keyframes at a centre of
// magnitude 1; deeper strips are still written but turn blocky.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report.h"

namespace fs = std::filesystem;

namespace
{

const char *const usage_text =
  "Usage: pelmora-strips [options] --output DIR\n"
  "Renders a Mandelbrot zoom as exponential-map EXR strips for pelmora.\n"
  "\n"
  "  --output DIR          directory to write the strips to (created if missing)\n"
  "  --centre RE IM        zoom centre, real and imaginary part\n"
  "                        (default -0.743643887037151 0.131825904205330)\n"
  "  --radius R            radius of the outer edge of the first keyframe (default 2)\n"
  "  --keyframes K         number of keyframes, one per doubling of the zoom (default 40)\n"
  "  --width W             strip width in pixels; the height is W / 9, at least 1\n"
  "                        (default 512)\n"
  "  --iterations I        iteration limit (default 20000)\n"
  "  --channels LIST       comma-separated channels among N,NF,T,DEX,DEY,R,G,B\n"
  "                        (default all eight)\n"
  "  --threads T           worker threads (default: all cores)\n"
  "  --overwrite           write into a directory that already holds .exr files\n"
  "  --quiet               no progress or summary\n"
  "  --help                show this text\n"
  "  --version             show the version\n"
  "\n"
  "Width: one texel per pixel of the video needs strips pi times as wide as\n"
  "the video's diagonal (the flat view), or as wide as the video (the 360\n"
  "view); pelmora warns below half a texel per pixel.\n"
  "  video        flat view   360 view\n"
  "  640x360      2307        640\n"
  "  1280x720     4614        1280\n"
  "  1920x1080    6921        1920\n"
  "  3840x2160    13841       3840\n"
  "\n"
  "Channels: N (UINT) integer iteration count, 0xFFFFFFFF inside the set;\n"
  "NF (FLOAT) so that N + NF is the smooth iteration count; T (FLOAT) phase of\n"
  "the final iterate in turns; DEX, DEY (FLOAT) distance-estimate vector in\n"
  "pixels of the strip; R, G, B (HALF) a plain colouring in linear light.\n"
  "File 00000.exr is the deepest keyframe. Double precision resolves about 45\n"
  "keyframes at a centre of magnitude 1; deeper ones are written blocky.\n";

struct options
{
  double centre_re = -0.743643887037151;
  double centre_im = 0.131825904205330;
  double radius = 2;
  int keyframes = 40;
  int width = 512;
  uint32_t iterations = 20000;
  std::set<std::string> channels{"N", "NF", "T", "DEX", "DEY", "R", "G", "B"};
  unsigned threads = 0;
  fs::path output;
  bool overwrite = false;
  bool quiet = false;
};

const char *const known_channels[] = {"N", "NF", "T", "DEX", "DEY", "R", "G", "B"};

[[noreturn]] void fail(const std::string &message)
{
  report(REPORT_STRIPS, REPORT_ERROR, "%s", message.c_str());
  std::exit(1);
}

double parse_double(const char *option, const char *text)
{
  errno = 0;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value))
    fail(std::string(option) + " needs a finite decimal number, not \"" + text + "\"");
  return value;
}

long long parse_integer(const char *option, const char *text, long long low, long long high)
{
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high)
    fail(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
         std::to_string(high) + ", not \"" + text + "\"");
  return value;
}

std::set<std::string> parse_channels(const char *text)
{
  std::set<std::string> result;
  std::string list(text);
  size_t start = 0;
  while (start <= list.size())
  {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos)
      comma = list.size();
    const std::string name = list.substr(start, comma - start);
    if (std::find(std::begin(known_channels), std::end(known_channels), name) == std::end(known_channels))
      fail("unknown channel \"" + name + "\" (known: N,NF,T,DEX,DEY,R,G,B)");
    result.insert(name);
    start = comma + 1;
  }
  return result;
}

options parse_options(int argc, char **argv)
{
  options o;
  bool have_output = false;
  for (int i = 1; i < argc; ++i)
  {
    const std::string arg = argv[i];
    auto value = [&](int count = 1) {
      if (i + count >= argc)
        fail(arg + " needs " + (count == 1 ? "a value" : std::to_string(count) + " values"));
      i += count;
      return argv[i - count + 1];
    };
    if (arg == "--help" || arg == "-h")
    {
      std::fputs(usage_text, stdout);
      std::exit(0);
    }
    else if (arg == "--version" || arg == "-V")
    {
      std::printf("pelmora-strips version %s\n", PELMORA_VERSION_STRING);
      std::exit(0);
    }
    else if (arg == "--centre" || arg == "--center")
    {
      const char *re = value(2);
      o.centre_re = parse_double("--centre", re);
      o.centre_im = parse_double("--centre", argv[i]);
    }
    else if (arg == "--radius")
    {
      o.radius = parse_double("--radius", value());
      if (!(o.radius > 0))
        fail("--radius must be above 0");
    }
    else if (arg == "--keyframes")
      o.keyframes = int(parse_integer("--keyframes", value(), 1, 99999));
    else if (arg == "--width")
      o.width = int(parse_integer("--width", value(), 1, 1 << 16));
    else if (arg == "--iterations")
      o.iterations = uint32_t(parse_integer("--iterations", value(), 1, 0xFFFFFFFELL));
    else if (arg == "--channels")
      o.channels = parse_channels(value());
    else if (arg == "--threads")
      o.threads = unsigned(parse_integer("--threads", value(), 1, 4096));
    else if (arg == "--output" || arg == "-o")
    {
      o.output = value();
      have_output = true;
    }
    else if (arg == "--overwrite")
      o.overwrite = true;
    else if (arg == "--quiet")
      o.quiet = true;
    else
      fail("unknown option \"" + arg + "\" (see --help)");
  }
  if (!have_output || o.output.empty())
    fail("no --output directory given (see --help)");
  if (o.threads == 0)
    o.threads = std::max(1u, std::thread::hardware_concurrency());
  return o;
}

// The planar channel data of one strip.
struct strip
{
  int width = 0, height = 0;
  std::vector<uint32_t> N;
  std::vector<float> NF, T, DEX, DEY;
  std::vector<half> R, G, B;
};

struct pixel
{
  uint32_t n;
  float nf, t, dex, dey;
  float r, g, b;
};

const double escape_radius = 1024;

// One Mandelbrot orbit for the point c; pixel_size (in the plane's units)
// scales the distance estimate to strip pixels.
pixel evaluate(double cre, double cim, uint32_t limit, double pixel_size)
{
  const pixel interior{0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0};
  // The main cardioid and the period-2 disc never escape; skip their orbits.
  const double q = (cre - 0.25) * (cre - 0.25) + cim * cim;
  if (q * (q + (cre - 0.25)) <= 0.25 * cim * cim || (cre + 1) * (cre + 1) + cim * cim <= 0.0625)
    return interior;

  double zre = 0, zim = 0, dre = 0, dim = 0;
  // Brent's cycle check: an orbit that returns to a saved point is periodic.
  double saved_re = 0, saved_im = 0;
  uint32_t saved_at = 1;
  for (uint32_t n = 0; n < limit; ++n)
  {
    // dz' = 2 z dz + 1, then z' = z^2 + c
    const double ndre = 2 * (zre * dre - zim * dim) + 1;
    const double ndim = 2 * (zre * dim + zim * dre);
    dre = ndre;
    dim = ndim;
    const double nzre = zre * zre - zim * zim + cre;
    const double nzim = 2 * zre * zim + cim;
    zre = nzre;
    zim = nzim;
    const double z2 = zre * zre + zim * zim;
    if (z2 > escape_radius * escape_radius)
    {
      const double log_abs_z = 0.5 * std::log(z2);
      // Continuous count: n + 1 at |z| = escape radius, n at its square.
      const double mu = double(n + 1) + 1 - std::log2(log_abs_z / std::log(escape_radius));
      double whole = std::floor(mu);
      if (whole < 1)
        whole = 1;
      if (whole > double(0xFFFFFFFEu))
        whole = double(0xFFFFFFFEu);
      pixel p;
      p.n = uint32_t(whole);
      p.nf = float(std::clamp(mu - whole, 0.0, 1.0));
      double turns = std::atan2(zim, zre) / (2 * M_PI);
      turns -= std::floor(turns);
      p.t = float(turns);
      // Distance-estimate vector z log|z| / dz, pointing away from the set.
      const double d2 = dre * dre + dim * dim;
      double vre = 0, vim = 0;
      if (d2 > 0)
      {
        vre = (zre * dre + zim * dim) / d2 * log_abs_z;
        vim = (zim * dre - zre * dim) / d2 * log_abs_z;
      }
      p.dex = float(vre / pixel_size);
      p.dey = float(vim / pixel_size);
      // A plain colouring: cosine palette over the smooth count, darkened
      // towards the boundary.
      const double de = std::hypot(p.dex, p.dey);
      const double shade = std::tanh(de * 2);
      const double x = std::log2(mu) * 1.5;
      auto channel = [&](double offset) {
        const double srgb = 0.5 + 0.5 * std::cos(2 * M_PI * (x + offset));
        return float(std::pow(srgb * shade, 2.2));
      };
      p.r = channel(0.0);
      p.g = channel(0.15);
      p.b = channel(0.3);
      return p;
    }
    // Within 1e-8 of the saved point: an escaping orbit drifts that little
    // over a whole saving interval only where it would outlast any
    // iteration limit anyway, and a closer match costs interior points
    // near the boundary of a minibrot thousands of iterations more.
    const double dz = (zre - saved_re) * (zre - saved_re) + (zim - saved_im) * (zim - saved_im);
    if (dz < 1e-16)
      return interior;
    if (n + 1 == saved_at)
    {
      saved_re = zre;
      saved_im = zim;
      saved_at *= 2;
    }
  }
  return interior;
}

void render_rows(const options &o, int keyframe, strip &s, std::atomic<int> &next_row)
{
  for (int row; (row = next_row.fetch_add(1)) < s.height;)
  {
    const double depth = keyframe + (row + 0.5) / s.height;
    const double radius = o.radius * std::exp2(-depth);
    const double pixel_size = 2 * M_PI * radius / s.width;
    for (int column = 0; column < s.width; ++column)
    {
      const double angle = 2 * M_PI * (column + 0.5) / s.width;
      const double cre = o.centre_re + radius * std::cos(angle);
      const double cim = o.centre_im - radius * std::sin(angle);
      const pixel p = evaluate(cre, cim, o.iterations, pixel_size);
      const size_t at = size_t(row) * s.width + column;
      if (!s.N.empty())
        s.N[at] = p.n;
      if (!s.NF.empty())
        s.NF[at] = p.nf;
      if (!s.T.empty())
        s.T[at] = p.t;
      if (!s.DEX.empty())
        s.DEX[at] = p.dex;
      if (!s.DEY.empty())
        s.DEY[at] = p.dey;
      if (!s.R.empty())
        s.R[at] = half(p.r);
      if (!s.G.empty())
        s.G[at] = half(p.g);
      if (!s.B.empty())
        s.B[at] = half(p.b);
    }
  }
}

void write_strip(const options &o, const strip &s, const fs::path &path)
{
  Imf::Header header(s.width, s.height);
  header.compression() = Imf::ZIP_COMPRESSION;
  Imf::FrameBuffer frame;
  const size_t stride4 = sizeof(float), stride2 = sizeof(half);
  auto add = [&](const char *name, Imf::PixelType type, const void *base, size_t stride) {
    if (!o.channels.count(name))
      return;
    header.channels().insert(name, Imf::Channel(type));
    frame.insert(name, Imf::Slice(type, (char *)base, stride, stride * s.width));
  };
  add("N", Imf::UINT, s.N.data(), stride4);
  add("NF", Imf::FLOAT, s.NF.data(), stride4);
  add("T", Imf::FLOAT, s.T.data(), stride4);
  add("DEX", Imf::FLOAT, s.DEX.data(), stride4);
  add("DEY", Imf::FLOAT, s.DEY.data(), stride4);
  add("R", Imf::HALF, s.R.data(), stride2);
  add("G", Imf::HALF, s.G.data(), stride2);
  add("B", Imf::HALF, s.B.data(), stride2);
  // Written under a temporary name so that an interrupted run never leaves a
  // truncated strip that pelmora would pick up.
  fs::path temporary = path;
  temporary += ".part";
  try
  {
    {
      Imf::OutputFile file(temporary.string().c_str(), header);
      file.setFrameBuffer(frame);
      file.writePixels(s.height);
    }
    fs::rename(temporary, path);
  }
  catch (const std::exception &e)
  {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    fail("could not write " + path.string() + ": " + e.what());
  }
}

} // namespace

int main(int argc, char **argv)
{
  const options o = parse_options(argc, argv);

  std::error_code error;
  fs::create_directories(o.output, error);
  if (error)
    fail("could not create " + o.output.string() + ": " + error.message());
  if (!fs::is_directory(o.output, error))
    fail(o.output.string() + " is not a directory");
  if (!o.overwrite)
  {
    for (fs::directory_iterator i(o.output, error), end; !error && i != end; i.increment(error))
      if (i->path().extension() == ".exr")
        fail(o.output.string() + " already holds .exr files; choose an empty directory or pass --overwrite");
    if (error)
      fail("could not list " + o.output.string() + ": " + error.message());
  }

  // Neighbouring pixels closer than a few units in the last place of the
  // centre's coordinates can no longer be told apart.
  const double magnitude = std::max({std::abs(o.centre_re), std::abs(o.centre_im), o.radius * 1e-300});
  for (int keyframe = 0; keyframe < o.keyframes; ++keyframe)
  {
    const double pixel = 2 * M_PI * o.radius * std::exp2(-(keyframe + 1.0)) / std::max(o.width, 1);
    if (pixel < 8 * std::numeric_limits<double>::epsilon() * magnitude)
    {
      report(REPORT_STRIPS, REPORT_WARNING,
             "keyframes from %d on are deeper than double precision resolves; they will look blocky", keyframe);
      break;
    }
  }

  Imf::setGlobalThreadCount(int(o.threads));
  const bool progress = !o.quiet && isatty(fileno(stderr));

  strip s;
  s.width = o.width;
  s.height = std::max(1, int(std::lround(o.width / 9.0)));
  const size_t pixels = size_t(s.width) * s.height;
  auto allocate = [&](auto &plane, const char *name) {
    if (o.channels.count(name))
      plane.resize(pixels);
  };
  allocate(s.N, "N");
  allocate(s.NF, "NF");
  allocate(s.T, "T");
  allocate(s.DEX, "DEX");
  allocate(s.DEY, "DEY");
  allocate(s.R, "R");
  allocate(s.G, "G");
  allocate(s.B, "B");

  for (int keyframe = 0; keyframe < o.keyframes; ++keyframe)
  {
    std::atomic<int> next_row{0};
    std::vector<std::thread> workers;
    const unsigned count = std::min<unsigned>(o.threads, unsigned(s.height));
    for (unsigned t = 1; t < count; ++t)
      workers.emplace_back(render_rows, std::cref(o), keyframe, std::ref(s), std::ref(next_row));
    render_rows(o, keyframe, s, next_row);
    for (auto &w : workers)
      w.join();

    char name[32];
    std::snprintf(name, sizeof name, "%05d.exr", o.keyframes - 1 - keyframe);
    write_strip(o, s, o.output / name);
    if (progress)
      std::fprintf(stderr, "\rpelmora-strips: keyframe %d of %d", keyframe + 1, o.keyframes);
  }
  if (progress)
    std::fputc('\n', stderr);
  if (!o.quiet)
    std::printf("pelmora-strips: wrote %d strips of %dx%d to %s\n", o.keyframes, s.width, s.height,
                o.output.string().c_str());
  return 0;
}
