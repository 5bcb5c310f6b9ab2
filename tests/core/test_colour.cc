// The colouring program: assembly from the shader library and a colouring
// file, compile reports, hot reload, settings, and drawing only on change.
// Real OpenGL (llvmpipe under Xvfb) on both GLSL version lines.

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "colour.h"
#include "qwp.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "resource.h"
#include "scratch_dir.h"

extern const char main_vert[];
extern const char main_frag[];

namespace fs = std::filesystem;

namespace
{

const char good_text[] = "vec3 colour(void)\n{\n  return vec3(0.25, 0.5, 1.0);\n}\n";
const char other_text[] = "vec3 colour(void)\n{\n  return vec3(1.0, 0.0, 0.0);\n}\n";
// An undeclared name on line 3 of the colouring text.
const char broken_text[] = "vec3 colour(void)\n{\n  return vec3(undeclared_name);\n}\n";

// A GL context of one version line, a scratch directory and a colour record.
class ColourTest : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    // A cached build skips the compiler and so its warnings.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-colour");
    ASSERT_FALSE(dir.empty());
    clr = colour_new(ctx.glsl_version);
    ASSERT_NE(clr, nullptr);
  }

  void TearDown() override
  {
    colour_delete(clr);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // Sets a file's modification time relative to now.
  static void touch(const fs::path &path, int seconds_from_now)
  {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
  }

  // Lets the watch poll run: more than a tenth of a second later.
  void next_poll() { now += 0.2; }
  double now = clock_seconds();

  gl_context ctx;
  fs::path dir;
  colour *clr = nullptr;
};

std::string version_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; }

// A small RGBA8 framebuffer to draw the output image into.
struct target
{
  GLuint fbo = 0, texture = 0;
  int w, h;
  target(int w_, int h_) : w(w_), h(h_) { gl_output_image(w, h, texture, fbo); }
  ~target()
  {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
  }
  void draw(colour *clr)
  {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, w, h);
    glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const double diag = std::hypot(double(w), double(h));
    colour_draw(clr, 0.5, 0.5, 0, 0, false, 0, w / diag, h / diag, 1, 1, w, h);
  }
  // The centre pixel, RGBA.
  std::array<unsigned char, 4> centre()
  {
    std::array<unsigned char, 4> p{};
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(w / 2, h / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  }
};

// Keyframe channel arrays of one layer of zeros on every unit, so that a
// draw reads defined data.
struct empty_keyframes
{
  GLuint textures[8] = {};
  empty_keyframes()
  {
    glGenTextures(8, textures);
    const int units[8] = { TEXTURE_R, TEXTURE_G, TEXTURE_B, TEXTURE_N0, TEXTURE_NF, TEXTURE_DEX, TEXTURE_DEY, TEXTURE_T };
    for (int i = 0; i < 8; ++i)
    {
      glActiveTexture(GL_TEXTURE0 + units[i]);
      glBindTexture(GL_TEXTURE_2D_ARRAY, textures[i]);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      const unsigned zero[1] = { 0 };
      if (units[i] == TEXTURE_N0)
        glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32UI, 1, 1, 1, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, zero);
      else
        glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, 1, 1, 1, 0, GL_RED, GL_FLOAT, zero);
    }
    glActiveTexture(GL_TEXTURE0);
  }
  ~empty_keyframes() { glDeleteTextures(8, textures); }
};

} // namespace

// Every shipped colouring text builds cleanly with the library: no errors
// and no warnings; so does the text embedded in every shipped palette file.
TEST_P(ColourTest, PresetsBuildCleanlyWithTheLibrary)
{
  const char *presets[] = { "audio-pulse", "binary-decomposition", "cycling-waves", "lit-bands", "multiwave",
                            "rainbow-fringe", "rgb-passthrough", "text-overlay" };
  std::vector<fs::path> files;
  for (const char *name : presets)
    files.push_back(fs::path(PELMORA_SOURCE_DIR) / "presets" / (std::string(name) + ".glsl"));
  for (const auto &entry : fs::directory_iterator(fs::path(PELMORA_SOURCE_DIR) / "presets"))
    if (entry.path().extension() == ".qwp")
      files.push_back(entry.path());
  EXPECT_GE(files.size(), std::size(presets) + 2);
  for (const fs::path &path : files)
  {
    const std::string name = path.filename().string();
    ASSERT_TRUE(fs::exists(path)) << path;
    std::string text = read_file(path);
    if (path.extension() == ".qwp")
    {
      qwp *palette = qwp_new(text, 1024);
      text = qwp_get_glsl(palette);
      qwp_delete(palette);
    }
    std::string log = "left from before";
    const GLuint program = colour_build_program(ctx.glsl_version, main_vert, main_frag, &text, log);
    EXPECT_NE(program, 0u) << name << "\n" << log;
    EXPECT_EQ(log, "") << name;
    glDeleteProgram(program);
    EXPECT_TRUE(colour_set_colour(clr, path)) << name << "\n" << colour_get_shader_log(clr);
  }
}

