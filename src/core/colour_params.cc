/*
 * Finds the parameters a colouring declares, rewrites its text so that the program can drive them,
 * and fits stored values to them. colour_params_read scans the text once and passes each annotated
 * line to read_declaration, which fills a colour_param or gives a reason.
 * colour_params_program_text finds those declarations again by their line numbers, so it needs the
 * same text that was read. Channels follow the order of the list, one a component, so whoever
 * supplies the values must keep that order. No state is kept between calls: everything travels in
 * the colour_param records.
 */
#include "colour_params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace
{

// The casts matter because the character functions are undefined for negative values, which the
// bytes of UTF-8 text become where char is signed.
bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The words of a declaration: identifiers, and every other character that
// is not a space on its own.
std::vector<std::string> code_tokens(const std::string &code)
{
  std::vector<std::string> tokens;
  for (size_t i = 0; i < code.size();)
  {
    if (std::isspace(static_cast<unsigned char>(code[i])))
      ++i;
    else if (identifier_char(code[i]))
    {
      // A run may begin with a digit, so "2x" is one token; read_declaration turns it away as a
      // name through identifier_start.
      const size_t start = i;
      while (i < code.size() && identifier_char(code[i]))
        ++i;
      tokens.push_back(code.substr(start, i - start));
    }
    else
      tokens.push_back(std::string(1, code[i++]));
  }
  return tokens;
}

// The words of an annotation after "param": separated by spaces or commas,
// "=" a word of its own.
std::vector<std::string> annotation_words(const std::string &text)
{
  std::vector<std::string> words;
  std::string word;
  // An empty word is dropped, so a comma followed by spaces separates just once: "0, 1 = .5" and
  // "0,1=.5" both give "0", "1", "=", ".5".
  auto end_word = [&] {
    if (!word.empty())
      words.push_back(word);
    word.clear();
  };
  for (char c : text)
  {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',')
      end_word();
    else if (c == '=')
    {
      end_word();
      words.push_back("=");
    }
    else
      word += c;
  }
  end_word();
  return words;
}

// Leaves kind as it was when the type is not one of the five.
bool kind_of(const std::string &type, colour_param_kind &kind)
{
  static const struct
  {
    const char *type;
    colour_param_kind kind;
  } kinds[] = { { "float", colour_param_float }, { "int", colour_param_int }, { "bool", colour_param_bool },
                { "vec2", colour_param_vec2 },   { "vec3", colour_param_vec3 } };
  for (const auto &k : kinds)
    if (type == k.type)
    {
      kind = k.kind;
      return true;
    }
  return false;
}

// A finite number written whole (strtod alone takes "nan" and "inf").
bool number(const std::string &word, double &value)
{
  if (word.empty())
    return false;
  char *end = nullptr;
  value = std::strtod(word.c_str(), &end);
  // The end test refuses trailing characters ("0.5f"), the finite test an overflow ("1e999"), and
  // the letter test hexadecimal ("0x10"), which strtod would also read.
  return end == word.c_str() + word.size() && std::isfinite(value) &&
         word.find_first_of("xXnN") == std::string::npos;
}

