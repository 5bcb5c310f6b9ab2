// The colouring's own parameters: the annotation reader, the text the
// program builds, and the values a real colouring program draws with
// (llvmpipe, both GLSL version lines).

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "colour.h"
#include "colour_params.h"
#include "gl_context.h"
#include "gl_draw.h"
#include "report.h"
#include "resource.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

const colour_param_kind F = colour_param_float, I = colour_param_int, B = colour_param_bool, V2 = colour_param_vec2,
                        V3 = colour_param_vec3;

// One line of a colouring, read alone: what it declares, or the message
// it gets ("" for neither, a line that declares nothing).
struct line_case
{
  const char *line;
  const char *problem; // a part of the message; null when it reads
  const char *name;
  colour_param_kind kind;
  bool is_colour, ranged;
  double min, max;
  std::vector<double> fallback;
};

const line_case lines[] = {
  // Well formed
  { "uniform float hue; // param 0.0 1.0 = 0.3", nullptr, "hue", F, false, true, 0, 1, { 0.3 } },
  { "uniform vec3 tint; // param colour = 1.0 0.8 0.6", nullptr, "tint", V3, true, false, 0, 0, { 1, 0.8, 0.6 } },
  { "uniform bool glow; // param = true", nullptr, "glow", B, false, false, 0, 0, { 1 } },
  { "uniform bool dim; // param = false", nullptr, "dim", B, false, false, 0, 0, { 0 } },
  { "uniform int bands; // param 1 64 = 8", nullptr, "bands", I, false, true, 1, 64, { 8 } },
  { "uniform vec2 shift; // param -1 1 = 0.5, -0.25", nullptr, "shift", V2, false, true, -1, 1, { 0.5, -0.25 } },
  { "  uniform  highp float  gain ;  //param   = 2", nullptr, "gain", F, false, false, 0, 0, { 2 } },
  { "uniform vec3 sky; // param color 0 1 = 0 0.5 1", nullptr, "sky", V3, true, true, 0, 1, { 0, 0.5, 1 } },
  // No default: the uniform's own 0, or the range's nearest end
  { "uniform float speed; // param", nullptr, "speed", F, false, false, 0, 0, { 0 } },
  { "uniform float level; // param 2 5", nullptr, "level", F, false, true, 2, 5, { 2 } },
  { "uniform float x; /* inline */ // param 0 1 = 1", nullptr, "x", F, false, true, 0, 1, { 1 } },
  // Declaring nothing: no annotation, prose, another first word, a block comment
  { "uniform float plain; // the overall brightness", "", nullptr, F, false, false, 0, 0, {} },
  { "// param 0 1 = 0.5", "", nullptr, F, false, false, 0, 0, {} },
  { "uniform float p; // parameters follow", "", nullptr, F, false, false, 0, 0, {} },
  { "/* uniform float hidden; // param = 1 */", "", nullptr, F, false, false, 0, 0, {} },
  // Malformed: named by the line, the uniform kept as it is
  { "float local; // param = 1", "only a uniform", nullptr, F, false, false, 0, 0, {} },
  { "uniform mat4 m; // param", "'mat4 m' cannot be a parameter", nullptr, F, false, false, 0, 0, {} },
  { "uniform vec4 c; // param colour = 1 1 1 1", "cannot be a parameter", nullptr, F, false, false, 0, 0, {} },
  { "uniform float a, b; // param", "one uniform alone", nullptr, F, false, false, 0, 0, {} },
  { "uniform float arr[3]; // param", "one uniform alone", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue // param = 1", "one uniform alone", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param 0 1 = 0.3 0.4", "the default of a float is 1 value, not 2", nullptr, F, false, false, 0, 0, {} },
  { "uniform vec3 tint; // param colour = 1 0.8", "is 3 values, not 2", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param colour = 1", "'colour' is for a vec3 only", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param 0 1 2 = 1", "a range is two numbers", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param 1 0 = 0.5", "the range 1 ... 0 is empty", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param 0 1 = 2", "the default 2 is outside the range 0 ... 1", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param 0 1 = nan", "'nan' is not a number", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param -inf 1", "'-inf' is neither a number", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param 0 0x10", "'0x10' is neither a number", nullptr, F, false, false, 0, 0, {} },
  { "uniform float hue; // param log 0 1", "'log' is neither a number", nullptr, F, false, false, 0, 0, {} },
  { "uniform int n; // param 0 10 = 2.5", "an int's default is a whole number", nullptr, F, false, false, 0, 0, {} },
  { "uniform int n; // param 0.5 10", "an int's range is of whole numbers", nullptr, F, false, false, 0, 0, {} },
  { "uniform bool glow; // param 0 1", "a bool has no range", nullptr, F, false, false, 0, 0, {} },
  { "uniform bool glow; // param = yes", "a bool's default is true or false", nullptr, F, false, false, 0, 0, {} },
};

TEST(ColourParams, AnnotationLinesAreReadOrNamedByTheirLine)
{
  for (const line_case &c : lines)
  {
    SCOPED_TRACE(c.line);
    // Two lines before it, so that the message has to name line 3.
    const std::string text = "vec3 colour() { return vec3(0.0); }\n\n" + std::string(c.line) + "\n";
    std::vector<std::string> problems;
    const std::vector<colour_param> params = colour_params_read(text, "mine.glsl", problems);
    if (c.problem && *c.problem)
    {
      EXPECT_TRUE(params.empty());
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].rfind("mine.glsl:3: ", 0), 0u) << problems[0];
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
      EXPECT_NE(problems[0].find("keeps its GLSL default"), std::string::npos) << problems[0];
      continue;
    }
    EXPECT_TRUE(problems.empty()) << problems[0];
    if (c.problem)
    {
      EXPECT_TRUE(params.empty());
      continue;
    }
    ASSERT_EQ(params.size(), 1u);
    const colour_param &p = params[0];
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.is_colour, c.is_colour);
    EXPECT_EQ(p.ranged, c.ranged);
    if (c.ranged)
    {
      EXPECT_EQ(p.min, c.min);
      EXPECT_EQ(p.max, c.max);
    }
    EXPECT_EQ(p.fallback, c.fallback);
    EXPECT_EQ(p.line, 3);
  }
}