// Compiler messages about the colouring text count its own lines from 1
// and name it as source string 1. (Mesa gives the source number only to
// messages located at a single token, such as syntax errors; messages about
// whole expressions carry source 0 with the right line.)
TEST_P(ColourTest, ErrorsNameTheColouringTextsOwnLines)
{
  const struct
  {
    const char *text;
    int line;
  } cases[] = {
    { broken_text, 3 },
    { "vec3 colour(void) { return vec3(1.0) }\n", 1 },
    { "\n\n\n\n\nvec3 colour(void)\n{\n  float x = 1.0\n  return vec3(x);\n}\n", 9 },
    { "vec3 colour(void)\n{\n  return 1;\n}\n", 3 },
  };
  for (const auto &c : cases)
  {
    const std::string text = c.text;
    std::string log;
    EXPECT_EQ(colour_build_program(ctx.glsl_version, main_vert, main_frag, &text, log), 0u);
    EXPECT_EQ(log.rfind("\nfragment info:\n", 0), 0u) << log;
    const std::regex error(R"((\d+):(\d+)\(\d+\): error)");
    bool names_source_1 = false;
    int errors = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), error); it != std::sregex_iterator(); ++it)
    {
      errors += 1;
      EXPECT_EQ(std::stoi((*it)[2].str()), c.line) << log;
      names_source_1 |= (*it)[1].str() == "1";
    }
    EXPECT_GT(errors, 0) << log;
    EXPECT_TRUE(names_source_1) << log;
  }
}

// A colouring saved with a UTF-8 byte-order mark first builds as it would
// without one, and its lines keep their numbers.
TEST_P(ColourTest, ByteOrderMarkBeforeTheColouringIsSkipped)
{
  const std::string mark = "\xEF\xBB\xBF";
  write_file(dir / "marked.glsl", mark + good_text);
  EXPECT_TRUE(colour_set_colour(clr, dir / "marked.glsl")) << colour_get_shader_log(clr);
  EXPECT_TRUE(colour_get_compiled(clr));
  write_file(dir / "marked-broken.glsl", mark + "\n\nvec3 colour(void) { return vec3(1.0) }\n");
  EXPECT_TRUE(colour_set_colour(clr, dir / "marked-broken.glsl"));
  const std::string log = colour_get_shader_log(clr);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d+:3\(\d+\): error)"))) << log;
}

// A link failure (no colour() at all) is reported as such.
TEST_P(ColourTest, MissingColourFunctionIsALinkError)
{
  const std::string text = "float unrelated(void) { return 1.0; }\n";
  std::string log;
  EXPECT_EQ(colour_build_program(ctx.glsl_version, main_vert, main_frag, &text, log), 0u);
  EXPECT_NE(log.find("\nlink info:\n"), std::string::npos) << log;
}

