#include "colour.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <cstring>
#include <fstream>
#include <future>
#include <system_error>
#include <vector>

#include "colour_guard.h"
#include "colour_params.h"
#include "qwp.h"
#include "report.h"
#include "resource.h"
#include "utility.h"

extern const char main_vert[];
extern const char main_frag[];

struct colour
{
  // Raised by every change of what the image is drawn with (app_draw_key)
  long long generation = 0;

  // Colouring file
  std::filesystem::path shader_filename;
  std::string shader_source;
  std::filesystem::file_time_type shader_mtime;
  double mtime_check_time = 0;
  bool watch = false;
  qwp *qw_palette = nullptr;
  // Compiler, linker and file messages of the last build
  std::string shader_log;
  // Texts the compile guard built, by hash: built again, they need no
  // second check.
  std::vector<size_t> guarded;
  // A check of a text started ahead of its build (colour_check_ahead), by
  // hash, and its result with the reason.
  size_t ahead_hash = 0;
  std::future<std::pair<colour_guard_result, std::string>> ahead;
  std::string errors;        // the compiler's lines, placed in the file
  std::string refusal;       // why the last file was refused before it was built
  bool build_failed = false; // the last build of the file failed

  // Settings
  int samples_per_pixel = 1;
  float shutter_speed_percent = 50;
  int projection = projection_rectangular2d;
  float angle = 0;
  float rotation[3] = { 1, 0, 0 };
  float direction[3] = { 0, 0, 0 }; // yaw, pitch, roll, degrees

  // GL objects and state
  std::string version;
  GLuint vao = 0;
  GLuint vbo = 0;
  GLuint p_blit = 0;
  GLuint p_interpolate = 0;
  GLuint texture_palette = 0;
  GLuint texture_qwp = 0;
  bool need_genmipmap = true;
  // Asked between the bands of an expensive image whether to stop
  bool (*stop)(void *user) = nullptr;
  void *stop_user = nullptr;
  bool linear = false; // the output image holds linear light
  // A playing preview's draws: their samples (0: the setting's) and the
  // part of the output image they fill, from its bottom left
  int preview_samples = 0;
  float preview_part[2] = { 1, 1 };

  // The parameters the colouring in use declares, and the values the
  // settings give by name (those of names it does not declare kept)
  std::vector<colour_param> params;
  std::map<std::string, std::vector<double>> param_values;
  std::vector<std::string> param_problems; // the annotations of the last build that could not be read
  // The names of saved values it does not declare that were told, for the
  // program of this generation
  std::set<std::string> told;
  long long told_program = -1;
  long long program_serial = 0; // raised by every program taken

  // The values that move within the shutter, channels rows of
  // colour_driven_instants, as given (colour_set_driven; fewer than the
  // view's four rows: the view reads its settings), and as last uploaded
  std::vector<float> driven;
  int driven_channels = 0;
  std::vector<float> driven_uploaded;
  GLuint driven_buffer = 0; // the uniform block's, its whole size

  // The channels the program in use reads, by getter
  std::vector<colour_channel_use> channel_uses;
  // The keyframe channels whose samplers the program in use has active
  std::set<std::string> sampled_channels;
  // Whether it reads the keyframes only where its own samples fall
  bool own_samples_only = false;
  // The part of the image the draws fill (x, y, width, height); the whole
  // image while the width is 0
  int region[4] = { 0, 0, 0, 0 };

  // The soundtrack's values, for colourings that read them
  bool uses_audio = false; // the program in use does
  GLuint texture_audio = 0;
  float audio_start = 0; // row position at shutter open
  float audio_rate = 0;  // rows per second

};

namespace
{

// The display copy. Both texts begin with a line end so that they follow
// the version line on lines of their own.
const char blit_vert[] = R"(
out vec2 c;
void main()
{
  const vec2 corner[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0));
  c = corner[gl_VertexID];
  gl_Position = vec4(2.0 * c - 1.0, 0.0, 1.0);
}
)";

// Reads the image upside down: its first row is the top of the picture.
const char blit_frag[] = R"(
in vec2 c;
layout(location = 0, index = 0) out vec4 colour;
uniform sampler2D t;
uniform bool encode;
uniform vec2 part;
float srgb(float x)
{
  x = clamp(x, 0.0, 1.0);
  return x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055;
}
void main()
{
  colour = texture(t, vec2(c.x, 1.0 - c.y) * part);
  if (encode)
    colour.rgb = vec3(srgb(colour.r), srgb(colour.g), srgb(colour.b));
}
)";

// Appends the info log of a shader or program to log when there is one or
// the step failed.
void report(GLuint object, bool is_program, const char *stage, std::string &log)
{
  GLint status = 0, length = 0;
  if (is_program)
  {
    glGetProgramiv(object, GL_LINK_STATUS, &status);
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  }
  else
  {
    glGetShaderiv(object, GL_COMPILE_STATUS, &status);
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  }
  std::vector<char> info(size_t(std::max(length, 0)) + 1, '\0');
  if (length > 0)
  {
    if (is_program)
      glGetProgramInfoLog(object, length, nullptr, info.data());
    else
      glGetShaderInfoLog(object, length, nullptr, info.data());
  }
  const bool empty = info[0] == '\0';
  if (!empty || !status)
  {
    const char *text = length == 0 ? "(no info log)\n" : info.data();
    if (is_program)
      log += "\nlink info:\n";
    else
      log += std::string("\n") + stage + " info:\n";
    log += text;
  }
}

bool compile(GLuint program, GLenum type, const char *stage, const std::vector<const std::string *> &texts,
             std::string &log)
{
  std::vector<const GLchar *> strings;
  std::vector<GLint> lengths;
  for (const std::string *text : texts)
  {
    strings.push_back(text->data());
    lengths.push_back(GLint(text->size()));
  }
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, GLsizei(strings.size()), strings.data(), lengths.data());
  glCompileShader(shader);
  report(shader, false, stage, log);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  glAttachShader(program, shader);
  glDeleteShader(shader);
  return status;
}

bool is_palette_file(const std::filesystem::path &path)
{
  const std::string extension = path.extension().string();
  return extension == ".qwp" || extension == ".qwr";
}

GLint location(GLuint program, const char *name) { return glGetUniformLocation(program, name); }

// The linker drops the sampler of the soundtrack getters unless one of
// them is called.
bool reads_audio(GLuint program) { return location(program, "Internal_Audio") >= 0; }