std::string text_of(double v)
{
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// Reads the declaration and the annotation's words into param; the reason
// when it cannot.
std::string read_declaration(const std::string &code, const std::string &annotation, colour_param &param)
{
  const std::vector<std::string> tokens = code_tokens(code);
  size_t at = 0;
  if (tokens.empty() || tokens[0] != "uniform")
    return "only a uniform can be a parameter (uniform float NAME; // param ...)";
  ++at;
  if (at < tokens.size() && (tokens[at] == "lowp" || tokens[at] == "mediump" || tokens[at] == "highp"))
    ++at;
  // Exactly type, name and semicolon must remain, which turns away arrays, initialisers and
  // "uniform float a, b;". The count is tested first, so the indexing after it stays within the
  // tokens.
  if (at + 3 != tokens.size() || !identifier_start(tokens[at + 1][0]) || tokens[at + 2] != ";")
    return "a parameter is one uniform alone on its line (uniform float NAME; // param ...)";
  if (!kind_of(tokens[at], param.kind))
    return "'" + tokens[at] + " " + tokens[at + 1] + "' cannot be a parameter: its kind is float, int, bool, vec2 or vec3";
  param.name = tokens[at + 1];
  const int components = colour_param_components(param.kind);

  const std::vector<std::string> words = annotation_words(annotation);
  size_t w = 0;
  if (w < words.size() && (words[w] == "colour" || words[w] == "color"))
  {
    if (param.kind != colour_param_vec3)
      return "'" + words[w] + "' is for a vec3 only";
    param.is_colour = true;
    ++w;
  }
  std::vector<double> range;
  // Everything before "=" must be a number. For "colour 0 1 = 1 0.5 0" on a vec3 this collects 0
  // and 1, and the three values after "=" are left to the default.
  for (; w < words.size() && words[w] != "="; ++w)
  {
    double v = 0;
    if (!number(words[w], v))
      return "'" + words[w] + "' is neither a number of the range nor a word of a parameter (colour, = default)";
    range.push_back(v);
  }
  const bool whole = param.kind == colour_param_int;
  auto not_whole = [&](double v) { return whole && v != std::floor(v); };
  if (!range.empty())
  {
    if (param.kind == colour_param_bool)
      return "a bool has no range";
    if (range.size() != 2)
      return "a range is two numbers, the least and the greatest";
    // Equal ends are refused too, so a ranged parameter has min < max, as the clamping here and in
    // colour_param_fit relies on.
    if (!(range[0] < range[1]))
      return "the range " + text_of(range[0]) + " ... " + text_of(range[1]) + " is empty";
    if (not_whole(range[0]) || not_whole(range[1]))
      return "an int's range is of whole numbers";
    param.ranged = true;
    param.min = range[0];
    param.max = range[1];
  }
  if (w < words.size())
  {
    // Only the first "=" is skipped; a second one is read as a value and refused.
    ++w; // "="
    for (; w < words.size(); ++w)
    {
      double v = 0;
      if (param.kind == colour_param_bool && (words[w] == "true" || words[w] == "false"))
        v = words[w] == "true";
      else if (param.kind == colour_param_bool)
        return "a bool's default is true or false, not '" + words[w] + "'";
      else if (!number(words[w], v))
        return "'" + words[w] + "' is not a number";
      if (not_whole(v))
        return "an int's default is a whole number, not " + words[w];
      // The one range holds for each component of a vector. A default outside it is refused rather
      // than clamped.
      if (param.ranged && (v < param.min || v > param.max))
        return "the default " + words[w] + " is outside the range " + text_of(param.min) + " ... " + text_of(param.max);
      param.fallback.push_back(v);
    }
    // Also catches an "=" with nothing after it. Once a declaration is accepted, fallback holds
    // exactly one value a component, the size colour_param_value compares against.
    if (int(param.fallback.size()) != components)
      return "the default of a " + tokens[at] + " is " + std::to_string(components) +
             (components == 1 ? " value" : " values") + ", not " + std::to_string(param.fallback.size());
  }
  else
    // A uniform's value when none is set, within the range.
    param.fallback.assign(size_t(components), param.ranged ? std::clamp(0.0, param.min, param.max) : 0.0);
  return "";
}

// A number as GLSL reads a float, exactly as far as a float holds it.
std::string glsl_float(double v)
{
  char buffer[40];
  // Nine significant digits are enough to bring any float back unchanged. A whole number gets ".0"
  // so that GLSL takes it as a float: 2 becomes "2.0", while "1e+20" stays as it is.
  std::snprintf(buffer, sizeof buffer, "%.9g", v);
  std::string s = buffer;
  if (s.find_first_of(".e") == std::string::npos)
    s += ".0";
  return s;
}

// The GLSL variable a parameter sets: its own uniform, or for a palette's
// colour offset the library's.
std::string variable_of(const colour_param &param)
{
  return param.line == 0 && param.name == colour_param_palette_offset ? "QWP_ColorOffset" : param.name;
}

} // namespace

int colour_param_components(colour_param_kind kind)
{
  switch (kind)
  {
  case colour_param_vec2: return 2;
  case colour_param_vec3: return 3;
  default: return 1;
  }
}