// Bad colouring files are reported in the log and never leave a program
// behind; with an earlier program the warning line follows.
TEST_P(ColourTest, BadColouringFiles)
{
  long long generation = 0;
  write_file(dir / "empty.glsl", "");
  write_file(dir / "binary.glsl", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\x80", 14));
  write_file(dir / "palette.QWP", "Colors: 0,0,255\r\nGLSL: vec3 colour(void) { return vec3(1.0); }\r\n");
  fs::create_directories(dir / "folder.glsl");
  const struct
  {
    fs::path file;
    const char *message;
  } cases[] = {
    { dir / "missing.glsl", "ERROR: could not open shader file\n" },
    { dir / "folder.glsl", "ERROR: could not open shader file\n" },
    { "", "ERROR: could not open shader file\n" },
    { dir / "empty.glsl", "\nlink info:\n" },
    { dir / "binary.glsl", "\nfragment info:\n" },
    // capitals: read as GLSL text, which the palette syntax is not
    { dir / "palette.QWP", "\nfragment info:\n" },
  };
  for (const auto &c : cases)
  {
    EXPECT_FALSE(colour_set_colour(clr, c.file)) << c.file;
    EXPECT_FALSE(colour_get_compiled(clr));
    const std::string log = colour_get_shader_log(clr);
    EXPECT_EQ(log.rfind(c.message, 0), 0u) << c.file << ": " << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  }

  write_file(dir / "good.glsl", good_text);
  ASSERT_TRUE(colour_set_colour(clr, dir / "good.glsl")) << colour_get_shader_log(clr);
  for (const auto &c : cases)
  {
    generation = colour_get_generation(clr);
    EXPECT_TRUE(colour_set_colour(clr, c.file)) << c.file;
    EXPECT_NE(colour_get_generation(clr), generation);
    const std::string log = colour_get_shader_log(clr);
    EXPECT_EQ(log.rfind(c.message, 0), 0u) << c.file << ": " << log;
    const std::string warning = "WARNING: using previously compiled shader\n";
    ASSERT_GE(log.size(), warning.size());
    EXPECT_EQ(log.substr(log.size() - warning.size()), warning) << log;
  }
}

// A colouring or palette that is no regular file, or larger than 16 MiB,
// is refused at once with its reason in the log; a pipe never blocks the
// build. A program built before stays in use.
TEST_P(ColourTest, PipesDevicesAndHugeFilesAreRefused)
{
  ASSERT_EQ(mkfifo((dir / "pipe.glsl").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "pipe.qwp").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe.glsl", dir / "link.glsl");
  // Valid GLSL, one byte past the limit.
  const std::string huge = std::string(good_text) + "//" + std::string(text_file_limit - sizeof(good_text) - 1, 'x') + "\n";
  ASSERT_EQ(huge.size(), text_file_limit + 1);
  write_file(dir / "huge.glsl", huge);
  const struct
  {
    fs::path file;
    const char *reason;
  } cases[] = {
    { dir / "pipe.glsl", "is not a regular file" },
    { dir / "pipe.qwp", "is not a regular file" },
    { dir / "link.glsl", "is not a regular file" },
    { "/dev/zero", "is not a regular file" },
    { dir / "huge.glsl", "is larger than 16 MiB" },
  };
  write_file(dir / "good.glsl", good_text);
  for (const bool earlier : { false, true })
    for (const auto &c : cases)
    {
      if (earlier)
      {
        ASSERT_TRUE(colour_set_colour(clr, dir / "good.glsl"));
      }
      const std::string reason = "'" + c.file.string() + "' " + c.reason;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(colour_set_colour(clr, c.file), earlier) << c.file;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.file;
      EXPECT_EQ(colour_get_shader_log(clr), "ERROR: " + reason + "\n");
      EXPECT_EQ(colour_get_compiled(clr), earlier) << c.file;
    }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.glsl"));
}

// A palette file is built from its embedded text with an iteration bias of
// 1024; the palette and texture samplers always point at textures of their
// own, which start black.
TEST_P(ColourTest, PaletteFilesAndTheirTextures)
{
  empty_keyframes keyframes;
  target out(8, 8);
  const struct
  {
    const char *name;
    const char *glsl;
    int red;
  } cases[] = {
    // linear 0.5 encodes to sRGB 188
    { "bias.qwp", "vec3 colour(void)\\n{\\n  return vec3(IterationsBias / 2048.0, 0.0, 0.0);\\n}\\n", 188 },
    { "bias.qwr", "vec3 colour(void) { return vec3(IterationsBias / 2048.0, 0.0, 0.0); }", 188 },
    { "texture.qwp", "vec3 colour(void) { return texture(QWP_Texture, vec2(0.5)).rgb + vec3(0.5, 0.0, 0.0); }", 188 },
  };
  for (const auto &c : cases)
  {
    write_file(dir / c.name, std::string("Smooth: 1\r\nGLSL: ") + c.glsl + "\r\n");
    ASSERT_TRUE(colour_set_colour(clr, dir / c.name)) << c.name << "\n" << colour_get_shader_log(clr);
    out.draw(clr);
    EXPECT_NEAR(out.centre()[0], c.red, 1) << c.name;
    EXPECT_EQ(out.centre()[1], 0) << c.name;
  }

  // a plain GLSL file after a palette file: no bias, the palette sampler
  // still on its unit
  write_file(dir / "after.glsl",
             "vec3 colour(void) { return texelFetch(QWP_Palette, 0, 0).rgb + vec3(IterationsBias, 0.25, 0.0); }\n");
  ASSERT_TRUE(colour_set_colour(clr, dir / "after.glsl")) << colour_get_shader_log(clr);
  out.draw(clr);
  EXPECT_EQ(out.centre()[0], 0);
  EXPECT_NEAR(out.centre()[1], 137, 1);

  // a palette file without colouring text: a link error like any other
  write_file(dir / "colours-only.qwp", "Colors: 0,0,255\r\n");
  EXPECT_TRUE(colour_set_colour(clr, dir / "colours-only.qwp"));
  const std::string log = colour_get_shader_log(clr);
  EXPECT_NE(log.find("\nlink info:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: using previously compiled shader\n"), std::string::npos) << log;
}

// The getters a colouring calls, and the channels they read, come from its
// text: not from comments, not from a name that only begins like one, and
// for a palette file from what its colour method needs.
// The getters a colouring calls say which channels it reads, for the
// session's advice; the samplers its linker keeps say which it can sample
// at all, for the textures' storage.
TEST_P(ColourTest, ChannelsReadAreThoseOfTheGettersCalled)
{
  using uses = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using channels = std::set<std::string>;
  // A palette's colouring takes its method from uniforms, so its program
  // keeps every raw channel's sampler whichever method the file names.
  const channels palette_samples = { "DEX", "DEY", "N", "NF", "T" };
  const struct
  {
    const char *name;
    std::string text;
    uses expected;
    channels sampled;
  } cases[] = {
    { "getters.glsl",
      "// getRGB() would read R, G and B\n/* getT() too */\nfloat getNFx() { return 0.0; }\n"
      "vec3 colour(void)\n{\n  vec2 d = getDE ();\n  return vec3(to_float(getN()) + getNFx() + d.x, d.y, 0.0);\n}\n",
      { { "getDE()", { "DEX", "DEY" } }, { "getN()", { "N", "NF" } } },
      { "DEX", "DEY", "N", "NF" } },
    { "none.glsl", "vec3 colour(void) { return vec3(getZoomLog2(), getTime(), 0.0); }\n", {}, {} },
    { "interior.glsl", "vec3 colour(void) { return getInterior() ? vec3(0.0) : getRGB(); }\n",
      { { "getInterior()", { "N" } }, { "getRGB()", { "R", "G", "B" } } }, { "B", "G", "N", "R" } },
    { "distance.qwp", "ColorMethod: 7\r\nDifferences: 7\r\nGLSL: vec3 colour(void) { return QW_Colour(); }\r\n",
      { { "QW_Colour()", { "N", "NF", "DEX", "DEY" } } }, palette_samples },
    { "flat.qwp", "Flat: 1\r\nColorPhaseStrength: 2\r\nGLSL: vec3 colour(void) { return QW_Colour(); }\r\n",
      { { "QW_Colour()", { "N", "T" } } }, palette_samples },
  };
  for (const auto &c : cases)
  {
    write_file(dir / c.name, c.text);
    ASSERT_TRUE(colour_set_colour(clr, dir / c.name)) << c.name << "\n" << colour_get_shader_log(clr);
    uses found;
    for (const colour_channel_use &u : colour_get_channel_uses(clr))
      found.push_back({ u.getter, u.channels });
    EXPECT_EQ(found, c.expected) << c.name;
    EXPECT_EQ(colour_get_sampled_channels(clr), std::optional<channels>(c.sampled)) << c.name;
  }
  colour_reset(clr);
  EXPECT_TRUE(colour_get_channel_uses(clr).empty()) << "no program, no channels";
  EXPECT_EQ(colour_get_sampled_channels(clr), std::nullopt);
}

// Whether a colouring reads the keyframes only at its own samples decides
// whether a frame may be drawn before all its strips are in: any way to
// read elsewhere must say no.
TEST(ColourOwnSamples, OnlyBareGetterCallsAndNoInnerPartsCount)
{
  const struct
  {
    const char *text;
    bool own;
  } cases[] = {
    { "vec3 colour(void) { return getRGB(); }", true },
    { "vec3 colour(void) { vec2 d = getDE ( ); return vec3(to_float(getN()) + getNF() + d.x); }", true },
    { "// getN(ivec2(1, 0)) is not called\nvec3 colour(void) { return getRGB(); }", true },
    { "float getNFx() { return 1.0; }\nvec3 colour(void) { return vec3(getNFx()); }", true },
    { "vec3 colour(void) { return vec3(getTime(), getZoomLog2(), 0.0); }", true },
    { "vec3 colour(void) { return vec3(to_float(getN(ivec2(1, 0)))); }", false },
    { "vec3 colour(void) { return getRGB(Internal_tc); }", false },
    { "vec3 colour(void) { return vec3(GET(NF_0, vec4(0.5, 0.5, 3.0, 1.0))); }", false },
    { "vec3 colour(void) { return vec3(getDE(project(ivec2(0))), 0.0); }", false },
    { "#define READ getN\nvec3 colour(void) { return vec3(to_float(READ(ivec2(2, 0)))); }", false },
    { "vec3 colour(void) { float49 n[9]; getN3x3(n); return vec3(to_float(n[4])); }", false },
    { "vec3 colour(void) { return QW_Colour(); }", false },
  };
  for (const auto &c : cases)
    EXPECT_EQ(colour_reads_own_samples_only(c.text), c.own) << c.text;
}

// A build that succeeds with warnings keeps the program and the warnings.
TEST_P(ColourTest, WarningsOfAGoodBuildStayVisible)
{
  write_file(dir / "warn.glsl", "float unset;\nvec3 colour(void)\n{\n  return vec3(unset);\n}\n");
  EXPECT_TRUE(colour_set_colour(clr, dir / "warn.glsl"));
  const std::string log = colour_get_shader_log(clr);
  EXPECT_NE(log.find("\nfragment info:\n"), std::string::npos) << log;
  EXPECT_NE(log.find(":4(14): warning"), std::string::npos) << log;
}

// Live editing: a broken save keeps the last good image, a newer good save
// rebuilds, a vanished file is polled quietly, an older copy is ignored.
TEST_P(ColourTest, WatchedFileHotReload)
{
  long long generation = 0;
  empty_keyframes keyframes;
  target out(16, 8);
  const fs::path file = dir / "live.glsl";
  write_file(file, good_text);
  touch(file, -100);
  ASSERT_TRUE(colour_set_colour(clr, file)) << colour_get_shader_log(clr);
  ASSERT_TRUE(colour_set_watch(clr, true));
  out.draw(clr);
  const auto good_pixel = out.centre();
  EXPECT_NEAR(good_pixel[2], 255, 1);

  // Nothing changed: no rebuild, no redraw request.
  next_poll();
  generation = colour_get_generation(clr);
  colour_compile_shader(clr, false, now);
  EXPECT_EQ(colour_get_generation(clr), generation);

  // A broken save.
  write_file(file, broken_text);
  touch(file, -90);
  next_poll();
  colour_compile_shader(clr, false, now);
  EXPECT_TRUE(colour_get_compiled(clr));
  std::string log = colour_get_shader_log(clr);
  EXPECT_NE(log.find("1:3("), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: using previously compiled shader\n"), std::string::npos) << log;
  out.draw(clr);
  EXPECT_EQ(out.centre(), good_pixel);

  // Polls closer together than a tenth of a second see nothing.
  write_file(file, other_text);
  touch(file, -80);
  now += 0.2;
  colour_compile_shader(clr, false, now);
  generation = colour_get_generation(clr);
  write_file(file, good_text);
  touch(file, -70);
  now += 0.05;
  colour_compile_shader(clr, false, now);
  EXPECT_EQ(colour_get_generation(clr), generation);
  out.draw(clr);
  EXPECT_NEAR(out.centre()[0], 255, 1) << "the red save was built";

  // Deleted while an editor saves: nothing is reported.
  const std::string log_before = colour_get_shader_log(clr);
  fs::remove(file);
  next_poll();
  colour_compile_shader(clr, false, now);
  EXPECT_EQ(colour_get_shader_log(clr), log_before);
  EXPECT_TRUE(colour_get_compiled(clr));

  // Restored from an older copy: not rebuilt.
  write_file(file, good_text);
  touch(file, -200);
  next_poll();
  generation = colour_get_generation(clr);
  colour_compile_shader(clr, false, now);
  EXPECT_EQ(colour_get_generation(clr), generation);
  out.draw(clr);
  EXPECT_NEAR(out.centre()[0], 255, 1);

  // A newer good save: rebuilt and redrawn.
  touch(file, -10);
  next_poll();
  colour_compile_shader(clr, false, now);
  EXPECT_NE(colour_get_generation(clr), generation);
  EXPECT_EQ(colour_get_shader_log(clr), "");
  out.draw(clr);
  EXPECT_EQ(out.centre(), good_pixel);

  // Not watching: the file is left alone.
  colour_set_watch(clr, false);
  write_file(file, other_text);
  touch(file, -5);
  next_poll();
  generation = colour_get_generation(clr);
  colour_compile_shader(clr, false, now);
  EXPECT_EQ(colour_get_generation(clr), generation);
}

// Each record keeps the messages of its own builds.
TEST_P(ColourTest, EachRecordKeepsItsOwnLog)
{
  write_file(dir / "broken.glsl", broken_text);
  colour *other = colour_new(ctx.glsl_version);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(colour_set_colour(clr, dir / "broken.glsl"));
  EXPECT_NE(colour_get_shader_log(clr).find("\nfragment info:\n"), std::string::npos);
  EXPECT_EQ(colour_get_shader_log(other), "No shader selected");
  colour_delete(other);
  EXPECT_EQ(colour_get_shader_log(nullptr), "");
}

// Each setter stores its value clamped and raises the redraw flag only on a
// real change.
TEST_P(ColourTest, SettersClampAndRaiseChangedOnChange)
{
  long long generation = 0;
  EXPECT_EQ(colour_get_samples(clr), 1);
  EXPECT_DOUBLE_EQ(colour_get_shutter(clr), 0.5);
  EXPECT_EQ(colour_get_projection(clr), projection_rectangular2d);
  EXPECT_FALSE(colour_get_watch(clr));
  EXPECT_FALSE(colour_get_compiled(clr));
  EXPECT_EQ(colour_get_shader_log(clr), "No shader selected");

  const struct
  {
    int samples;
    int stored;
    bool changes;
  } samples[] = { { 1, 1, false }, { 16, 16, true }, { 16, 16, false }, { 0, 1, true }, { -5, 1, true } };
  for (const auto &c : samples)
  {
    generation = colour_get_generation(clr);
    EXPECT_TRUE(colour_set_samples(clr, c.samples));
    EXPECT_EQ(colour_get_samples(clr), c.stored) << c.samples;
    EXPECT_EQ(colour_get_generation(clr) != generation, c.changes) << c.samples;
  }

  const struct
  {
    double shutter;
    double stored;
    bool changes;
  } shutters[] = { { 0.5, 0.5, false }, { 1.5, 1.0, true }, { 1.0, 1.0, false }, { -1, 0, true },
                   { 0.0, 0.0, false }, { NAN, 0.0, true }, { 0.25, 0.25, true } };
  for (const auto &c : shutters)
  {
    generation = colour_get_generation(clr);
    EXPECT_TRUE(colour_set_shutter(clr, c.shutter));
    EXPECT_NEAR(colour_get_shutter(clr), c.stored, 1e-7) << c.shutter;
    EXPECT_EQ(colour_get_generation(clr) != generation, c.changes) << c.shutter;
  }

  const struct
  {
    int projection;
    int stored;
    bool changes;
  } projections[] = { { 0, 0, false }, { 7, 1, true }, { 1, 1, false }, { -1, 1, false }, { 0, 0, true } };
  for (const auto &c : projections)
  {
    generation = colour_get_generation(clr);
    EXPECT_TRUE(colour_set_projection(clr, c.projection));
    EXPECT_EQ(colour_get_projection(clr), c.stored) << c.projection;
    EXPECT_EQ(colour_get_generation(clr) != generation, c.changes) << c.projection;
  }

  generation = colour_get_generation(clr);
  colour_set_rotation_angle(clr, 0);
  EXPECT_EQ(colour_get_generation(clr), generation);
  colour_set_rotation_angle(clr, 90);
  EXPECT_NE(colour_get_generation(clr), generation);
  EXPECT_DOUBLE_EQ(colour_get_rotation_angle(clr), 90);

  generation = colour_get_generation(clr);
  colour_set_rotation_axis(clr, 1, 0, 0);
  EXPECT_EQ(colour_get_generation(clr), generation);
  colour_set_rotation_axis(clr, 1, 0, 2);
  EXPECT_NE(colour_get_generation(clr), generation);
  double x = -1, z = -1;
  colour_get_rotation_axis(clr, &x, nullptr, &z);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(z, 2);

  generation = colour_get_generation(clr);
  colour_set_watch(clr, true);
  EXPECT_TRUE(colour_get_watch(clr));
  EXPECT_EQ(colour_get_generation(clr), generation);

  // Getters of no record give their "nothing" values.
  EXPECT_FALSE(colour_get_compiled(nullptr));
  EXPECT_EQ(colour_get_colour(nullptr), fs::path());
  colour_delete(nullptr);
}

// The values colour_draw sends, read back from the program.
TEST_P(ColourTest, DrawSendsOffsetPhasesAndRotation)
{
  empty_keyframes keyframes;
  target out(8, 8);
  write_file(dir / "a.glsl",
             "vec3 colour(void) { return getRGB() + vec3(float(offset) + phases.x + phases.y + rotation.x +"
             " angle + float(ImageSize.x) + Internal_ZoomLog2 + NUMBER_OF_LAYERS) * Internal_Zero; }\n");
  ASSERT_TRUE(colour_set_colour(clr, dir / "a.glsl")) << colour_get_shader_log(clr);
  const struct
  {
    double phase_start, phase_end;
    int offset;
    float phases[2];
  } phase_cases[] = {
    { 7.25, 7.5, 7, { 0.25f, 0.5f } },
    { 7.5, 7.25, 7, { 0.5f, 0.25f } },
    { -0.5, -0.25, -1, { 0.5f, 0.75f } },
    { 1e6 + 0.5, 1e6 + 0.75, 1000000, { 0.5f, 0.75f } },
  };
  const struct
  {
    double angle, ax, ay, az;
    float q[4];
  } rotation_cases[] = {
    { 0, 1, 0, 0, { 1, 0, 0, 0 } },
    { 90, 0, 0, 2, { float(std::cos(M_PI / 4)), 0, 0, float(std::sin(M_PI / 4)) } },
    { 123, 0, 0, 0, { 1, 0, 0, 0 } },
    { 180, 0, 3, 4, { 0, 0, 0.6f, 0.8f } },
  };
  for (const auto &r : rotation_cases)
    for (const auto &c : phase_cases)
    {
      colour_set_rotation_angle(clr, r.angle);
      colour_set_rotation_axis(clr, r.ax, r.ay, r.az);
      glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
      colour_draw(clr, c.phase_start, c.phase_end, 1, 2, true, 3, 0.6, 0.8, 10, 4, 8, 8);
      GLint program = 0;
      glGetIntegerv(GL_CURRENT_PROGRAM, &program);
      GLint offset = 0;
      glGetUniformiv(program, 4, &offset);
      EXPECT_EQ(offset, c.offset) << c.phase_start;
      float phases[2], q[4], angle, zoom;
      glGetUniformfv(program, 5, phases);
      EXPECT_FLOAT_EQ(phases[0], c.phases[0]) << c.phase_start;
      EXPECT_FLOAT_EQ(phases[1], c.phases[1]) << c.phase_start;
      glGetUniformfv(program, 17, q);
      for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(q[i], r.q[i], 1e-6) << r.angle << " component " << i;
      glGetUniformfv(program, 18, &angle);
      EXPECT_FLOAT_EQ(angle, float(r.angle / 360));
      glGetUniformfv(program, glGetUniformLocation(program, "Internal_ZoomLog2"), &zoom);
      EXPECT_FLOAT_EQ(zoom, float(c.phase_start));
      GLint range[2], size[2];
      glGetUniformiv(program, 16, range);
      EXPECT_EQ(range[1], 10);
      glGetUniformiv(program, glGetUniformLocation(program, "ImageSize"), size);
      EXPECT_EQ(size[0], 8);
    }
}

// What a displayed frame costs: the copy into the window runs one sample a
// window pixel and never the colouring program, a draw one sample an image
// pixel. Counted with a samples-passed query over whole displayed frames,
// with the output image and the window viewport of different sizes. When
// the app draws is its own decision, tested with its frames (test_app.cc).
TEST_P(ColourTest, ACopyCostsTheWindowsPixelsAndADrawTheImages)
{
  empty_keyframes keyframes;
  const int out_w = 40, out_h = 30, view_w = 20, view_h = 10;
  target out(out_w, out_h);
  write_file(dir / "a.glsl", good_text);
  ASSERT_TRUE(colour_set_colour(clr, dir / "a.glsl"));
  GLuint window_texture = 0, window_fbo = 0;
  gl_render_target(GL_RGBA8, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, window_texture, window_fbo);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, out.texture);

  GLuint query = 0;
  glGenQueries(1, &query);
  const bool change_at[] = { true, false, false, false, true, false };
  for (bool change : change_at)
  {
    glBeginQuery(GL_SAMPLES_PASSED, query);
    // the frames a draw comes before the copy
    if (change)
      out.draw(clr);
    glBindFramebuffer(GL_FRAMEBUFFER, window_fbo);
    glViewport(0, 0, view_w, view_h);
    colour_blit(clr);
    glEndQuery(GL_SAMPLES_PASSED);
    GLuint samples = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &samples);
    EXPECT_EQ(samples, GLuint(view_w * view_h + (change ? out_w * out_h : 0)));
  }
  glDeleteQueries(1, &query);
  glDeleteFramebuffers(1, &window_fbo);
  glDeleteTextures(1, &window_texture);
}

// The copy shows the image upright: the first row of the output image (the
// top of the picture) at the top of the window.
TEST_P(ColourTest, BlitTurnsTheImageUpright)
{
  const int w = 4, h = 4;
  unsigned char pixels[h][w][4] = {};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pixels[y][x][0] = (unsigned char)(y * 60), pixels[y][x][1] = (unsigned char)(x * 60), pixels[y][x][3] = 255;
  GLuint image = 0, window_texture = 0, window_fbo = 0;
  glGenTextures(1, &image);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, image);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glActiveTexture(GL_TEXTURE0);
  gl_render_target(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, window_texture, window_fbo);
  glViewport(0, 0, w, h);
  colour_blit(clr);
  unsigned char shown[h][w][4];
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, shown);
  // window row 0 is the bottom; the picture's top row must be at the top
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
    {
      EXPECT_EQ(shown[h - 1 - y][x][0], pixels[y][x][0]) << x << "," << y;
      EXPECT_EQ(shown[h - 1 - y][x][1], pixels[y][x][1]) << x << "," << y;
    }
  glDeleteFramebuffers(1, &window_fbo);
  glDeleteTextures(1, &window_texture);
  glDeleteTextures(1, &image);
}