// The same holds for the keyframes' samplers: a channel whose sampler is
// not active is never sampled, whatever the program computes.
std::set<std::string> sampled_channels(GLuint program)
{
  const struct
  {
    const char *sampler, *channel;
  } samplers[] = { { "R_0", "R" },   { "G_0", "G" },     { "B_0", "B" },     { "N0_0", "N" },
                   { "NF_0", "NF" }, { "T_0", "T" },     { "DEX_0", "DEX" }, { "DEY_0", "DEY" } };
  std::set<std::string> channels;
  for (const auto &s : samplers)
    if (location(program, s.sampler) >= 0)
      channels.insert(s.channel);
  return channels;
}

// The library's block has room for the limit, at its own count of instants.
static_assert(colour_driven_channel_limit * (colour_driven_instants - 1) * 2 == 1024 * 4,
              "Internal_DrivenTable holds colour_driven_channel_limit channels");
static_assert(colour_driven_instants == 9, "Internal_DrivenInstants");

// The driven values' uniform block: its whole size, zeros, so that every
// program reads defined values from it.
constexpr GLsizeiptr driven_block_bytes = 1024 * 4 * sizeof(float);

GLuint driven_block_buffer()
{
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  const std::vector<float> zeros(size_t(driven_block_bytes) / sizeof(float), 0.0f);
  glBufferData(GL_UNIFORM_BUFFER, driven_block_bytes, zeros.data(), GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  return buffer;
}

// The program reads the block from buffer, rows channels of it.
void bind_driven(GLuint program, GLuint buffer, GLint rows)
{
  const GLuint block = glGetUniformBlockIndex(program, "Internal_DrivenBlock");
  if (block != GL_INVALID_INDEX)
    glUniformBlockBinding(program, block, UNIFORM_BLOCK_DRIVEN);
  glBindBufferBase(GL_UNIFORM_BUFFER, UNIFORM_BLOCK_DRIVEN, buffer);
  glUniform1i(location(program, "Internal_DrivenRows"), rows);
}

// One texel, bound on its unit for good.
GLuint one_texel_texture(GLenum target, int unit)
{
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(target, texture);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_REPEAT);
  const unsigned char black[4] = { 0, 0, 0, 0 };
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (target == GL_TEXTURE_1D)
    glTexImage1D(target, 0, GL_RGB, 1, 0, GL_BGR, GL_UNSIGNED_BYTE, black);
  else
    glTexImage2D(target, 0, GL_RGB, 1, 1, 0, GL_BGR, GL_UNSIGNED_BYTE, black);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glActiveTexture(GL_TEXTURE0);
  return texture;
}

// [SECTION] Channels read

// The getters of the library and the channels each one reads. N stands for
// the iteration count's words, which load together.
struct getter_channels
{
  const char *name;
  std::vector<std::string> channels;
};
const getter_channels library_getters[] = {
  { "getN", { "N", "NF" } },    { "getN0", { "N" } },         { "getN1", { "N" } },
  { "getNF", { "NF" } },        { "getT", { "T" } },          { "getDE", { "DEX", "DEY" } },
  { "getRGB", { "R", "G", "B" } }, { "getGlitch", { "N" } }, { "getInterior", { "N" } },
  { "getN3x3", { "N", "NF" } }, { "QW_Analytic", { "DEX", "DEY" } },
};

// The colouring text without its comments, so that a getter named in one
// is not taken for a call.
std::string without_comments(const std::string &text)
{
  std::string code;
  code.reserve(text.size());
  for (size_t i = 0; i < text.size();)
  {
    if (text.compare(i, 2, "//") == 0)
      i = std::min(text.find('\n', i), text.size());
    else if (text.compare(i, 2, "/*") == 0)
    {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      code += ' ';
    }
    else
      code += text[i++];
  }
  return code;
}

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// What a palette's QW_Colour() reads with the palette's settings: the
// count always, its fraction unless the colouring is flat, the phase when
// it colours, and the distance estimate where the analytic one is used.
std::vector<std::string> palette_channels(const qwp *palette)
{
  std::vector<std::string> channels = { "N" };
  if (!palette)
    return { "N", "NF", "T", "DEX", "DEY" };
  const qwp_settings &q = qwp_get_settings(palette);
  if (!q.Flat)
    channels.push_back("NF");
  if (q.PhaseColorStrength != 0)
    channels.push_back("T");
  const bool distance = q.ColorMethod >= 5 && q.ColorMethod <= 8; // the distance methods
  // 7: the analytic differences, which read the distance estimate itself
  if (q.Differences == 7 && (distance || q.Slopes))
    channels.insert(channels.end(), { "DEX", "DEY" });
  return channels;
}

std::vector<colour_channel_use> channel_uses(const std::string &text, const qwp *palette)
{
  const std::string code = without_comments(text);
  std::vector<std::pair<size_t, colour_channel_use>> found;
  auto find_calls = [&](const char *name, const std::vector<std::string> &channels)
  {
    const size_t length = std::strlen(name);
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + length))
    {
      if (at > 0 && identifier_char(code[at - 1]))
        continue;
      size_t after = at + length;
      if (after < code.size() && identifier_char(code[after]))
        continue;
      while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after])))
        ++after;
      if (after < code.size() && code[after] == '(')
      {
        found.push_back({ at, { std::string(name) + "()", channels } });
        return;
      }
    }
  };
  for (const getter_channels &g : library_getters)
    find_calls(g.name, g.channels);
  find_calls("QW_Colour", palette_channels(palette));
  std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<colour_channel_use> uses;
  for (auto &f : found)
    uses.push_back(std::move(f.second));
  return uses;
}

} // namespace