std::vector<colour_param> colour_params_read(const std::string &text, const std::string &file,
                                             std::vector<std::string> &problems)
{
  std::vector<colour_param> params;
  // This and block_end live outside the line loop because a block comment can run over many lines.
  bool in_block = false; // inside a /* */ comment
  size_t block_end = std::string::npos; // where it closes, found once for it
  std::unordered_map<std::string, int> lines_of; // each parameter's line, by name
  int line = 0;
  for (size_t start = 0; start < text.size();)
  {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    ++line;
    // The line's code outside comments, and its // comment if any.
    std::string code;
    size_t comment = std::string::npos;
    for (size_t i = start; i < end;)
    {
      if (in_block)
      {
        // The comment closes on a later line or not at all, so nothing more of this line is code.
        if (block_end == std::string::npos || block_end >= end)
          i = end;
        else
        {
          in_block = false;
          i = block_end + 2;
          code += ' ';
        }
      }
      else
      {
        // The code up to the next slash, in one piece.
        const void *slash = std::memchr(text.data() + i, '/', end - i);
        const size_t at = slash ? size_t(static_cast<const char *>(slash) - text.data()) : end;
        code.append(text, i, at - i);
        i = at;
        // A slash at the very end of the line has no partner on it and is plain code; looking
        // further would reach the next line or pass the text's end.
        if (i + 1 >= end)
        {
          if (i < end)
            code += text[i++];
        }
        else if (text[i + 1] == '*')
        {
          // Searched once, so that a long or unclosed comment costs one pass.
          in_block = true;
          block_end = text.find("*/", i + 2);
          i += 2;
        }
        else if (text[i + 1] == '/')
        {
          comment = i + 2;
          break;
        }
        else
          code += text[i++];
      }
    }
    const size_t next = end + 1;
    if (comment != std::string::npos)
    {
      size_t p = comment;
      while (p < end && (text[p] == ' ' || text[p] == '\t'))
        ++p;
      // The word must end there, so "params" does not count. A match cannot run into the next
      // line, as "param" holds no line end.
      const bool param_word = text.compare(p, 5, "param") == 0 && (p + 5 >= end || !identifier_char(text[p + 5]));
      // A comment alone on its line is prose, whatever its first word.
      const bool has_code = code.find_first_not_of(" \t\r") != std::string::npos;
      if (param_word && has_code)
      {
        std::string annotation = text.substr(p + 5, end - p - 5);
        if (!annotation.empty() && annotation.back() == '\r')
          annotation.pop_back();
        colour_param param;
        param.line = line;
        std::string why = read_declaration(code, annotation, param);
        if (why.empty())
        {
          // The first accepted declaration of a name wins and later ones are reported. A refused
          // declaration never gets here, so it does not reserve its name.
          const auto [earlier, first] = lines_of.emplace(param.name, line);
          if (!first)
            why = "'" + param.name + "' is a parameter already (line " + std::to_string(earlier->second) + ")";
        }
        if (why.empty())
          params.push_back(std::move(param));
        else
          problems.push_back(file + ":" + std::to_string(line) + ": " + why + "; it keeps its GLSL default");
      }
    }
    start = next;
  }
  return params;
}

int colour_params_channels(const std::vector<colour_param> &params)
{
  // A float and a vec3 together take 4 channels, the same count that the generated text reads.
  int channels = 0;
  for (const colour_param &p : params)
    channels += colour_param_components(p.kind);
  return channels;
}