// Mipmaps of the output image are rebuilt once per new image: a blit after
// a draw rebuilds them, a second blit of the same image does not.
TEST_P(ColourTest, MipmapsAreRebuiltOncePerImage)
{
  empty_keyframes keyframes;
  write_file(dir / "a.glsl", good_text);
  ASSERT_TRUE(colour_set_colour(clr, dir / "a.glsl"));
  target out(16, 16);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glBindTexture(GL_TEXTURE_2D, out.texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glActiveTexture(GL_TEXTURE0);
  GLuint window_texture = 0, window_fbo = 0;
  gl_render_target(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, window_texture, window_fbo);
  // A one-pixel window reads the smallest level.
  auto blit_pixel = [&]()
  {
    glBindFramebuffer(GL_FRAMEBUFFER, window_fbo);
    glViewport(0, 0, 1, 1);
    colour_blit(clr);
    std::array<unsigned char, 4> p{};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return p;
  };
  out.draw(clr);
  const auto drawn = blit_pixel();
  EXPECT_NEAR(drawn[2], 255, 1);
  // The image changes behind the program's back: no new draw, no rebuild.
  std::vector<unsigned char> red(16 * 16 * 4);
  for (size_t i = 0; i < red.size(); i += 4)
    red[i] = 255, red[i + 3] = 255;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
  glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(blit_pixel(), drawn);
  // A draw makes the next copy rebuild them.
  out.draw(clr);
  EXPECT_EQ(blit_pixel(), drawn);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
  glActiveTexture(GL_TEXTURE0);
  glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
  glViewport(0, 0, 16, 16);
  colour_draw(clr, 0.5, 0.5, 0, 0, false, 0, 0.8, 0.6, 1, 1, 16, 16); // redraws level 0 blue
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, red.data());
  glActiveTexture(GL_TEXTURE0);
  const auto rebuilt = blit_pixel();
  EXPECT_EQ(rebuilt[0], 255) << "the new image's mipmaps were built";
  EXPECT_EQ(rebuilt[2], 0);
  glDeleteFramebuffers(1, &window_fbo);
  glDeleteTextures(1, &window_texture);
}