// Never with an offset to a neighbour or a place of its own; the inner
// parts are the samplers, GET, the projections, the per-sample state and
// the neighbourhood getters. Any doubt (a getter named without a call, as
// a macro would) says no.
bool colour_reads_own_samples_only(const std::string &text)
{
  const std::string code = without_comments(text);
  if (code.find("##") != std::string::npos || code.find("Internal_") != std::string::npos)
    return false;
  auto occurrences = [&](const char *name, auto &&each) {
    const size_t length = std::strlen(name);
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + length))
    {
      const bool starts = at == 0 || !identifier_char(code[at - 1]);
      const bool ends = at + length >= code.size() || !identifier_char(code[at + length]);
      if (starts && ends && !each(at + length))
        return false;
    }
    return true;
  };
  const auto never = [](size_t) { return false; };
  for (const char *inner : { "GET", "project", "project_flat", "project_equirect", "layer", "N0_0", "N1_0", "NF_0",
                             "T_0", "DEX_0", "DEY_0", "R_0", "G_0", "B_0", "getN3x3", "QW_Colour", "QW_Analytic" })
    if (!occurrences(inner, never))
      return false;
  const auto called_bare = [&](size_t after) {
    auto skip = [&](size_t i) {
      while (i < code.size() && std::isspace(static_cast<unsigned char>(code[i])))
        ++i;
      return i;
    };
    after = skip(after);
    if (after >= code.size() || code[after] != '(')
      return false;
    after = skip(after + 1);
    return after < code.size() && code[after] == ')';
  };
  for (const getter_channels &g : library_getters)
    if (!occurrences(g.name, called_bare))
      return false;
  return true;
}

bool colour_get_own_samples_only(const colour *clr) { return clr && clr->p_interpolate && clr->own_samples_only; }

bool colour_set_draw_region(colour *clr, int x, int y, int width, int height)
{
  if (!clr || width < 0 || height < 0)
    return false;
  clr->region[0] = x;
  clr->region[1] = y;
  clr->region[2] = width;
  clr->region[3] = height;
  return true;
}

std::vector<colour_channel_use> colour_get_channel_uses(const colour *clr)
{
  return clr && clr->p_interpolate ? clr->channel_uses : std::vector<colour_channel_use>();
}

std::string colour_get_shader_log(const colour *clr) { return clr ? clr->shader_log : std::string(); }

std::string colour_get_refusal(const colour *clr) { return clr ? clr->refusal : std::string(); }
std::string colour_get_errors(const colour *clr) { return clr ? clr->errors : std::string(); }
bool colour_get_build_failed(const colour *clr) { return clr && clr->build_failed; }

std::string colour_compiler_lines(const std::string &log, const std::string &file)
{
  // The colouring text follows the library under "#line 0 1", so the line
  // numbers after it are the file's own; only the source number (always 0
  // with Mesa) is the driver's.
  const int keep = 30;
  std::string lines;
  int kept = 0;
  bool fragment = false;
  size_t start = 0;
  while (start < log.size())
  {
    size_t end = log.find('\n', start);
    if (end == std::string::npos)
      end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      continue;
    if (line == "fragment info:" || line == "vertex info:" || line == "link info:")
    {
      fragment = line == "fragment info:";
      continue;
    }
    if (!fragment || line == "(no info log)")
      continue;
    unsigned source = 0, number = 0, column = 0;
    int used = 0;
    std::string placed = line;
    if (std::sscanf(line.c_str(), "%u:%u(%u): %n", &source, &number, &column, &used) == 3 && used > 0)
      placed = file + ":" + std::to_string(number) + ":" + std::to_string(column) + ": " + line.substr(size_t(used));
    else if (used = 0; std::sscanf(line.c_str(), "%u(%u) : %n", &source, &number, &used) == 2 && used > 0)
      placed = file + ":" + std::to_string(number) + ": " + line.substr(size_t(used));
    if (kept == keep)
    {
      lines += "...\n";
      break;
    }
    lines += placed + "\n";
    ++kept;
  }
  return lines;
}

unsigned int colour_build_program(const std::string &version, const std::string &vertex,
                                  const std::string &fragment, const std::string *fragment2, std::string &log)
{
  log.clear();
  GLuint program = glCreateProgram();
  bool ok = compile(program, GL_VERTEX_SHADER, "vertex", { &version, &vertex }, log);
  std::vector<const std::string *> fragment_texts{ &version, &fragment };
  if (fragment2)
    fragment_texts.push_back(fragment2);
  ok &= compile(program, GL_FRAGMENT_SHADER, "fragment", fragment_texts, log);
  glLinkProgram(program);
  report(program, true, "link", log);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!ok || !linked)
  {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

colour *colour_new(const std::string &version)
{
  colour *clr = new colour;

  glGenVertexArrays(1, &clr->vao);
  glBindVertexArray(clr->vao);
  glGenBuffers(1, &clr->vbo);
  glBindBuffer(GL_ARRAY_BUFFER, clr->vbo);
  const GLfloat quad[] = { 0, 0, 1, 0, 0, 1, 1, 1 };
  glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glEnableVertexAttribArray(0);

  clr->version = version;
  clr->p_interpolate = 0;
  clr->p_blit = colour_build_program(version, blit_vert, blit_frag, nullptr, clr->shader_log);
  if (!clr->p_blit)
  {
    // Without the display copy nothing could ever be shown: the caller
    // gets no colouring and stops.
    report(REPORT_COLOUR, REPORT_ERROR, "the display copy does not build:%s", clr->shader_log.c_str());
    colour_delete(clr);
    return nullptr;
  }
  glUseProgram(clr->p_blit);
  glUniform1i(location(clr->p_blit, "t"), TEXTURE_OUTPUT_RGB);
  glUseProgram(0);

  clr->shader_log = "No shader selected";
  clr->samples_per_pixel = 1;
  clr->shutter_speed_percent = 50;
  clr->mtime_check_time = 0;

  clr->texture_palette = one_texel_texture(GL_TEXTURE_1D, TEXTURE_PALETTE);
  // The palette colouring may sample a texture image; none is ever loaded,
  // so it reads black instead of whatever unit 0 holds.
  clr->texture_qwp = one_texel_texture(GL_TEXTURE_2D, TEXTURE_QWP);
  const float silence = 0;
  colour_set_audio(clr, &silence, 1, 1, 0, 0);
  clr->driven_buffer = driven_block_buffer();
  return clr;
}

void colour_delete(colour *clr)
{
  if (!clr)
    return;
  qwp_delete(clr->qw_palette);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDeleteBuffers(1, &clr->vbo);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &clr->vao);
  glUseProgram(0);
  glDeleteProgram(clr->p_blit);
  if (clr->p_interpolate)
    glDeleteProgram(clr->p_interpolate);
  glDeleteTextures(1, &clr->texture_palette);
  glDeleteTextures(1, &clr->texture_qwp);
  glDeleteTextures(1, &clr->texture_audio);
  glDeleteBuffers(1, &clr->driven_buffer);
  delete clr;
}

