// Milliseconds per output frame of the colouring program on this machine's
// OpenGL (llvmpipe without a GPU), for two colouring texts, two output
// sizes and two sample counts; and the cost of a displayed frame while the
// picture stands still (the copy to the window alone).

#include <epoxy/gl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "colour.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "resource.h"

namespace
{

using clock_type = std::chrono::steady_clock;

// Strips of a plausible size with every channel filled.
const int W = 1024, H = 128, L = 8;

void make_keyframes(GLuint textures[8])
{
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> rgb(size_t(W) * H * L), nf(rgb.size()), de(rgb.size()), t(rgb.size());
  std::vector<unsigned> n(rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i)
  {
    rgb[i] = u(rng);
    nf[i] = u(rng);
    de[i] = u(rng) * 4 - 2;
    t[i] = u(rng);
    n[i] = unsigned(1000 + (i / W) % (H * L) * 37 + (i % 7));
  }
  struct
  {
    int unit;
    GLenum internal, format, type;
    const void *data;
    int w, h, l;
  } channels[8] = {
    { TEXTURE_R, GL_R16F, GL_RED, GL_FLOAT, rgb.data(), W, H, L },
    { TEXTURE_G, GL_R16F, GL_RED, GL_FLOAT, t.data(), W, H, L },
    { TEXTURE_B, GL_R16F, GL_RED, GL_FLOAT, nf.data(), W, H, L },
    { TEXTURE_N0, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, n.data(), W, H, L },
    { TEXTURE_NF, GL_R32F, GL_RED, GL_FLOAT, nf.data(), W, H, L },
    { TEXTURE_DEX, GL_R32F, GL_RED, GL_FLOAT, de.data(), W, H, L },
    { TEXTURE_DEY, GL_R32F, GL_RED, GL_FLOAT, de.data(), W, H, L },
    { TEXTURE_T, GL_R32F, GL_RED, GL_FLOAT, t.data(), W, H, L },
  };
  for (int i = 0; i < 8; ++i)
    textures[i] = gl_array_texture(channels[i].unit, GLint(channels[i].internal), channels[i].format, channels[i].type,
                                   channels[i].w, channels[i].h, channels[i].l, channels[i].data);
}

struct output_image
{
  GLuint texture = 0, fbo = 0;
  output_image(int w, int h) { gl_output_image(w, h, texture, fbo); }
  ~output_image()
  {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
  }
};

// Mean milliseconds of frame(), after one frame that builds the code, over
// at least three frames and about two seconds.
template <typename F> double time_frames(F frame)
{
  frame();
  glFinish();
  int frames = 0;
  const auto start = clock_type::now();
  double seconds = 0;
  while (frames < 3 || seconds < 2)
  {
    frame();
    glFinish();
    frames += 1;
    seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  }
  return seconds * 1000 / frames;
}

} // namespace



