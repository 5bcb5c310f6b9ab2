// A colouring's own parameters: plain GLSL uniforms that a trailing
// annotation declares, read from the colouring's text without GL.
//
//   uniform float hue; // param 0.0 1.0 = 0.3     (range, then default)
//   uniform vec3 tint; // param colour = 1.0 0.8 0.6
//   uniform bool glow; // param = true
//
// The file compiles as it is (the uniforms keep their GLSL default of 0).
// In the text the program builds, each parameter becomes a global that is
// set before every sample's colour from its channels of the driven values,
// so that a track moves it within the shutter.
#pragma once

#include <map>
#include <string>
#include <vector>

enum colour_param_kind
{
  colour_param_float,
  colour_param_int,
  colour_param_bool,
  colour_param_vec2,
  colour_param_vec3,
};

struct colour_param
{
  std::string name;
  colour_param_kind kind = colour_param_float;
  bool is_colour = false; // a vec3 shown as a colour picker
  bool ranged = false;    // min and max hold for every component
  double min = 0, max = 0;
  std::vector<double> fallback; // the default, one a component
  int line = 0;                 // in the colouring's text, from 1; 0 for one the program adds
};

// The name a palette file's colour offset has as a parameter.
constexpr const char colour_param_palette_offset[] = "colour_offset";

// Components of a kind: 1, 2 or 3.
int colour_param_components(colour_param_kind kind);

// The declared parameters of a colouring text, in the order of their lines;
// file names the text in the messages. An annotation that cannot be read
// adds one message ("mine.glsl:3: ...") to problems, and its uniform stays
// a plain one. One pass over the text; annotations inside a block comment
// are not read.
std::vector<colour_param> colour_params_read(const std::string &text, const std::string &file,
                                             std::vector<std::string> &problems);

// The text the program builds from a colouring text with these parameters
// (read from it, except those without a line): each one's uniform made a
// global on its own line, and after the text a colour() that sets them, a
// parameter of first_channel + k from channels first_channel + k ..., then
// calls the file's own. The file's lines keep their numbers. Unchanged
// without parameters.
std::string colour_params_program_text(const std::string &text, const std::vector<colour_param> &params,
                                       int first_channel);

// The channels the parameters take, one a component, in their order.
int colour_params_channels(const std::vector<colour_param> &params);

// The value of a parameter from the values by name: the saved one when it
// has the parameter's components, else its default; clamped into its
// range, a bool made 0 or 1 and an int whole. clamped is raised when the
// saved value was changed to fit.
std::vector<double> colour_param_value(const colour_param &param,
                                       const std::map<std::string, std::vector<double>> &values, bool *clamped);
// One value of a component of a parameter made to fit it, as above; one
// that is not finite is the component's default.
double colour_param_fit(const colour_param &param, int component, double value);