namespace
{

// The compile guard first, unless it built this very text before; then the
// build in this program. 0 with the reason in refusal when the guard
// refused it; 0 with the compiler's log when it does not compile.
size_t text_hash(const colour *clr, const std::string &text)
{
  return std::hash<std::string>()(clr->version + '\n' + text);
}

// The colouring's own text: a palette file's GLSL, else the file itself.
// The palette is handed back for the caller to keep or delete.
std::string colouring_text(const std::filesystem::path &file, const std::string &source, qwp *&palette)
{
  palette = is_palette_file(file) ? qwp_new(source, 1024) : nullptr;
  if (palette)
    return qwp_get_glsl(palette);
  // A UTF-8 byte-order mark, which editors on some systems put first, is
  // no GLSL: the compiler would refuse the first line without a reason.
  const char mark[] = "\xEF\xBB\xBF";
  return source.compare(0, 3, mark) == 0 ? source.substr(3) : source;
}

// The parameters of a colouring: a palette's colour offset first, then
// those its text declares; the annotations that cannot be read go to
// problems.
std::vector<colour_param> declared_params(const std::filesystem::path &file, const std::string &text,
                                          const qwp *palette, std::vector<std::string> &problems)
{
  std::vector<colour_param> params;
  if (palette)
  {
    colour_param offset;
    offset.name = colour_param_palette_offset;
    offset.fallback = { double(qwp_get_settings(palette).ColorOffset) };
    params.push_back(offset);
  }
  std::string name = file.filename().string();
  if (palette)
    name += " (its GLSL)";
  // The driven values have room for so many components; a parameter past
  // them would read 0 whatever its value, so it stays a plain uniform.
  const int room = colour_driven_channel_limit - colour_first_param_channel;
  int used = colour_params_channels(params);
  for (colour_param &p : colour_params_read(text, name, problems))
  {
    if (palette && p.name == colour_param_palette_offset)
      continue;
    used += colour_param_components(p.kind);
    if (used > room)
      problems.push_back(name + ":" + std::to_string(p.line) + ": '" + p.name + "' is past the " +
                         std::to_string(room) + " values the parameters of a colouring may have; it keeps its GLSL default");
    else
      params.push_back(std::move(p));
  }
  return params;
}

// The text the program is built from.
std::string program_text(const std::string &text, const std::vector<colour_param> &params)
{
  return colour_params_program_text(text, params, colour_first_param_channel);
}

// The check of text: the one started ahead when it was of this very text,
// else one run now. A check ahead of another text is waited for and
// dropped.
colour_guard_result check(colour *clr, const std::string &text, size_t hash, std::string &reason)
{
  if (clr->ahead.valid())
  {
    auto [result, why] = clr->ahead.get();
    if (clr->ahead_hash == hash)
    {
      report(REPORT_COLOUR, REPORT_DEBUG, "took the compile check started ahead");
      reason = why;
      return result;
    }
  }
  return colour_guard_check(clr->version, text, colour_guard_default_limits(), reason);
}

GLuint guarded_build(colour *clr, const std::string &text, std::string &refusal)
{
  const size_t hash = text_hash(clr, text);
  if (std::find(clr->guarded.begin(), clr->guarded.end(), hash) == clr->guarded.end())
  {
    std::string reason;
    const colour_guard_result checked = check(clr, text, hash, reason);
    if (checked == colour_guard_refused)
    {
      refusal = reason;
      return 0;
    }
    if (checked == colour_guard_unchecked)
      report(REPORT_COLOUR, REPORT_WARNING, "colouring %s built without the compile guard: %s",
             clr->shader_filename.string().c_str(), reason.c_str());
    if (checked == colour_guard_built)
    {
      // A few texts are remembered: the latest ones are those built again.
      if (clr->guarded.size() >= 64)
        clr->guarded.erase(clr->guarded.begin());
      clr->guarded.push_back(hash);
    }
  }
  return colour_build_program(clr->version, main_vert, main_frag, &text, clr->shader_log);
}

} // namespace

bool colour_try_build(const std::string &version, const std::string &fragment, std::string &log)
{
  const GLuint program = colour_build_program(version, main_vert, main_frag, &fragment, log);
  if (!program)
    return false;
  GLuint vao = 0, framebuffer = 0, image = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenRenderbuffers(1, &image);
  glBindRenderbuffer(GL_RENDERBUFFER, image);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 2, 2);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, image);
  glViewport(0, 0, 2, 2);
  glUseProgram(program);
  // One sample: the draw is only there for the driver to generate code.
  glUniform1i(7, 1);
  const GLuint driven = driven_block_buffer();
  bind_driven(program, driven, 0);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glFinish();
  glDeleteBuffers(1, &driven);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteRenderbuffers(1, &image);
  glDeleteVertexArrays(1, &vao);
  glDeleteProgram(program);
  return true;
}