std::string colour_params_program_text(const std::string &text, const std::vector<colour_param> &params,
                                       int first_channel)
{
  if (params.empty())
    return text;
  // Each declared uniform loses its qualifier in place, so columns too stay.
  std::string body = text;
  // Line n starts at line_starts[n - 1]. The offsets stay valid during the edits below because
  // each replacement keeps the length.
  std::vector<size_t> line_starts = { 0 };
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] == '\n')
      line_starts.push_back(i + 1);
  for (const colour_param &p : params)
  {
    if (p.line <= 0 || size_t(p.line) > line_starts.size())
      continue;
    const size_t start = line_starts[size_t(p.line - 1)];
    // On a last line without a line end, find gives npos and the text's size is taken instead.
    const size_t end = std::min(body.find('\n', start), body.size());
    for (size_t at = body.find("uniform", start); at != std::string::npos && at < end; at = body.find("uniform", at + 7))
    {
      // Only the whole word counts, not a part of a longer identifier such as "uniform_scale".
      const bool starts = at == 0 || !identifier_char(body[at - 1]);
      const bool ends = at + 7 >= body.size() || !identifier_char(body[at + 7]);
      if (starts && ends)
      {
        // GLSL forbids assigning to a uniform; without the qualifier the name is an ordinary
        // global that the generated colour() can set.
        body.replace(at, 7, 7, ' ');
        break;
      }
    }
  }
  // The file's colour() is renamed, and the library's is one that sets the
  // parameters for the sample, then asks the file's.
  // As after the library: the line after "#line 0 1" is line 0, so the
  // file's first is line 1.
  std::string out = "#define colour Internal_file_colour\n#line 0 1\n\n" + body;
  // The leading line end keeps #undef on a line of its own when the file does not end with one.
  // The #undef must come before the wrapper, or the wrapper would be renamed as well.
  out += "\n#undef colour\nvec3 colour()\n{\n";
  int channel = first_channel;
  // Each call uses up one channel, so it must run exactly once a component, in list order. From
  // first channel 4, a float and then a vec2 read channel 4, then 5 and 6.
  auto driven = [&](const colour_param &p) {
    std::string v = "Internal_driven(" + std::to_string(channel++) + ")";
    return p.ranged ? "clamp(" + v + ", " + glsl_float(p.min) + ", " + glsl_float(p.max) + ")" : v;
  };
  for (const colour_param &p : params)
  {
    out += "  " + variable_of(p) + " = ";
    switch (p.kind)
    {
    case colour_param_float: out += driven(p); break;
    // Rounding comes after the clamp; since an int's range has whole ends, the result stays inside
    // it. A driven 2.4 is drawn as 2.
    case colour_param_int: out += "int(round(" + driven(p) + "))"; break;
    case colour_param_bool: out += driven(p) + " >= 0.5"; break;
    case colour_param_vec2:
    case colour_param_vec3:
    {
      out += colour_param_components(p.kind) == 2 ? "vec2(" : "vec3(";
      for (int k = 0; k < colour_param_components(p.kind); ++k)
        out += (k ? ", " : "") + driven(p);
      out += ")";
      break;
    }
    }
    out += ";\n";
  }
  out += "  return Internal_file_colour();\n}\n";
  return out;
}

double colour_param_fit(const colour_param &param, int component, double value)
{
  // Tested first, because clamp would let a NaN through. The component's default stands in, or 0
  // when there is no such component.
  if (!std::isfinite(value))
    return component >= 0 && size_t(component) < param.fallback.size() ? param.fallback[size_t(component)] : 0.0;
  // The threshold is the one the generated GLSL uses, so both sides agree on a value between 0 and
  // 1.
  if (param.kind == colour_param_bool)
    return value >= 0.5 ? 1.0 : 0.0;
  if (param.ranged)
    value = std::clamp(value, param.min, param.max);
  if (param.kind == colour_param_int)
    value = std::round(value);
  return value;
}

std::vector<double> colour_param_value(const colour_param &param,
                                       const std::map<std::string, std::vector<double>> &values, bool *clamped)
{
  if (clamped)
    *clamped = false;
  const auto found = values.find(param.name);
  // A stored value with another number of components, as after a vec2 became a vec3, is passed
  // over whole for the default, and clamped stays false.
  if (found == values.end() || found->second.size() != param.fallback.size())
    return param.fallback;
  std::vector<double> value = found->second;
  for (size_t k = 0; k < value.size(); ++k)
  {
    const double fitted = colour_param_fit(param, int(k), value[k]);
    // Any change counts, rounding included: 2.4 for an int sets it as well. Written as a negated
    // equality, it makes the comparison with NaN, which equals nothing, count as a change.
    if (clamped && !(fitted == value[k]))
      *clamped = true;
    value[k] = fitted;
  }
  return value;
}