// Across lines: a block comment hides what it spans (to the end of the
// text when it is never closed), a second declaration
// of a name is refused at its own line, and carriage returns are no part
// of the words.
TEST(ColourParams, WholeTextKeepsOrderAndRefusesASecondDeclaration)
{
  const std::string text = "uniform float hue; // param 0 1 = 0.25\r\n"
                           "/*\n"
                           "uniform float gone; // param = 1\n"
                           "*/ uniform vec2 shift; // param = 1 2\n"
                           "uniform float hue; // param = 0.5\n"
                           "/* never closed\n"
                           "uniform float after; // param = 1\n";
  std::vector<std::string> problems;
  const std::vector<colour_param> params = colour_params_read(text, "mine.glsl", problems);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].name, "hue");
  EXPECT_EQ(params[0].fallback, std::vector<double>{ 0.25 });
  EXPECT_EQ(params[1].name, "shift");
  EXPECT_EQ(params[1].line, 4);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "mine.glsl:5: 'hue' is a parameter already (line 1); it keeps its GLSL default");
}

// The text the program builds keeps every line of the file where it was
// (the compiler's messages name the file's own lines), and sets each
// parameter from its channels, in order, within its range.
TEST(ColourParams, ProgramTextKeepsLinesAndSetsEachParameterFromItsChannels)
{
  const std::string text = "uniform float hue; // param 0 1 = 0.3\n"
                           "uniform vec3 tint; // param colour = 1 0.8 0.6\n"
                           "uniform bool glow; // param = true\n"
                           "uniform int bands; // param 1 9 = 2\n"
                           "vec3 colour() { return tint * hue; }\n";
  std::vector<std::string> problems;
  const std::vector<colour_param> params = colour_params_read(text, "mine.glsl", problems);
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(colour_params_channels(params), 6);
  const std::string built = colour_params_program_text(text, params, 4);
  const std::string head = "#define colour Internal_file_colour\n#line 0 1\n\n"
                           "        float hue; // param 0 1 = 0.3\n"
                           "        vec3 tint; // param colour = 1 0.8 0.6\n"
                           "        bool glow; // param = true\n"
                           "        int bands; // param 1 9 = 2\n"
                           "vec3 colour() { return tint * hue; }\n";
  EXPECT_EQ(built.substr(0, head.size()), head);
  const std::string tail = "\n#undef colour\nvec3 colour()\n{\n"
                           "  hue = clamp(Internal_driven(4), 0.0, 1.0);\n"
                           "  tint = vec3(Internal_driven(5), Internal_driven(6), Internal_driven(7));\n"
                           "  glow = Internal_driven(8) >= 0.5;\n"
                           "  bands = int(round(clamp(Internal_driven(9), 1.0, 9.0)));\n"
                           "  return Internal_file_colour();\n}\n";
  EXPECT_EQ(built.substr(head.size()), tail);
  EXPECT_EQ(colour_params_program_text(text, {}, 4), text);
}