void colour_compile_shader(colour *clr, bool reload, double now)
{
  assert(clr);
  if (!clr->shader_filename.empty() && !reload && clr->watch)
  {
    if (!(clr->mtime_check_time + 0.1 > now))
    {
      clr->mtime_check_time = now;
      // a missing file (an editor may be saving it) is polled again later
      std::error_code ec;
      const auto mtime = std::filesystem::last_write_time(clr->shader_filename, ec);
      if (!ec && mtime > clr->shader_mtime)
      {
        clr->shader_mtime = mtime;
        reload = true;
      }
    }
  }
  if (!reload)
    return;
  clr->refusal.clear();
  try
  {
    // Only a regular file of limited size is read: a pipe would block the
    // program and a device such as /dev/zero would never end.
    std::error_code ec;
    const std::filesystem::file_status status = clr->shader_filename.empty()
                                                  ? std::filesystem::file_status()
                                                  : std::filesystem::status(clr->shader_filename, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    {
      std::string source, error;
      if (!read_regular_file(clr->shader_filename, text_file_limit, source, error))
        throw std::runtime_error(error);
      clr->shader_source = std::move(source);
      // The palette of the program in use stays until a new program is
      // taken: its uniforms are set for that program.
      qwp *palette = nullptr;
      const std::string text = colouring_text(clr->shader_filename, clr->shader_source, palette);
      std::vector<std::string> problems;
      std::vector<colour_param> params = declared_params(clr->shader_filename, text, palette, problems);
      for (const std::string &problem : problems)
        report(REPORT_COLOUR, REPORT_WARNING, "%s", problem.c_str());
      clr->param_problems = problems;
      std::string refusal;
      const GLuint program = guarded_build(clr, program_text(text, params), refusal);
      if (!refusal.empty())
        clr->refusal = "'" + clr->shader_filename.string() + "' was refused: " + refusal;
      clr->build_failed = program == 0;
      clr->errors.clear();
      if (!program)
      {
        std::string name = clr->shader_filename.string();
        if (palette)
          name += " (its GLSL)";
        clr->errors = refusal.empty() ? colour_compiler_lines(clr->shader_log, name) : name + ": " + refusal + "\n";
        // A driver that says nothing still leaves a line that tells.
        if (clr->errors.empty())
          clr->errors = "the compiler gave no reason\n";
      }
      if (program)
      {
        if (clr->p_interpolate)
          glDeleteProgram(clr->p_interpolate);
        clr->p_interpolate = program;
        qwp_delete(clr->qw_palette);
        clr->qw_palette = palette;
        clr->params = std::move(params);
        ++clr->program_serial;
        clr->uses_audio = reads_audio(program);
        clr->sampled_channels = sampled_channels(program);
        clr->channel_uses = channel_uses(text, clr->qw_palette);
        clr->own_samples_only = !palette && colour_reads_own_samples_only(text);
        ++clr->generation;
      }
      else
      {
        qwp_delete(palette);
        if (!refusal.empty())
          clr->shader_log = "ERROR: '" + clr->shader_filename.string() + "' was refused: " + refusal + "\n";
        if (clr->p_interpolate)
          clr->shader_log += "WARNING: using previously compiled shader\n";
      }
    }
    else
    {
      clr->build_failed = true;
      clr->errors.clear();
      clr->shader_log = "ERROR: could not open shader file\n";
      if (clr->p_interpolate)
        clr->shader_log += "WARNING: using previously compiled shader\n";
    }
  }
  catch (const std::exception &e)
  {
    clr->build_failed = true;
    clr->errors.clear();
    clr->refusal = e.what();
    clr->shader_log = std::string("ERROR: ") + e.what() + "\n";
  }
}

bool colour_get_compiled(const colour *clr) { return clr && clr->p_interpolate != 0; }

long long colour_get_generation(const colour *clr) { return clr ? clr->generation : 0; }

std::filesystem::path colour_get_colour(const colour *clr) { return clr ? clr->shader_filename : std::filesystem::path(); }

bool colour_set_colour(colour *clr, const std::filesystem::path &path)
{
  if (!clr)
    return false;
  ++clr->generation;
  clr->shader_filename = path;
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (!ec)
    clr->shader_mtime = mtime;
  colour_compile_shader(clr, true);
  return colour_get_compiled(clr);
}

void colour_check_ahead(colour *clr, const std::filesystem::path &path)
{
  if (!clr || path.empty() || clr->ahead.valid())
    return;
  // Read as the build reads it: a pipe or a device is never opened, and a
  // file that cannot be read is left to the build to tell.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status))
    return;
  std::string source, error;
  if (!read_regular_file(path, text_file_limit, source, error))
    return;
  qwp *palette = nullptr;
  const std::string own = colouring_text(path, source, palette);
  std::vector<std::string> problems; // told by the build
  std::string text = program_text(own, declared_params(path, own, palette, problems));
  qwp_delete(palette);
  const size_t hash = text_hash(clr, text);
  if (std::find(clr->guarded.begin(), clr->guarded.end(), hash) != clr->guarded.end())
    return;
  try
  {
    clr->ahead = std::async(std::launch::async, [version = clr->version, text = std::move(text)] {
      std::string reason;
      const colour_guard_result result = colour_guard_check(version, text, colour_guard_default_limits(), reason);
      return std::make_pair(result, reason);
    });
    clr->ahead_hash = hash;
    report(REPORT_COLOUR, REPORT_DEBUG, "started the compile check of %s ahead", path.string().c_str());
  }
  catch (const std::system_error &)
  {
    // No thread to be had: the build checks it when it comes.
  }
}

bool colour_reset(colour *clr)
{
  if (!clr)
    return false;
  ++clr->generation;
  if (clr->p_interpolate)
    glDeleteProgram(clr->p_interpolate);
  clr->p_interpolate = 0;
  qwp_delete(clr->qw_palette);
  clr->qw_palette = nullptr;
  clr->params.clear();
  clr->param_values.clear();
  clr->param_problems.clear();
  clr->shader_filename.clear();
  clr->shader_source.clear();
  clr->shader_mtime = std::filesystem::file_time_type();
  clr->mtime_check_time = 0;
  clr->watch = false;
  clr->shader_log = "No shader selected";
  clr->errors.clear();
  clr->build_failed = false;
  clr->samples_per_pixel = 1;
  clr->shutter_speed_percent = 50;
  clr->projection = projection_rectangular2d;
  clr->angle = 0;
  clr->rotation[0] = 1;
  clr->rotation[1] = 0;
  clr->rotation[2] = 0;
  std::fill(std::begin(clr->direction), std::end(clr->direction), 0.0f);
  clr->driven.clear();
  clr->driven_channels = 0;
  return true;
}

bool colour_get_watch(const colour *clr) { return clr && clr->watch; }

namespace
{

// The first line of the colouring's build messages.
std::string first_line(const std::string &log)
{
  size_t start = 0;
  while (start < log.size() && (log[start] == '\n' || log[start] == '\r'))
    ++start;
  const size_t end = log.find_first_of("\r\n", start);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Why a colouring file colour_set_colour refused cannot be used.
std::string file_problem(const colour *clr, const std::filesystem::path &file)
{
  // A pipe or a device is never opened here either: it could block.
  std::string reason = settings_missing(file, false);
  if (reason.empty())
    reason = regular_file_problem(file);
  // The colouring refused the file before building anything from it.
  if (reason.empty())
    reason = colour_get_refusal(clr);
  if (!reason.empty())
    return reason;
  std::ifstream readable(file, std::ios::binary);
  if (!readable)
    return "cannot open " + settings_named(file) + ": " + std::strerror(errno);
  // The compiler's lines follow, each placed in the file.
  std::string errors = colour_get_errors(clr);
  while (!errors.empty() && errors.back() == '\n')
    errors.pop_back();
  return settings_named(file) + " does not compile:" +
         (errors.empty() ? " " + first_line(colour_get_shader_log(clr)) : "\n" + errors);
}


} // namespace

namespace
{

// The saved values the colouring in use cannot take as they are: a name it
// does not declare (kept for the next save), a value outside its range.
// Each is told once for a program.
void tell_params(colour *clr, std::vector<settings_refusal> &refused)
{
  if (!colour_get_compiled(clr))
    return;
  if (clr->told_program != clr->program_serial)
  {
    clr->told.clear();
    clr->told_program = clr->program_serial;
  }
  auto tell_once = [&](const std::string &reason) {
    if (clr->told.insert(reason).second)
      refused.push_back({ "params", "", reason, true });
  };
  const std::string file = settings_named(clr->shader_filename);
  for (const auto &entry : clr->param_values)
  {
    // (not a structured binding: a lambda below takes the name)
    const std::string &name = entry.first;
    const std::vector<double> &values = entry.second;
    const auto declared = std::find_if(clr->params.begin(), clr->params.end(),
                                       [&](const colour_param &p) { return p.name == name; });
    if (declared == clr->params.end())
    {
      tell_once("'" + name + "' is kept, but " + file + " declares no such parameter");
      continue;
    }
    const int components = colour_param_components(declared->kind);
    if (int(values.size()) != components)
    {
      tell_once("'" + name + "' has " + std::to_string(values.size()) + (values.size() == 1 ? " value" : " values") +
                ", but " + file + " declares it with " + std::to_string(components) + ": its default is used");
      continue;
    }
    bool clamped = false;
    const std::vector<double> used = colour_param_value(*declared, clr->param_values, &clamped);
    if (clamped)
    {
      std::string shown;
      for (double v : used)
        shown += (shown.empty() ? "" : ", ") + settings_number_text(v);
      tell_once("'" + name + "' is outside what " + file + " declares: " + shown + " is used");
    }
  }
}

} // namespace

std::vector<settings_refusal> colour_configure(colour *clr, const session_settings::colour_part &part, bool reread)
{
  std::vector<settings_refusal> refused;
  if (!clr)
    return refused;
  if (reread && part.file == colour_get_colour(clr) && !part.file.empty())
    colour_reset(clr);
  // A colouring that did not build is tried again.
  const bool differs = part.file != colour_get_colour(clr) || (!part.file.empty() && !colour_get_compiled(clr));
  if (differs && !colour_set_colour(clr, part.file))
    refused.push_back({ "colour", "", file_problem(clr, part.file) });
  if (part.watch != colour_get_watch(clr))
    colour_set_watch(clr, part.watch);
  if (part.samples != colour_get_samples(clr) && !colour_set_samples(clr, part.samples))
    refused.push_back({ "samples", std::to_string(part.samples), "" });
  if (!(part.shutter == colour_get_shutter(clr)) && !colour_set_shutter(clr, part.shutter))
    refused.push_back({ "shutter", settings_number_text(part.shutter), "" });
  if (part.projection != colour_get_projection(clr))
    colour_set_projection(clr, part.projection);
  if (!(part.angle == colour_get_rotation_angle(clr)) && !colour_set_rotation_angle(clr, part.angle))
    refused.push_back({ "angle", settings_number_text(part.angle), "" });
  double x = 0, y = 0, z = 0;
  colour_get_rotation_axis(clr, &x, &y, &z);
  if (!(part.axis[0] == x && part.axis[1] == y && part.axis[2] == z) &&
      !colour_set_rotation_axis(clr, part.axis[0], part.axis[1], part.axis[2]))
    refused.push_back({ "axis", "",
                        "an axis of " + settings_number_text(part.axis[0]) + ", " + settings_number_text(part.axis[1]) + ", " +
                          settings_number_text(part.axis[2]) + " was refused: its components must be finite numbers" });
  double yaw = 0, pitch = 0, roll = 0;
  colour_get_direction(clr, &yaw, &pitch, &roll);
  if (!(part.yaw == yaw && part.pitch == pitch && part.roll == roll) &&
      !colour_set_direction(clr, part.yaw, part.pitch, part.roll))
    for (const auto &[key, value] : { std::pair<const char *, double>{ "yaw", part.yaw }, { "pitch", part.pitch },
                                      { "roll", part.roll } })
      if (!std::isfinite(value))
        refused.push_back({ key, settings_number_text(value), "" });
  colour_set_param_values(clr, part.params);
  tell_params(clr, refused);
  return refused;
}

std::vector<colour_param> colour_get_params(const colour *clr)
{
  return clr && clr->p_interpolate ? clr->params : std::vector<colour_param>();
}

std::vector<std::string> colour_get_param_problems(const colour *clr)
{
  return clr ? clr->param_problems : std::vector<std::string>();
}

std::map<std::string, std::vector<double>> colour_get_param_values(const colour *clr)
{
  return clr ? clr->param_values : std::map<std::string, std::vector<double>>();
}

bool colour_set_param_values(colour *clr, const std::map<std::string, std::vector<double>> &values)
{
  if (!clr)
    return false;
  if (values != clr->param_values)
    ++clr->generation;
  clr->param_values = values;
  return true;
}

std::vector<double> colour_get_param_channels(const colour *clr)
{
  std::vector<double> channels;
  for (const colour_param &p : colour_get_params(clr))
  {
    const std::vector<double> value = colour_param_value(p, clr->param_values, nullptr);
    channels.insert(channels.end(), value.begin(), value.end());
  }
  return channels;
}

bool colour_set_watch(colour *clr, bool watch)
{
  if (!clr)
    return false;
  clr->watch = watch;
  return true;
}

int colour_get_samples(const colour *clr) { return clr ? clr->samples_per_pixel : 1; }

bool colour_set_samples(colour *clr, int samples)
{
  if (!clr)
    return false;
  if (samples > colour_samples_limit)
  {
    report(REPORT_COLOUR, REPORT_ERROR, "samples %d refused: a pixel takes from 1 to %d samples", samples,
           colour_samples_limit);
    return false;
  }
  if (samples != clr->samples_per_pixel)
    ++clr->generation;
  clr->samples_per_pixel = std::max(1, samples);
  return true;
}

double colour_get_shutter(const colour *clr) { return clr ? clr->shutter_speed_percent / 100.0 : 0; }

bool colour_set_shutter(colour *clr, double shutter)
{
  if (!clr)
    return false;
  const double percent = shutter * 100;
  if (percent != double(clr->shutter_speed_percent))
    ++clr->generation;
  clr->shutter_speed_percent = std::isnan(percent) ? 0.0f : float(std::min(std::max(percent, 0.0), 100.0));
  return true;
}

int colour_get_projection(const colour *clr) { return clr ? clr->projection : projection_rectangular2d; }

bool colour_set_projection(colour *clr, int projection)
{
  if (!clr)
    return false;
  const int p = projection != 0 ? projection_equirectangular360 : projection_rectangular2d;
  if (p != clr->projection)
    ++clr->generation;
  clr->projection = p;
  return true;
}

double colour_get_rotation_angle(const colour *clr) { return clr ? clr->angle : 0; }

bool colour_set_rotation_angle(colour *clr, double angle)
{
  if (!clr || !std::isfinite(angle))
    return false;
  if (double(clr->angle) != angle)
    ++clr->generation;
  clr->angle = float(angle);
  return true;
}

void colour_get_rotation_axis(const colour *clr, double *x, double *y, double *z)
{
  const float none[3] = { 1, 0, 0 };
  const float *axis = clr ? clr->rotation : none;
  if (x)
    *x = axis[0];
  if (y)
    *y = axis[1];
  if (z)
    *z = axis[2];
}

bool colour_set_rotation_axis(colour *clr, double x, double y, double z)
{
  if (!clr || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    return false;
  if (double(clr->rotation[0]) != x || double(clr->rotation[1]) != y || double(clr->rotation[2]) != z)
    ++clr->generation;
  clr->rotation[0] = float(x);
  clr->rotation[1] = float(y);
  clr->rotation[2] = float(z);
  return true;
}

void colour_get_direction(const colour *clr, double *yaw, double *pitch, double *roll)
{
  const float none[3] = { 0, 0, 0 };
  const float *d = clr ? clr->direction : none;
  if (yaw)
    *yaw = d[0];
  if (pitch)
    *pitch = d[1];
  if (roll)
    *roll = d[2];
}

bool colour_set_direction(colour *clr, double yaw, double pitch, double roll)
{
  if (!clr || !std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(roll))
    return false;
  const double d[3] = { yaw, pitch, roll };
  for (int i = 0; i < 3; ++i)
  {
    if (double(clr->direction[i]) != d[i])
      ++clr->generation;
    clr->direction[i] = float(d[i]);
  }
  return true;
}

std::vector<double> colour_get_param_channels_drawn(const colour *clr)
{
  std::vector<double> values = colour_get_param_channels(clr);
  for (size_t c = 0; c < values.size(); ++c)
  {
    const size_t channel = colour_first_param_channel + c;
    if (clr->driven_channels >= colour_first_param_channel && channel < size_t(clr->driven_channels))
      values[c] = clr->driven[channel * colour_driven_instants];
  }
  return values;
}

bool colour_set_driven(colour *clr, const float *values, int channels)
{
  if (!clr || channels < 0 || channels > colour_driven_channel_limit || (channels > 0 && !values))
    return false;
  const size_t count = size_t(channels) * colour_driven_instants;
  if (channels == clr->driven_channels && std::equal(values, values + count, clr->driven.begin()))
    return true;
  clr->driven.assign(values, values + count);
  clr->driven_channels = channels;
  ++clr->generation;
  return true;
}

namespace
{

// Images of more samples than this are drawn in bands of rows when a stop
// is asked for, each finished before the next; a band aims at this long.
const double band_work = double(1 << 24);
const double band_seconds = 0.25;

// The image in bands of an even number of rows (the 2x2 blocks of the
// derivatives stay whole, so every pixel is what one draw would make),
// asking stop between them; false when it said to stop.
int draw_samples(const colour *clr)
{
  return clr->preview_samples > 0 ? clr->preview_samples : clr->samples_per_pixel;
}

bool draw_in_bands(colour *clr, int x, int y, int width, int height)
{
  const double per_row = double(draw_samples(clr)) * double(width);
  int rows = std::max(2, int(band_work / per_row) & ~1);
  glEnable(GL_SCISSOR_TEST);
  bool whole = true;
  for (int row = 0; row < height && whole;)
  {
    const int band = std::min(rows, height - row);
    glScissor(x, y + row, width, band);
    const double start = clock_seconds();
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish();
    const double took = std::max(clock_seconds() - start, 1e-4);
    row += band;
    whole = row >= height || !clr->stop(clr->stop_user);
    rows = std::clamp(int(double(band) * band_seconds / took) & ~1, 2, std::max(2, height));
  }
  glDisable(GL_SCISSOR_TEST);
  return whole;
}

// The table the draws read: the rows given, or each channel constant at
// its setting (the view's, then the parameters' values) while none are;
// the angle in turns, by the same division as the angle's uniform, so
// that a constant angle draws the picture it always drew.
std::vector<float> driven_table(const colour *clr)
{
  const int n = colour_driven_instants;
  std::vector<float> table;
  if (clr->driven_channels >= colour_first_param_channel)
    table = clr->driven;
  else
  {
    std::vector<double> channels = { clr->angle, clr->direction[0], clr->direction[1], clr->direction[2] };
    const std::vector<double> params = colour_get_param_channels(clr);
    channels.insert(channels.end(), params.begin(), params.end());
    for (double v : channels)
      table.insert(table.end(), n, float(v));
  }
  for (int k = 0; k < n; ++k)
    table[size_t(colour_channel_angle * n + k)] /= 360.0f;
  // The block holds no more; the library reads 0 past them.
  table.resize(std::min(table.size(), size_t(colour_driven_channel_limit) * n));
  return table;
}

// The table into its uniform block when it changed: pair c * (instants -
// 1) + k holds channel c at instants k and k + 1.
void upload_driven(colour *clr)
{
  std::vector<float> table = driven_table(clr);
  if (table == clr->driven_uploaded)
    return;
  const size_t n = colour_driven_instants;
  const size_t rows = table.size() / n;
  std::vector<float> pairs(rows * (n - 1) * 2);
  for (size_t c = 0; c < rows; ++c)
    for (size_t k = 0; k + 1 < n; ++k)
    {
      pairs[(c * (n - 1) + k) * 2] = table[c * n + k];
      pairs[(c * (n - 1) + k) * 2 + 1] = table[c * n + k + 1];
    }
  glBindBuffer(GL_UNIFORM_BUFFER, clr->driven_buffer);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, GLsizeiptr(pairs.size() * sizeof(float)), pairs.data());
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  clr->driven_uploaded = std::move(table);
}

} // namespace

void colour_set_stop(colour *clr, bool (*stop)(void *user), void *user)
{
  if (!clr)
    return;
  clr->stop = stop;
  clr->stop_user = user;
}

bool colour_draw(colour *clr, double phase_start, double phase_end, double time_start, double time_end,
                 bool flip, double invert, double aspect_x, double aspect_y, int keyframe_count,
                 int NUMBER_OF_LAYERS, int width, int height)
{
  assert(clr && clr->p_interpolate);
  const GLuint p = clr->p_interpolate;
  glUseProgram(p);
  glBindVertexArray(clr->vao);

  glUniform1i(0, TEXTURE_N0);
  glUniform1i(1, TEXTURE_NF);
  glUniform1i(2, TEXTURE_DEX);
  glUniform1i(3, TEXTURE_DEY);
  glUniform1i(12, TEXTURE_R);
  glUniform1i(13, TEXTURE_G);
  glUniform1i(14, TEXTURE_B);
  glUniform1i(15, TEXTURE_T);

  glUniform2f(9, GLfloat(aspect_x), GLfloat(aspect_y));
  // The timeline keeps depths within 2^30 keyframes; the clamp keeps the
  // conversion defined for any other caller.
  const double shallow = std::min(phase_start, phase_end);
  const int offset = std::isfinite(shallow) ? int(std::clamp(std::floor(shallow), -1073741824.0, 1073741824.0)) : 0;
  glUniform1i(4, offset);
  glUniform2f(5, GLfloat(phase_start - offset), GLfloat(phase_end - offset));
  glUniform2f(6, GLfloat(time_start), GLfloat(time_end));
  glUniform1i(7, draw_samples(clr));
  glUniform1i(10, flip);
  glUniform1f(11, GLfloat(invert));
  glUniform2i(16, 0, keyframe_count);
  glUniform1i(8, clr->projection);

  // Half the angle about the axis; a zero axis leaves the view unrotated.
  const float x = clr->rotation[0], y = clr->rotation[1], z = clr->rotation[2];
  const float t = clr->angle / 360.0f * float(M_PI);
  float c = std::cos(t);
  float s = std::sin(t) / std::sqrt(x * x + y * y + z * z);
  if (std::isinf(s) || std::isnan(s))
  {
    c = 1;
    s = 0;
  }
  glUniform4f(17, c, s * x, s * y, s * z);
  glUniform1f(18, clr->angle / 360.0f);
  glUniform1f(19, GLfloat(NUMBER_OF_LAYERS));

  if (clr->qw_palette)
  {
    glActiveTexture(GL_TEXTURE0 + TEXTURE_PALETTE);
    qwp_set_uniforms(p, clr->qw_palette);
  }
  glUniform1i(location(p, "QWP_Palette"), TEXTURE_PALETTE);
  glUniform1i(location(p, "QWP_Texture"), TEXTURE_QWP);
  glUniform2i(location(p, "ImageSize"), width, height);
  glUniform1f(location(p, "Internal_ZoomLog2"), GLfloat(phase_start));
  glUniform1i(location(p, "Internal_Audio"), TEXTURE_AUDIO);
  glUniform1f(location(p, "Internal_AudioStart"), clr->audio_start);
  glUniform1f(location(p, "Internal_AudioRate"), clr->audio_rate);
  glUniform1i(location(p, "Internal_Linear"), clr->linear);
  upload_driven(clr);
  bind_driven(p, clr->driven_buffer, GLint(clr->driven_uploaded.size() / colour_driven_instants));

  clr->need_genmipmap = true;
  const bool part = clr->region[2] > 0 && clr->region[3] > 0;
  const int x0 = part ? clr->region[0] : 0, y0 = part ? clr->region[1] : 0;
  const int w = part ? clr->region[2] : width, h = part ? clr->region[3] : height;
  if (clr->stop && double(draw_samples(clr)) * double(w) * double(h) > band_work)
    return draw_in_bands(clr, x0, y0, w, h);
  if (part)
  {
    glEnable(GL_SCISSOR_TEST);
    glScissor(x0, y0, w, h);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  if (part)
    glDisable(GL_SCISSOR_TEST);
  return true;
}

void colour_blit(colour *clr)
{
  assert(clr);
  glUseProgram(clr->p_blit);
  glUniform1i(location(clr->p_blit, "encode"), clr->linear);
  glUniform2f(location(clr->p_blit, "part"), clr->preview_part[0], clr->preview_part[1]);
  glBindVertexArray(clr->vao);
  glActiveTexture(GL_TEXTURE0 + TEXTURE_OUTPUT_RGB);
  if (clr->need_genmipmap)
  {
    glGenerateMipmap(GL_TEXTURE_2D);
    clr->need_genmipmap = false;
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

bool colour_set_linear(colour *clr, bool linear)
{
  if (!clr)
    return false;
  if (linear != clr->linear)
    ++clr->generation;
  clr->linear = linear;
  return true;
}

bool colour_get_linear(const colour *clr) { return clr && clr->linear; }

bool colour_set_preview(colour *clr, int samples, float part_x, float part_y)
{
  if (!clr || samples < 0 || !(part_x > 0 && part_x <= 1) || !(part_y > 0 && part_y <= 1))
    return false;
  clr->preview_samples = samples;
  clr->preview_part[0] = part_x;
  clr->preview_part[1] = part_y;
  return true;
}

//-----------------------------------------------------------------------------
// The soundtrack's values
//-----------------------------------------------------------------------------

bool colour_get_uses_audio(const colour *clr) { return clr && clr->p_interpolate && clr->uses_audio; }

std::optional<std::set<std::string>> colour_get_sampled_channels(const colour *clr)
{
  if (!clr || !clr->p_interpolate)
    return std::nullopt;
  return clr->sampled_channels;
}

void colour_set_audio(colour *clr, const float *values, int rows, int columns, double row_at_open,
                      double rows_per_second)
{
  assert(clr && values && rows > 0 && columns > 0);
  ++clr->generation;
  glActiveTexture(GL_TEXTURE0 + TEXTURE_AUDIO);
  if (!clr->texture_audio)
  {
    glGenTextures(1, &clr->texture_audio);
    glBindTexture(GL_TEXTURE_2D, clr->texture_audio);
    // read with texelFetch only; without mipmaps the texture must not ask for them
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  glBindTexture(GL_TEXTURE_2D, clr->texture_audio);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, columns, rows, 0, GL_RED, GL_FLOAT, values);
  glActiveTexture(GL_TEXTURE0);
  clr->audio_start = float(row_at_open);
  clr->audio_rate = float(rows_per_second);
}