INSTANTIATE_TEST_SUITE_P(Versions, ColourTest, ::testing::Values(false, true), version_name);

namespace
{

// A sum of 20 000 terms (78 KB) overflowed the GLSL compiler's stack; an
// array of 200 million floats made LLVM allocate without bound.
std::string deep_sum()
{
  std::string s = "vec3 colour(void)\n{\n  float s = getRGB().r";
  for (int k = 1; k < 20000; ++k)
    s += "+0.5";
  return s + ";\n  return vec3(s);\n}\n";
}
const char huge_array[] = "vec3 colour(void)\n{\n  float big[200000000];\n  big[0] = 1.0;\n  return vec3(big[int(getRGB().r)]);\n}\n";

} // namespace

// Colourings that took the program down inside the compiler are refused
// with the reason, and the last good colouring stays in use and draws as
// before; through Watch as through a reload. Run in a child process: a
// regression ends that child, and fails this test, not the test run.
TEST_P(ColourTest, ColouringsThatWouldTakeTheCompilerDownAreRefused)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [&]()
  {
    const fs::path file = dir / "colour.glsl";
    write_file(file, good_text);
    if (!colour_set_colour(clr, file))
      std::_Exit(10);
    empty_keyframes keyframes;
    target t(8, 8);
    t.draw(clr);
    const auto good = t.centre();
    const struct
    {
      std::string text;
      const char *reason;
    } cases[] = {
      { deep_sum(), "was refused: building it took more than the " },
      { huge_array, "was refused: the GLSL compiler crashed on it" },
    };
    colour_set_watch(clr, true);
    int k = 0;
    for (const auto &c : cases)
    {
      write_file(file, c.text);
      touch(file, 10 + k++);
      next_poll();
      colour_compile_shader(clr, false, now);
      const std::string log = colour_get_shader_log(clr);
      if (log.find("ERROR: '" + file.string() + "' " + c.reason) != 0 ||
          log.find("WARNING: using previously compiled shader\n") == std::string::npos)
      {
        std::fprintf(stderr, "log: %s\n", log.c_str());
        std::_Exit(11);
      }
      if (!colour_get_compiled(clr))
        std::_Exit(12);
      t.draw(clr);
      if (t.centre() != good)
        std::_Exit(13);
    }
    // A palette file whose GLSL is the deep sum: refused the same way.
    std::string escaped;
    for (const char ch : deep_sum())
      escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    std::string palette = read_file(fs::path(PELMORA_SOURCE_DIR) / "presets" / "ember.qwp");
    const size_t at = palette.find("GLSL: ");
    palette = palette.substr(0, at) + "GLSL: " + escaped + palette.substr(palette.find('\n', at));
    write_file(dir / "deep.qwp", palette);
    if (colour_set_colour(clr, dir / "deep.qwp") &&
        colour_get_shader_log(clr).find("was refused: building it took more than the ") == std::string::npos)
      std::_Exit(14);
    std::_Exit(colour_get_compiled(clr) ? 0 : 15);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// The compile guard's check started ahead of the build (while the strips
// are read) gives the build the very refusal a check at the build gives,
// and a file changed in between is checked again as it is now.
TEST_P(ColourTest, ChecksStartedAheadRefuseAsTheBuildsOwn)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [&]()
  {
    const fs::path file = dir / "ahead.glsl";
    const std::string refused = "ERROR: '" + file.string() + "' was refused: building it took more than the ";
    // Checked ahead, then built: refused with the same log as without.
    write_file(file, deep_sum());
    colour_check_ahead(clr, file);
    if (colour_set_colour(clr, file) || colour_get_shader_log(clr).find(refused) != 0)
      std::_Exit(10);
    const std::string log = colour_get_shader_log(clr);
    colour *fresh = colour_new(ctx.glsl_version);
    if (colour_set_colour(fresh, file) || colour_get_shader_log(fresh) != log)
      std::_Exit(11);
    colour_delete(fresh);
    // A good text checked ahead and replaced by the deep one: the build
    // checks what it reads.
    write_file(file, good_text);
    colour_check_ahead(clr, file);
    write_file(file, deep_sum());
    if (colour_set_colour(clr, file) || colour_get_shader_log(clr).find(refused) != 0)
      std::_Exit(12);
    // And the other way round: the deep text checked ahead, the good one built.
    colour_check_ahead(clr, file);
    write_file(file, good_text);
    if (!colour_set_colour(clr, file))
      std::_Exit(13);
    // Nothing to check ahead: a missing file, a folder; the build tells.
    colour_check_ahead(clr, dir / "missing.glsl");
    colour_check_ahead(clr, dir);
    colour_set_colour(clr, dir / "missing.glsl");
    std::_Exit(colour_get_build_failed(clr) && colour_get_shader_log(clr).rfind("ERROR: ", 0) == 0 ? 0 : 14);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// An image of many samples drawn in bands, as it is while a stop may come,
// is the very image one draw makes; a stop ends it after its first band.
TEST_P(ColourTest, BandsDrawTheSameImageAndStopBetweenThem)
{
  const fs::path file = dir / "waves.glsl";
  write_file(file, read_file(fs::path(PELMORA_SOURCE_DIR) / "presets" / "cycling-waves.glsl"));
  ASSERT_TRUE(colour_set_colour(clr, file)) << colour_get_shader_log(clr);
  // 96 samples of 448x400: 17.2 million, past the 2^24 of one draw.
  ASSERT_TRUE(colour_set_samples(clr, 96));
  empty_keyframes keyframes;
  const int w = 448, h = 400;
  target t(w, h);
  auto image = [&]() {
    std::vector<unsigned char> pixels(size_t(w) * h * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  };
  t.draw(clr);
  const std::vector<unsigned char> whole = image();
  int asked = 0;
  colour_set_stop(clr, [](void *user) { return ++*static_cast<int *>(user) < 0; }, &asked);
  t.draw(clr);
  EXPECT_GT(asked, 0) << "drawn in bands";
  EXPECT_EQ(image(), whole);
  EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
  // Stopped after the first band: the rest is as the clear left it.
  int stops = 0;
  colour_set_stop(clr, [](void *user) { return ++*static_cast<int *>(user) > 0; }, &stops);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glViewport(0, 0, w, h);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  const double diag = std::hypot(double(w), double(h));
  EXPECT_FALSE(colour_draw(clr, 0.5, 0.5, 0, 0, false, 0, w / diag, h / diag, 1, 1, w, h));
  EXPECT_EQ(stops, 1);
  const std::vector<unsigned char> cut = image();
  EXPECT_EQ(std::vector<unsigned char>(cut.begin(), cut.begin() + 4 * w), std::vector<unsigned char>(whole.begin(), whole.begin() + 4 * w))
    << "the first row was drawn";
  EXPECT_EQ(std::vector<unsigned char>(cut.end() - 4, cut.end()), std::vector<unsigned char>(4, 0)) << "the last was not";
  colour_set_stop(clr, nullptr, nullptr);
}