// A saved value takes the parameter's place when it has its components;
// it is made to fit the parameter, and says so.
TEST(ColourParams, SavedValuesAreFittedToTheParameter)
{
  colour_param hue{ "hue", colour_param_float, false, true, 0, 1, { 0.3 }, 1 };
  colour_param bands{ "bands", colour_param_int, false, true, 1, 9, { 2 }, 2 };
  colour_param glow{ "glow", colour_param_bool, false, false, 0, 0, { 1 }, 3 };
  colour_param tint{ "tint", colour_param_vec3, true, false, 0, 0, { 1, 0.8, 0.6 }, 4 };
  const struct
  {
    const colour_param *param;
    std::vector<double> saved; // none: not saved
    std::vector<double> value;
    bool clamped;
  } cases[] = {
    { &hue, {}, { 0.3 }, false },        { &hue, { 0.7 }, { 0.7 }, false },
    { &hue, { 1.5 }, { 1 }, true },      { &hue, { 0.1, 0.2 }, { 0.3 }, false },
    { &bands, { 3.6 }, { 4 }, true },    { &bands, { -5 }, { 1 }, true },
    { &glow, { 0.2 }, { 0 }, true },     { &glow, { 0 }, { 0 }, false },
    { &tint, { 0.1, 0.2, 0.3 }, { 0.1, 0.2, 0.3 }, false },
  };
  for (const auto &c : cases)
  {
    std::map<std::string, std::vector<double>> values;
    if (!c.saved.empty())
      values[c.param->name] = c.saved;
    values["other"] = { 9 };
    bool clamped = !c.clamped;
    EXPECT_EQ(colour_param_value(*c.param, values, &clamped), c.value) << c.param->name;
    EXPECT_EQ(clamped, c.clamped) << c.param->name;
  }
}

} // namespace

