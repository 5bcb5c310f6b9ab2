// Palette files: reading speed of a large file, the cost of sending a
// palette's uniforms and texture on every draw, and the time of one output
// image coloured by the palette colouring with its heavier options.

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "colour.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "qwp.h"
#include "resource.h"
#include "scratch_dir.h"

namespace
{

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string palette_file(int colours, const std::string &extra, const char *glsl = "vec3 colour(void)\\n{\\n  return QW_Colour();\\n}\\n")
{
  std::mt19937 random(3);
  std::string text = "Colors: ";
  for (int i = 0; i < colours * 3; ++i)
    text += std::to_string(random() % 256) + (i + 1 < colours * 3 ? "," : "\r\n");
  text += "IterDiv: 1\r\nSmooth: 1\r\nShowGlitches: 1\r\n" + extra;
  return text + "GLSL: " + glsl + "\r\n";
}

} // namespace

int main()
{
  // The colour module raises the redraw flag; nothing here needs it.
  // Reading: a palette of 100000 colours with a long GLSL text.
  {
    std::string text = palette_file(100000, "MultiColors: 100,0,0,-50,0,1,30,0,2\r\n");
    text += "GLSL: " + std::string(200000, 'x') + "\\n\r\n";
    const int runs = 20;
    const auto start = std::chrono::steady_clock::now();
    size_t colours = 0;
    for (int i = 0; i < runs; ++i)
    {
      qwp *record = qwp_new(text, 1024);
      colours += qwp_get_settings(record).Palette.size() / 3;
      qwp_delete(record);
    }
    const double s = seconds_since(start) / runs;
    std::printf("qwp_new: %.2f MB in %.2f ms (%.0f MB/s), %zu colours\n", text.size() / 1e6, s * 1e3,
                text.size() / 1e6 / s, colours / runs);
  }

  gl_context ctx;
  if (!gl_context_create(ctx, false, 64, 64))
  {
    std::fprintf(stderr, "bench_palette: no OpenGL context\n");
    return 1;
  }

  // Sending: the uniforms and a 1024-colour texture, as on every draw.
  {
    colour *clr = colour_new(ctx.glsl_version);
    const std::filesystem::path path = scratch_dir_of_process() / "pelmora_bench_palette.qwp";
    std::ofstream(path, std::ios::binary) << palette_file(1024, "");
    if (!colour_set_colour(clr, path))
      std::fprintf(stderr, "%s\n", colour_get_shader_log(clr).c_str());
    GLint program = 0;
    std::string text = palette_file(1024, "");
    qwp *record = qwp_new(text, 1024);
    // the program in use after a build is the one the palette uniforms go to
    GLuint fbo = 0, image = 0;
    gl_render_target(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, image, fbo);
    glViewport(0, 0, 1, 1);
    colour_draw(clr, 0, 0, 0, 0, false, 0, 0.7, 0.7, 1, 1, 1, 1);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glActiveTexture(GL_TEXTURE0 + TEXTURE_PALETTE);
    const int calls = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
      qwp_set_uniforms(GLuint(program), record);
    glFinish();
    std::printf("qwp_set_uniforms with 1024 colours: %.1f us a call\n", seconds_since(start) / calls * 1e6);
    qwp_delete(record);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &image);
    colour_delete(clr);
    std::filesystem::remove(path);
  }

  // Drawing: 1280 x 720, one sample a pixel, keyframes of 2048 x 228 x 8
  // with random counts around a smooth depth ramp.
  {
    const int W = 2048, H = 228, L = 8, width = 1280, height = 720;
    std::mt19937 random(5);
    std::vector<uint32_t> N0(size_t(W) * H * L);
    std::vector<float> NF(N0.size()), T(N0.size()), DEX(N0.size()), DEY(N0.size());
    for (size_t i = 0; i < N0.size(); ++i)
    {
      const double depth = double(i / W) / H;
      N0[i] = 2000 + uint32_t(depth * 300) + random() % 7;
      NF[i] = float(random() % 1000) / 1000;
      T[i] = NF[i];
      DEX[i] = 0.5f + NF[i];
      DEY[i] = 0.25f;
    }
    std::vector<GLuint> textures;
    const float zero[1] = { 0 };
    textures.push_back(gl_array_texture(TEXTURE_N0, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, W, H, L, N0.data()));
    textures.push_back(gl_array_texture(TEXTURE_NF, GL_R32F, GL_RED, GL_FLOAT, W, H, L, NF.data()));
    textures.push_back(gl_array_texture(TEXTURE_T, GL_R32F, GL_RED, GL_FLOAT, W, H, L, T.data()));
    textures.push_back(gl_array_texture(TEXTURE_DEX, GL_R32F, GL_RED, GL_FLOAT, W, H, L, DEX.data()));
    textures.push_back(gl_array_texture(TEXTURE_DEY, GL_R32F, GL_RED, GL_FLOAT, W, H, L, DEY.data()));
    for (int unit : { TEXTURE_R, TEXTURE_G, TEXTURE_B })
      textures.push_back(gl_array_texture(unit, GL_R32F, GL_RED, GL_FLOAT, 1, 1, 1, zero));
    GLuint fbo = 0, image = 0;
    gl_render_target(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image, fbo);
    glViewport(0, 0, width, height);
    const double diagonal = std::hypot(width, height);
    // A software rasteriser runs every branch of QW_Colour under a mask, so
    // there the options cost little more than the plain palette does.
    struct
    {
      const char *what, *keys, *glsl;
    } cases[] = {
      { "the library alone (one count read, no palette colouring)", "", "vec3 colour(void) { return vec3(getN0() & 255u) / 255.0; }" },
      { "palette lookup alone", "", "vec3 colour(void) { return QW_Palette(to_float(wrap(div(float49_(getN1(), getN0(), 1.0 - getNF()), 1024.0)))); }" },
      { "palette", "", nullptr },
      { "palette, distance estimate central 3x3", "ColorMethod: 5\r\nDifferences: 2\r\n", nullptr },
      { "palette, numerical slopes", "Slopes: 1\r\nSlopePower: 50\r\nSlopeRatio: 50\r\n", nullptr },
      { "infinite waves blended, slopes", "MultiColor: 1\r\nBlendMC: 1\r\nMultiColors: 100,0,0,-50,0,1,30,0,2\r\n"
                                          "Slopes: 1\r\nSlopePower: 50\r\nSlopeRatio: 50\r\n", nullptr },
      { "texture warp, distance estimate laplacian", "TextureEnabled: 1\r\nTextureMerge: 0.5\r\nTexturePower: 2\r\n"
                                                     "TextureRatio: 50\r\nColorMethod: 8\r\nDifferences: 6\r\n", nullptr },
    };
    colour *clr = colour_new(ctx.glsl_version);
    const std::filesystem::path path = scratch_dir_of_process() / "pelmora_bench_palette_draw.qwp";
    for (const auto &c : cases)
    {
      std::ofstream(path, std::ios::binary) << (c.glsl ? palette_file(16, c.keys, c.glsl) : palette_file(16, c.keys));
      if (!colour_set_colour(clr, path))
      {
        std::fprintf(stderr, "%s\n", colour_get_shader_log(clr).c_str());
        continue;
      }
      glBindFramebuffer(GL_FRAMEBUFFER, fbo);
      colour_draw(clr, 2.5, 2.5, 0, 0, false, 0, width / diagonal, height / diagonal, 16, L, width, height);
      glFinish(); // the first draw pays for the driver's late compile
      // the fastest of a few draws: the machine may be shared
      double best = 1e9;
      for (int i = 0; i < 5; ++i)
      {
        const auto start = std::chrono::steady_clock::now();
        colour_draw(clr, 2.5 + 0.01 * i, 2.5 + 0.01 * i, 0, 0, false, 0, width / diagonal, height / diagonal, 16, L,
                    width, height);
        glFinish();
        best = std::min(best, seconds_since(start));
      }
      std::printf("draw %dx%d, %s: %.1f ms\n", width, height, c.what, best * 1e3);
    }
    std::filesystem::remove(path);
    colour_delete(clr);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &image);
    glDeleteTextures(GLsizei(textures.size()), textures.data());
  }
  gl_context_destroy(ctx);
  return 0;
}