// With the argument "tracks", only the figures of the sixteen tracks.
int main(int argc, char **argv)
{
  const bool tracks_only = argc > 1 && std::string(argv[1]) == "tracks";
  gl_context ctx;
  if (!gl_context_create(ctx, false, 1920, 1080))
  {
    std::fprintf(stderr, "bench_colour: no OpenGL context\n");
    return 1;
  }
  std::printf("bench_colour: %s, %s\n", reinterpret_cast<const char *>(glGetString(GL_RENDERER)),
              ctx.glsl_version.c_str());
  GLuint keyframes[8];
  make_keyframes(keyframes);
  colour *clr = colour_new(ctx.glsl_version);
  const struct
  {
    int w, h;
  } sizes[] = { { 640, 360 }, { 1920, 1080 } };
  const char *presets[] = { "rgb-passthrough", "cycling-waves" };
  const int sample_counts[] = { 1, 16 };
  std::printf("%-16s %10s %8s %14s\n", "colouring", "size", "samples", "ms per frame");
  for (const char *preset : presets)
  {
    if (tracks_only)
      break;
    const std::filesystem::path file = std::filesystem::path(PELMORA_SOURCE_DIR) / "presets" / (std::string(preset) + ".glsl");
    if (!colour_set_colour(clr, file))
    {
      std::fprintf(stderr, "bench_colour: %s does not build:\n%s\n", preset, colour_get_shader_log(clr).c_str());
      return 1;
    }
    for (const auto &size : sizes)
    {
      output_image out(size.w, size.h);
      const double diag = std::hypot(double(size.w), double(size.h));
      for (int samples : sample_counts)
      {
        colour_set_samples(clr, samples);
        colour_set_shutter(clr, 0.5);
        double t = 0;
        const double ms = time_frames([&]
        {
          // every frame a new depth and time, as while the zoom plays
          t += 1.0 / 60;
          glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
          glViewport(0, 0, size.w, size.h);
          colour_draw(clr, 2.5 + t, 2.5 + t + 0.01, t, t + 0.5 / 60, false, 0, size.w / diag, size.h / diag,
                      20, L, size.w, size.h);
        });
        std::printf("%-16s %5dx%-4d %8d %14.1f\n", preset, size.w, size.h, samples, ms);
        std::fflush(stdout);
      }
    }
  }

  // Sixteen colouring parameters that tracks move within the shutter, each
  // read at every sample's own instant, against the same colouring with
  // the sixteen held as constants the compiler folds away: 1280 x 720, four
  // samples, for a light colouring and for the demo's.
  for (const char *preset : { "cycling-waves", "lit-bands" })
  {
    std::string text;
    {
      std::ifstream in(std::filesystem::path(PELMORA_SOURCE_DIR) / "presets" / (std::string(preset) + ".glsl"));
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t at = text.find("vec3 colour(void)");
    if (at == std::string::npos)
    {
      std::fprintf(stderr, "bench_colour: %s.glsl has no colour(void)\n", preset);
      return 1;
    }
    text.replace(at, std::strlen("vec3 colour(void)"), "vec3 waves(void)");
    std::string sum;
    for (int i = 0; i < 16; ++i)
      sum += (i ? " + p" : "p") + std::to_string(i);
    const std::string tail = "\nvec3 colour(void) { return waves() * (1.0 + 1e-3 * (" + sum + ")); }\n";
    std::string tracked, fixed;
    for (int i = 0; i < 16; ++i)
    {
      tracked += "uniform float p" + std::to_string(i) + "; // param 0.0 1.0 = 0.5\n";
      fixed += "const float p" + std::to_string(i) + " = 0.5;\n";
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const std::filesystem::path tracked_file = folder / "bench-colour-16-tracks.glsl";
    const std::filesystem::path fixed_file = folder / "bench-colour-16-constants.glsl";
    std::ofstream(tracked_file) << tracked << text << tail;
    std::ofstream(fixed_file) << fixed << text << tail;
    const int w = 1280, h = 720;
    output_image out(w, h);
    const double diag = std::hypot(double(w), double(h));
    const int channels = colour_first_param_channel + 16;
    std::vector<float> driven(size_t(channels) * colour_driven_instants);
    double ms[2] = { 0, 0 };
    // Alternated, so that a change of the machine's load falls on both.
    for (int round = 0; round < 3; ++round)
      for (int which = 0; which < 2; ++which)
      {
        if (!colour_set_colour(clr, which == 0 ? fixed_file : tracked_file))
        {
          std::fprintf(stderr, "bench_colour: the 16-parameter colouring does not build:\n%s\n",
                       colour_get_shader_log(clr).c_str());
          return 1;
        }
        colour_set_samples(clr, 4);
        colour_set_shutter(clr, 0.5);
        double t = 0;
        ms[which] += time_frames([&]
        {
          t += 1.0 / 60;
          // every channel a new line across the shutter, as a track gives
          for (size_t i = 0; i < driven.size(); ++i)
            driven[i] = float(std::fmod(t + 0.01 * double(i), 1.0));
          colour_set_driven(clr, driven.data(), channels);
          glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
          glViewport(0, 0, w, h);
          colour_draw(clr, 2.5 + t, 2.5 + t + 0.01, t, t + 0.5 / 60, false, 0, w / diag, h / diag, 20, L, w, h);
        }) / 3;
      }
    std::printf("%-16s %5dx%-4d %8d %14.1f   %s, 16 constants\n", preset, w, h, 4, ms[0], preset);
    std::printf("%-16s %5dx%-4d %8d %14.1f   %s, 16 tracks (%+.1f %%)\n", preset, w, h, 4, ms[1], preset,
                100 * (ms[1] - ms[0]) / ms[0]);
    std::filesystem::remove(tracked_file);
    std::filesystem::remove(fixed_file);
  }

  // A still picture: only the copy of the 1920 x 1080 image to a window of
  // the same size, mipmaps rebuilt once.
  {
    output_image out(1920, 1080);
    glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
    glViewport(0, 0, 1920, 1080);
    const double diag = std::hypot(1920.0, 1080.0);
    colour_set_samples(clr, 1);
    colour_draw(clr, 2.5, 2.5, 0, 0, false, 0, 1920 / diag, 1080 / diag, 20, L, 1920, 1080);
    const double ms = time_frames([&]
    {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glViewport(0, 0, 1920, 1080);
      colour_blit(clr);
    });
    std::printf("%-16s %5dx%-4d %8s %14.1f\n", "still (copy)", 1920, 1080, "-", ms);
  }

  colour_delete(clr);
  glDeleteTextures(8, keyframes);
  gl_context_destroy(ctx);
  return 0;
}