namespace
{

// A colouring of three parameters, one a channel of the picture.
const char three_params[] = "uniform float hue; // param 0 1 = 0.25\n"
                            "uniform bool glow; // param = true\n"
                            "uniform int bands; // param 0 10 = 2\n"
                            "vec3 colour() { return vec3(hue, glow ? 1.0 : 0.0, float(bands) / 10.0); }\n";

// The warnings the colouring reports meanwhile.
struct warnings
{
  std::vector<std::string> lines;
  int handle = 0;
  warnings()
  {
    handle = report_listen(
      [](void *user, const report_message &m) {
        if (m.level == REPORT_WARNING)
          static_cast<warnings *>(user)->lines.push_back(m.text);
      },
      this);
  }
  ~warnings() { report_unlisten(handle); }
};

class ColourParamsGL : public ::testing::TestWithParam<bool>
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(gl_context_create(ctx, GetParam())) << "no OpenGL context";
    dir = scratch_dir_make("pelmora-params");
    clr = colour_new(ctx.glsl_version);
    ASSERT_NE(clr, nullptr);
    // Linear light: an 8-bit channel holds the value times 255.
    colour_set_linear(clr, true);
    gl_output_image(4, 4, texture, fbo);
    const int units[8] = { TEXTURE_R, TEXTURE_G, TEXTURE_B, TEXTURE_N0, TEXTURE_NF, TEXTURE_DEX, TEXTURE_DEY, TEXTURE_T };
    for (int i = 0; i < 8; ++i)
    {
      // An iteration count of 100 everywhere, so that a palette colours.
      const unsigned count_word = 2000;
      const float zero = 0;
      const bool count = units[i] == TEXTURE_N0;
      keyframes[i] = gl_array_texture(units[i], count ? GL_R32UI : GL_R32F, count ? GL_RED_INTEGER : GL_RED,
                                      count ? GL_UNSIGNED_INT : GL_FLOAT, 1, 1, 1,
                                      count ? static_cast<const void *>(&count_word) : &zero);
    }
  }
  void TearDown() override
  {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    glDeleteTextures(8, keyframes);
    colour_delete(clr);
    gl_context_destroy(ctx);
    scratch_dir_remove(dir);
  }

  // The centre pixel of a draw at shutter open and close 1 s, 1 s.
  std::array<int, 3> draw()
  {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, 4, 4);
    colour_draw(clr, 0.5, 0.5, 1, 1, false, 0, 0.8, 0.6, 1, 1, 4, 4);
    unsigned char p[4] = {};
    glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return { p[0], p[1], p[2] };
  }

  gl_context ctx;
  fs::path dir;
  colour *clr = nullptr;
  GLuint texture = 0, fbo = 0, keyframes[8] = {};
};

std::string version_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "GLSL330" : "GLSL400"; }

// Each parameter draws its default, the value saved by name (made to fit
// it), or its channel of the driven values.
TEST_P(ColourParamsGL, ParametersDrawTheirValues)
{
  write_file(dir / "three.glsl", three_params);
  ASSERT_TRUE(colour_set_colour(clr, dir / "three.glsl")) << colour_get_shader_log(clr);
  const struct
  {
    std::map<std::string, std::vector<double>> values;
    std::array<int, 3> pixel;
  } cases[] = {
    { {}, { 64, 255, 51 } },
    { { { "hue", { 0.6 } } }, { 153, 255, 51 } },
    { { { "hue", { 3.0 } }, { "glow", { 0 } }, { "bands", { 7.6 } } }, { 255, 0, 204 } },
    { { { "hue", { 0.6, 0.1 } }, { "gone", { 1 } } }, { 64, 255, 51 } },
  };
  for (const auto &c : cases)
  {
    ASSERT_TRUE(colour_set_param_values(clr, c.values));
    EXPECT_EQ(draw(), c.pixel);
  }
  // The driven values, once given, are what the draws read: channel 4 the
  // hue, 5 the glow, 6 the bands.
  std::vector<float> table(7 * colour_driven_instants, 0.0f);
  for (int k = 0; k < colour_driven_instants; ++k)
  {
    table[4 * colour_driven_instants + k] = 0.8f;
    table[6 * colour_driven_instants + k] = 10.0f;
  }
  ASSERT_TRUE(colour_set_driven(clr, table.data(), 7));
  EXPECT_EQ(draw(), (std::array<int, 3>{ 204, 0, 255 }));
}

// A reload keeps the value of every parameter that is still declared; an
// annotation that cannot be read is told by its line, and its uniform
// stays a plain one (read as 0).
TEST_P(ColourParamsGL, ReloadKeepsValuesAndABadAnnotationStaysAUniform)
{
  write_file(dir / "mine.glsl", three_params);
  ASSERT_TRUE(colour_set_colour(clr, dir / "mine.glsl"));
  colour_set_param_values(clr, { { "hue", { 0.6 } }, { "bands", { 5 } } });
  EXPECT_EQ(draw(), (std::array<int, 3>{ 153, 255, 128 }));
  write_file(dir / "mine.glsl", "uniform float hue; // param 0 1 = 0.25\n"
                                "uniform float bands; // param 9 0\n"
                                "uniform float extra; // param = 0.2\n"
                                "vec3 colour() { return vec3(hue, extra, bands); }\n");
  warnings told;
  colour_compile_shader(clr, true);
  ASSERT_TRUE(colour_get_compiled(clr)) << colour_get_shader_log(clr);
  EXPECT_EQ(draw(), (std::array<int, 3>{ 153, 51, 0 }));
  ASSERT_EQ(told.lines.size(), 1u);
  EXPECT_EQ(told.lines[0].rfind("mine.glsl:2: the range 9 ... 0 is empty", 0), 0u) << told.lines[0];
  EXPECT_EQ(colour_get_param_problems(clr), told.lines);
  std::vector<std::string> names;
  for (const colour_param &p : colour_get_params(clr))
    names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{ "hue", "extra" }));
  // The value of a parameter no longer declared is kept for the next save.
  EXPECT_EQ(colour_get_param_values(clr).count("bands"), 1u);
}

// The parameters have room for as many values as the driven values hold;
// one past them is told at its line and stays a plain uniform.
TEST_P(ColourParamsGL, ParametersPastTheDrivenValuesRoomStayUniforms)
{
  const int room = colour_driven_channel_limit - colour_first_param_channel;
  std::string text;
  for (int i = 0; i < room; ++i)
    text += "uniform float p" + std::to_string(i) + "; // param = 0.5\n";
  text += "uniform vec2 past; // param = 1 1\nvec3 colour() { return vec3(p0 + past.x); }\n";
  write_file(dir / "many.glsl", text);
  warnings told;
  ASSERT_TRUE(colour_set_colour(clr, dir / "many.glsl")) << colour_get_shader_log(clr);
  EXPECT_EQ(colour_get_params(clr).size(), size_t(room));
  ASSERT_EQ(told.lines.size(), 1u);
  EXPECT_EQ(told.lines[0].rfind("many.glsl:" + std::to_string(room + 1) + ": 'past' is past the", 0), 0u)
    << told.lines[0];
  EXPECT_EQ(draw()[0], 128) << "p0 its default, past a plain uniform";
}

// The compiler's lines name the file's own lines in a colouring that has
// parameters too.
TEST_P(ColourParamsGL, ErrorsKeepTheFilesLineNumbers)
{
  const fs::path file = dir / "mine.glsl";
  write_file(file, "uniform float hue; // param = 1\n\nvec3 colour() { return vec3(undeclared_name); }\n");
  colour_set_colour(clr, file);
  ASSERT_TRUE(colour_get_build_failed(clr));
  const std::string errors = colour_get_errors(clr);
  EXPECT_EQ(errors.rfind(file.string() + ":3:", 0), 0u) << errors;
  EXPECT_NE(errors.find("undeclared_name"), std::string::npos) << errors;
}

// A palette file's colour offset is a parameter with the file's value as
// its default: another value shifts the palette, the default draws what
// the file alone draws.
TEST_P(ColourParamsGL, PaletteColourOffsetIsAParameter)
{
  // Four colours, one an iteration, from an offset of half a colour.
  const fs::path palette = dir / "four.qwp";
  write_file(palette, "Colors: 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255\r\nColorMethod: 0\r\nIterDiv: 1\r\n"
                      "ColorOffset: 0.5\r\nSmooth: 0\r\nGLSL: vec3 colour(void)\\n{\\n  return QW_Colour();\\n}\\n\r\n");
  ASSERT_TRUE(colour_set_colour(clr, palette)) << colour_get_shader_log(clr);
  const std::vector<colour_param> params = colour_get_params(clr);
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params[0].name, colour_param_palette_offset);
  EXPECT_EQ(params[0].kind, colour_param_float);
  EXPECT_EQ(params[0].fallback, std::vector<double>{ 0.5 });
  const std::array<int, 3> plain = draw();
  std::vector<std::array<int, 3>> shifted;
  for (double offset : { 1.5, 2.5 })
  {
    colour_set_param_values(clr, { { colour_param_palette_offset, { offset } } });
    shifted.push_back(draw());
  }
  EXPECT_NE(shifted[0], plain);
  EXPECT_NE(shifted[1], shifted[0]);
  colour_set_param_values(clr, { { colour_param_palette_offset, { 0.5 } } });
  EXPECT_EQ(draw(), plain);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, ColourParamsGL, ::testing::Bool(), version_name);

} // namespace
