// Palette file reader: the settings read from small palette texts, and the
// uniforms and palette texture they give a real GL program.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gl_context.h"
#include "qwp.h"
#include "resource.h"

namespace
{

// Owns one qwp record for the length of a scope and deletes it at the end. settings() hands out a
// reference, so it must not be used after the holder is gone; a temporary holder is enough when
// the value is read within the same full expression, as several tests do.
struct record_holder
{
  qwp *record;
  // The bias is not part of the palette text; it comes in as an argument and shows up again as
  // IterationsBias.
  explicit record_holder(const std::string &text, double bias = 1024) : record(qwp_new(text, bias)) {}
  ~record_holder() { qwp_delete(record); }
  const qwp_settings &settings() const { return qwp_get_settings(record); }
};

// Widens the bytes to int so that lists compare directly with the plain int lists in the tables.
std::vector<int> bytes(const std::vector<uint8_t> &v) { return std::vector<int>(v.begin(), v.end()); }

} // namespace

// Line structure: keys end at ":", values at CR; a bare LF belongs to the value.
TEST(QwpReader, LineStructure)
{
  // Each case gives a text and the three values it must leave; 0 and "" mean that the key was
  // never matched. Without a CR the first value swallows the rest of the file: "ColorMethod:
  // 5\nDifferences: 2\n" gives 5 because number reading stops at the LF, and Differences stays 0.
  // A leading blank line has no value to end, so its CR LF joins the next key, "\r\nColorMethod"
  // matches nothing, and only the Differences line after it is read.
  struct
  {
    const char *what;
    std::string text;
    int ColorMethod, Differences;
    std::string TextureFile;
  } cases[] = {
    { "CR LF line ends", "ColorMethod: 3\r\nDifferences: 2\r\nTextureFile: a.png\r\n", 3, 2, "a.png" },
    { "CR line ends", "ColorMethod: 3\rDifferences: 2\rTextureFile: a.png\r", 3, 2, "a.png" },
    { "last line without an end", "ColorMethod: 3\r\nTextureFile: b c", 3, 0, "b c" },
    { "no space after the colon", "ColorMethod:7\r\nTextureFile:x", 7, 0, "x" },
    { "only one blank is skipped", "TextureFile:  x\r\n", 0, 0, " x" },
    { "blank before the colon makes another key", "ColorMethod : 3\r\nDifferences: 2\r\n", 0, 2, "" },
    { "key with the wrong case is ignored", "colormethod: 3\r\nDIFFERENCES: 2\r\n", 0, 0, "" },
    { "LF-only file: first key runs to the end", "TextureFile: t.png\nColorMethod: 3\nDifferences: 2\n", 0, 0,
      "t.png\nColorMethod: 3\nDifferences: 2\n" },
    { "LF-only file with a number first", "ColorMethod: 5\nDifferences: 2\n", 5, 0, "" },
    { "a blank line becomes part of the next key", "\r\nColorMethod: 1\r\nDifferences: 6\r\n", 0, 6, "" },
    { "value may hold a colon", "TextureFile: C:\\x.png\r\n", 0, 0, "C:\\x.png" },
    { "key without a colon at the end", "ColorMethod: 2\r\nDifferences", 2, 0, "" },
    { "colon at the very end", "ColorMethod: 2\r\nTextureFile:", 2, 0, "" },
    { "later line wins", "ColorMethod: 2\r\nColorMethod: 9\r\n", 9, 0, "" },
    { "empty text", "", 0, 0, "" },
  };
  for (const auto &c : cases)
  {
    record_holder r(c.text);
    EXPECT_EQ(r.settings().ColorMethod, c.ColorMethod) << c.what;
    EXPECT_EQ(r.settings().Differences, c.Differences) << c.what;
    EXPECT_EQ(r.settings().TextureFile, c.TextureFile) << c.what;
  }
}

// One blank after the colon is optional, but a blank before it belongs to the key: "Smooth :1"
// names the key "Smooth ", which is unknown, so the setting stays false.
TEST(QwpReader, SmoothKeyWithAndWithoutTheBlank)
{
  EXPECT_TRUE(record_holder("Smooth:1\r\n").settings().Smooth);
  EXPECT_TRUE(record_holder("Smooth: 1\r\n").settings().Smooth);
  EXPECT_FALSE(record_holder("Smooth :1\r\n").settings().Smooth);
}

// Numbers are read the way atoll and atof read them.
TEST(QwpReader, IntegerAndFloatValues)
{
  // The same value text is read through five fields, one for each kind of number, so a row shows
  // how the kinds differ. "1e3" is 1 for the integer fields, which stop at the "e", but 1000 for
  // the float.
  struct
  {
    std::string value;
    int ColorMethod;
    // True for a nonzero integer reading, not for a nonzero float: "0.5e1" is 5.0 as a float, yet
    // its integer part reads 0 and gives false.
    bool Flat;
    // Keeps the low 32 bits of the integer: -3 becomes 2^32 - 3 = 4294967293, and 4294967297 =
    // 2^32 + 1 becomes 1.
    uint32_t JitterSeed;
    // Holds all 64 bits of a signed reading, so -3 turns into 2^64 - 3 and 4294967297 survives
    // whole.
    uint64_t IterationsMax;
    float IterDiv;
  } cases[] = {
    { "12", 12, true, 12u, 12u, 12.0f },
    { "  -3", -3, true, 4294967293u, 18446744073709551613ull, -3.0f },
    { "-1", -1, true, 4294967295u, 18446744073709551615ull, -1.0f },
    { "+7xyz", 7, true, 7u, 7u, 7.0f },
    { "abc", 0, false, 0u, 0u, 0.0f },
    { "", 0, false, 0u, 0u, 0.0f },
    { "0", 0, false, 0u, 0u, 0.0f },
    { "2.75", 2, true, 2u, 2u, 2.75f },
    { "4294967297", 1, true, 1u, 4294967297ull, 4294967297.0f },
    { "1e3", 1, true, 1u, 1u, 1000.0f },
    { "\t 0.5e1", 0, false, 0u, 0u, 5.0f },
  };
  for (const auto &c : cases)
  {
    // Repeats the value under five keys, each line closed by CR LF; without the CR the first value
    // would run on over the following keys.
    const std::string text = "ColorMethod: " + c.value + "\r\nFlat: " + c.value + "\r\nJitterSeed: " + c.value +
                             "\r\nIterationsMax: " + c.value + "\r\nIterDiv: " + c.value + "\r\n";
    record_holder r(text);
    EXPECT_EQ(r.settings().ColorMethod, c.ColorMethod) << c.value;
    EXPECT_EQ(r.settings().Flat, c.Flat) << c.value;
    EXPECT_EQ(r.settings().JitterSeed, c.JitterSeed) << c.value;
    EXPECT_EQ(r.settings().IterationsMax, c.IterationsMax) << c.value;
    EXPECT_FLOAT_EQ(r.settings().IterDiv, c.IterDiv) << c.value;
  }
}

// The integer is read as a signed 64-bit number, so the limit is 2^63 - 1 even though the field is
// unsigned. 1e300 is still a finite double; it lies beyond the range of a float, and the field
// ends up infinite with the sign kept.
TEST(QwpReader, OutOfRangeNumbersSaturate)
{
  record_holder r("IterationsMin: 99999999999999999999999\r\nSlopePower: 1e300\r\nSlopeRatio: -1e300\r\n");
  EXPECT_EQ(r.settings().IterationsMin, uint64_t(INT64_MAX));
  EXPECT_TRUE(std::isinf(r.settings().SlopePower) && r.settings().SlopePower > 0);
  EXPECT_TRUE(std::isinf(r.settings().SlopeRatio) && r.settings().SlopeRatio < 0);
}

// Every key of the format lands in its own field.
TEST(QwpReader, EveryKeyIsRead)
{
  // Several keys are stored under other names: MultiColor in MultiWavesEnabled, BlendMC in
  // MultiWavesBlend, MultiColors in MultiWaves, Colors in Palette, ColorPhaseStrength in
  // PhaseColorStrength and UseSRGB in sRGB. The numeric settings mostly differ from one another,
  // so a value stored in the wrong field shows up. MultiWavesCount deliberately says 5 while
  // MultiColors holds a single triple.
  const std::string text = "ColorMethod: 4\r\nColorOffset: 0.5\r\nDifferences: 3\r\nFlat: 1\r\n"
                           "InteriorColor: 1,2,3\r\nInverseTransition: 1\r\nIterDiv: 64\r\nIterations: 5000\r\n"
                           "IterationsMax: 4000\r\nIterationsMin: 100\r\nJitterScale: 0.25\r\nJitterSeed: 9\r\n"
                           "JitterShape: 1\r\nMultiColor: 1\r\nMultiWavesCount: 5\r\nBlendMC: 1\r\n"
                           "MultiColors: 10,0,1\r\nColors: 4,5,6\r\nColorPhaseStrength: 12.5\r\n"
                           "ShowGlitches: 1\r\nSlopes: 1\r\nSlopeAngle: 45\r\nSlopePower: 50\r\nSlopeRatio: 20\r\n"
                           "Smooth: 1\r\nTextureEnabled: 1\r\nTextureFile: tex.jpg\r\nTextureMerge: 0.75\r\n"
                           "TexturePower: 200\r\nTextureRatio: 30\r\nUseSRGB: 1\r\nUseOpenGL: 1\r\n"
                           "GLSL: vec3 colour(void) { return QW_Colour(); }\r\n";
  // A bias other than the holder's default of 1024 shows that the argument is what gets stored.
  record_holder r(text, 512);
  const qwp_settings &s = r.settings();
  EXPECT_EQ(s.IterationsBias, 512);
  EXPECT_EQ(s.ColorMethod, 4);
  EXPECT_FLOAT_EQ(s.ColorOffset, 0.5f);
  EXPECT_EQ(s.Differences, 3);
  EXPECT_TRUE(s.Flat);
  EXPECT_EQ(bytes(s.InteriorColor), (std::vector<int>{ 1, 2, 3 }));
  EXPECT_TRUE(s.InverseTransition);
  EXPECT_FLOAT_EQ(s.IterDiv, 64);
  EXPECT_EQ(s.Iterations, 5000u);
  EXPECT_EQ(s.IterationsMax, 4000u);
  EXPECT_EQ(s.IterationsMin, 100u);
  EXPECT_FLOAT_EQ(s.JitterScale, 0.25f);
  EXPECT_EQ(s.JitterSeed, 9u);
  EXPECT_TRUE(s.JitterShape);
  EXPECT_TRUE(s.MultiWavesEnabled);
  EXPECT_EQ(s.MultiWavesCount, 1) << "the count follows the triples, not the MultiWavesCount line";
  EXPECT_TRUE(s.MultiWavesBlend);
  // The waves stay one flat list with three numbers to a wave, in file order.
  EXPECT_EQ(s.MultiWaves, (std::vector<int32_t>{ 10, 0, 1 }));
  EXPECT_EQ(bytes(s.Palette), (std::vector<int>{ 4, 5, 6 }));
  EXPECT_FLOAT_EQ(s.PhaseColorStrength, 12.5f);
  EXPECT_TRUE(s.ShowGlitches);
  EXPECT_TRUE(s.Slopes);
  EXPECT_FLOAT_EQ(s.SlopeAngle, 45);
  EXPECT_FLOAT_EQ(s.SlopePower, 50);
  EXPECT_FLOAT_EQ(s.SlopeRatio, 20);
  EXPECT_TRUE(s.Smooth);
  EXPECT_TRUE(s.TextureEnabled);
  EXPECT_EQ(s.TextureFile, "tex.jpg");
  EXPECT_FLOAT_EQ(s.TextureMerge, 0.75f);
  EXPECT_FLOAT_EQ(s.TexturePower, 200);
  EXPECT_FLOAT_EQ(s.TextureRatio, 30);
  EXPECT_TRUE(s.sRGB);
  EXPECT_TRUE(s.UseOpenGL);
  // This text has no backslashes, so unescaping leaves it as it was and the CR LF that ends the
  // line is not part of it.
  EXPECT_EQ(qwp_get_glsl(r.record), "vec3 colour(void) { return QW_Colour(); }");
}

// An unknown key is skipped without failing the read. Two things differ from plain zero: the bias,
// which comes from the caller, and InteriorColor, which has three components even when its key is
// absent.
TEST(QwpReader, MissingKeysStayZero)
{
  record_holder r("Unknown: 5\r\n");
  const qwp_settings &s = r.settings();
  EXPECT_EQ(s.IterationsBias, 1024);
  EXPECT_EQ(s.ColorMethod, 0);
  EXPECT_EQ(s.IterDiv, 0);
  EXPECT_FALSE(s.ShowGlitches);
  EXPECT_TRUE(s.Palette.empty());
  EXPECT_EQ(bytes(s.InteriorColor), (std::vector<int>{ 0, 0, 0 }));
  EXPECT_EQ(qwp_get_glsl(r.record), "");
}

// Lists are cut at "," and TAB.
TEST(QwpReader, ListValues)
{
  // A separator closes the piece before it, and an empty piece counts as 0: "1,,3,\t5" gives 1, 0,
  // 3, 0, 5, the last 0 coming from between the comma and the TAB. Text after the last separator
  // counts only if there is some, so "1,2," gives two numbers and "," gives one. Bytes wrap: 256
  // becomes 0, while -1 and 511 become 255.
  struct
  {
    const char *what;
    std::string lines;
    std::vector<int> colours;
  } cases[] = {
    { "commas", "Colors: 1,2,3\r\n", { 1, 2, 3 } },
    { "tabs and blanks", "Colors: 1\t 2 ,3\r\n", { 1, 2, 3 } },
    { "empty pieces read 0", "Colors: 1,,3,\t5\r\n", { 1, 0, 3, 0, 5 } },
    { "separator at the end adds nothing", "Colors: 1,2,\r\n", { 1, 2 } },
    { "lone separator gives one 0", "Colors: ,\r\n", { 0 } },
    { "empty value adds nothing", "Colors: \r\n", {} },
    { "a second line appends", "Colors: 1,2\r\nColors: 3\r\n", { 1, 2, 3 } },
    { "bytes keep the low 8 bits", "Colors: 256,-1,511,abc\r\n", { 0, 255, 255, 0 } },
  };
  // The temporary record lives until the end of the comparison, and bytes() has copied the palette
  // by then.
  for (const auto &c : cases)
    EXPECT_EQ(bytes(record_holder(c.lines).settings().Palette), c.colours) << c.what;
}

// Missing components are filled with zeros at the end. The file's order is blue, green, red, so a
// lone 255 is blue, and the getter, which returns red first and scales to 0..1, gives 0, 0, 1.
TEST(QwpReader, InteriorColourIsPaddedToThree)
{
  record_holder r("InteriorColor: 255\r\n");
  EXPECT_EQ(bytes(r.settings().InteriorColor), (std::vector<int>{ 255, 0, 0 }));
  float rgb[3];
  qwp_get_interior_colour(r.record, rgb);
  EXPECT_EQ(rgb[0], 0);
  EXPECT_EQ(rgb[1], 0);
  EXPECT_EQ(rgb[2], 1);
}

TEST(QwpReader, InteriorColourInSrgbBecomesLinear)
{
  // Expected values are red first, the reverse of the text. In sRGB, 128/255 = 0.502 takes the
  // power curve, while 10/255 = 0.039 lies below the 0.04045 threshold and is divided by 12.92; 0
  // and 1 map to themselves. The fourth number, 99, has no effect.
  struct
  {
    std::string text;
    float red, green, blue;
  } cases[] = {
    { "InteriorColor: 0,128,255\r\n", 1.0f, 128 / 255.0f, 0.0f },
    { "InteriorColor: 0,128,255\r\nUseSRGB: 1\r\n", 1.0f, float(std::pow((128 / 255.0 + 0.055) / 1.055, 2.4)), 0.0f },
    { "InteriorColor: 10,0,0,99\r\nUseSRGB: 1\r\n", 0.0f, 0.0f, float(10 / 255.0 / 12.92) },
  };
  for (const auto &c : cases)
  {
    record_holder r(c.text);
    float rgb[3];
    qwp_get_interior_colour(r.record, rgb);
    EXPECT_FLOAT_EQ(rgb[0], c.red) << c.text;
    EXPECT_FLOAT_EQ(rgb[1], c.green) << c.text;
    EXPECT_FLOAT_EQ(rgb[2], c.blue) << c.text;
  }
}

TEST(QwpReader, MultiWavesCountFollowsTheTriples)
{
  // Builds "0,1,...,n-1" without a separator at the end, and an empty string for n = 0.
  auto numbers = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += std::to_string(i) + (i + 1 < n ? "," : "");
    return s;
  };
  // The count is the number of whole triples, at most 32: 8 numbers give 2 with two left over, and
  // 103 give 34, cut to 32. The MultiWavesCount line in extra changes nothing.
  struct
  {
    int numbers;
    std::string extra;
    int count;
  } cases[] = {
    { 0, "", 0 }, { 2, "", 0 }, { 3, "", 1 }, { 8, "MultiWavesCount: 1\r\n", 2 }, { 96, "", 32 },
    { 103, "MultiWavesCount: 3\r\n", 32 },
  };
  for (const auto &c : cases)
  {
    record_holder r(c.extra + "MultiColors: " + numbers(c.numbers) + "\r\n");
    EXPECT_EQ(r.settings().MultiWavesCount, c.count) << c.numbers;
    // The list keeps every number, including an incomplete triple and those past the limit. Code
    // that walks the waves must therefore stop at MultiWavesCount and not derive the end from the
    // size of the list.
    EXPECT_EQ(int(r.settings().MultiWaves.size()), c.numbers);
  }
}

TEST(QwpReader, GlslIsUnescaped)
{
  // C++ doubles the backslashes here, so "a\\nb" stands for a backslash and an n in the file.
  // Pairs are taken from left to right: two backslashes followed by n give one backslash and an n,
  // not a line feed. A backslash before any character other than n, t or r is dropped and the
  // character kept, and a single one at the very end vanishes. The escapes let a shader of many
  // lines fit in one value, which a CR would end.
  struct
  {
    std::string value, glsl;
  } cases[] = {
    { "a\\nb", "a\nb" },
    { "a\\\\nb", "a\\nb" },
    { "x\\ty\\rz", "x\ty\rz" },
    { "a\\ b", "a b" },
    { "\\q\\\"", "q\"" },
    { "end\\", "end" },
    { "end\\\\", "end\\" },
    { "vec3 colour(void)\\n{\\n  return QW_Colour();\\n}\\n", "vec3 colour(void)\n{\n  return QW_Colour();\n}\n" },
    { "", "" },
  };
  for (const auto &c : cases)
    EXPECT_EQ(qwp_get_glsl(record_holder("GLSL: " + c.value + "\r\n").record), c.glsl) << c.value;
}

TEST(QwpReader, NoRecordGivesNothing)
{
  EXPECT_EQ(qwp_get_glsl(nullptr), "");
  // Even without a record the settings have a three-component interior colour, so readers can
  // index it without a check.
  EXPECT_EQ(qwp_get_settings(nullptr).InteriorColor.size(), 3u);
  qwp_delete(nullptr);
  // This test makes no GL context, so a null record has to be turned away before any GL call.
  qwp_set_uniforms(0, nullptr);
}

// Any bytes at all, including NULs and a key or value cut off at the end.
TEST(QwpReader, ArbitraryBytesAreReadSafely)
{
  std::string text;
  // A fixed start value gives the same bytes on every run, so a failure can be repeated.
  uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i)
  {
    state = state * 1664525u + 1013904223u;
    // Mostly separators, digits and letters of real keys, so that the random text often comes
    // close to valid lines.
    const char alphabet[] = "Colrs:, \t\r\n\\0123456789-GLSInteriorMultiWavesCount\0\xff";
    // Taking off 1 drops only the terminator, which leaves the embedded NUL and the 0xff byte
    // among the choices. The shift uses the upper bits because the low bits of such a generator
    // repeat after short periods.
    text += alphabet[(state >> 16) % (sizeof(alphabet) - 1)];
  }
  // Cuts at 0, 1, 17, 10000 and 20000 bytes end the text at unrelated places, so that keys and
  // values may stop part-way.
  for (size_t cut : { size_t(0), size_t(1), size_t(17), text.size() / 2, text.size() })
  {
    qwp *r = qwp_new(text.substr(0, cut), 0);
    ASSERT_NE(r, nullptr);
    // These two bounds must hold whatever the text says, since users of the settings index arrays
    // by them.
    EXPECT_LE(qwp_get_settings(r).MultiWavesCount, MultiWavesCountMax);
    EXPECT_GE(qwp_get_settings(r).InteriorColor.size(), 3u);
    qwp_delete(r);
  }
  // The explicit length of 30 is needed because the string would otherwise stop at the NUL. The
  // NUL ends the number but not the list: the piece "2\0" reads 2, and the 3 after the comma is
  // still found.
  record_holder nul(std::string("Colors: 1,2\0,3\r\nColorMethod: 4", 30));
  EXPECT_EQ(bytes(nul.settings().Palette), (std::vector<int>{ 1, 2, 3 }));
  EXPECT_EQ(nul.settings().ColorMethod, 4);
}

// The palette files shipped in presets/ are read whole: every line ends in
// CR LF (a file saved with bare LFs would be one key long), each holds a
// palette, a divisor that keeps the index finite, sRGB colours and its
// colouring text. They colour by the distance estimate, which reads the
// same in every renderer's strips.
TEST(QwpReader, ShippedPalettesAreReadWhole)
{
  // Counted so that an empty folder, or one without palettes, cannot pass by checking nothing.
  int palettes = 0;
  for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(PELMORA_SOURCE_DIR) / "presets"))
  {
    if (entry.path().extension() != ".qwp")
      continue;
    palettes += 1;
    const std::string name = entry.path().filename().string();
    // Binary mode keeps the line ends exactly as stored, which is what the loop below inspects.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int lines = 0;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n')
      {
        // The test for i > 0 comes first, so a line feed at byte 0 is reported instead of reading
        // before the text.
        EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << name << ": a bare line feed at byte " << i;
        lines += 1;
      }
    EXPECT_GE(lines, 20) << name;
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << name;
    const record_holder palette(text);
    const qwp_settings &s = palette.settings();
    // Six bytes are two colours, the fewest that can form a gradient. The size must also be a
    // multiple of three, because an incomplete last triple never reaches the texture.
    EXPECT_GE(s.Palette.size(), 6u) << name;
    EXPECT_EQ(s.Palette.size() % 3, 0u) << name;
    EXPECT_GT(s.IterDiv, 0.0f) << name;
    EXPECT_TRUE(s.sRGB) << name;
    EXPECT_TRUE(s.Smooth) << name;
    EXPECT_GE(s.ColorMethod, 5) << name;
    EXPECT_LE(s.ColorMethod, 8) << name;
    EXPECT_EQ(s.Differences, 7) << name;
    EXPECT_NE(qwp_get_glsl(palette.record).find("QW_Colour()"), std::string::npos) << name;
  }
  EXPECT_GE(palettes, 2);
}

// ---------------------------------------------------------------------------
// The uniforms and the palette texture on a real GL program.

namespace
{

// Has no version line of its own; compile() puts the context's version text in front.
const char *uniform_vertex = R"(
layout(location = 0) in vec2 coord;
void main() { gl_Position = vec4(coord, 0.0, 1.0); }
)";

// Uses every uniform so that the linker keeps them all.
const char *uniform_fragment = R"(
out vec4 ocolour;
uniform float IterationsBias;
uniform int QWP_ColorMethod;
uniform float QWP_ColorOffset;
uniform int QWP_Differences;
uniform bool QWP_Flat;
uniform vec3 QWP_InteriorColor;
uniform bool QWP_InverseTransition;
uniform float QWP_IterDiv;
uniform uvec2 QWP_IterationsMax;
uniform uvec2 QWP_IterationsMin;
uniform float QWP_JitterScale;
uniform uint QWP_JitterSeed;
uniform int QWP_JitterShape;
uniform bool QWP_MultiWavesEnabled;
uniform int QWP_MultiWavesCount;
uniform bool QWP_MultiWavesBlend;
uniform ivec3 QWP_MultiWaves[32];
uniform sampler1D QWP_Palette;
uniform float QWP_PhaseColorStrength;
uniform bool QWP_ShowGlitches;
uniform bool QWP_Slopes;
uniform vec2 QWP_SlopeDir;
uniform float QWP_SlopePower;
uniform float QWP_SlopeRatio;
uniform bool QWP_Smooth;
uniform bool QWP_TextureEnabled;
uniform float QWP_TextureMerge;
uniform float QWP_TexturePower;
uniform float QWP_TextureRatio;
uniform bool QWP_sRGB;
void main()
{
  float s = IterationsBias + float(QWP_ColorMethod) + QWP_ColorOffset + float(QWP_Differences)
          + float(QWP_Flat) + QWP_InteriorColor.x + float(QWP_InverseTransition) + QWP_IterDiv
          + float(QWP_IterationsMax.x + QWP_IterationsMax.y + QWP_IterationsMin.x + QWP_IterationsMin.y)
          + QWP_JitterScale + float(QWP_JitterSeed) + float(QWP_JitterShape) + float(QWP_MultiWavesEnabled)
          + float(QWP_MultiWavesBlend) + QWP_PhaseColorStrength + float(QWP_ShowGlitches) + float(QWP_Slopes)
          + QWP_SlopeDir.x + QWP_SlopePower + QWP_SlopeRatio + float(QWP_Smooth) + float(QWP_TextureEnabled)
          + QWP_TextureMerge + QWP_TexturePower + QWP_TextureRatio + float(QWP_sRGB);
  for (int i = 0; i < QWP_MultiWavesCount; ++i)
    s += float(QWP_MultiWaves[i].x + QWP_MultiWaves[i].y + QWP_MultiWaves[i].z);
  s += texelFetch(QWP_Palette, 0, 0).r;
  ocolour = vec4(s);
}
)";

// Joins the version text and the body as two source strings, version first because GLSL wants it
// ahead of everything else. A compile error is recorded with its log but does not stop the test
// here: the shader is still returned, and SetUp then stops at the failed link. The caller deletes
// the shader.
GLuint compile(GLenum kind, const std::string &version, const char *text)
{
  GLuint shader = glCreateShader(kind);
  const char *sources[2] = { version.c_str(), text };
  glShaderSource(shader, 2, sources, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok)
  {
    char log[4096] = "";
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    ADD_FAILURE() << log;
  }
  return shader;
}

// Gives each test its own context, a linked program in use and a palette texture bound on the
// palette's unit. A test calls send() with a palette text and then reads the result back from GL
// through the small getters, so what is checked is GL's state and not the record.
class QwpUniforms : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // ctx before touching GL.
    ASSERT_TRUE(gl_context_create(ctx)) << "no OpenGL context";
    program = glCreateProgram();
    GLuint vs = compile(GL_VERTEX_SHADER, ctx.glsl_version, uniform_vertex);
    GLuint fs = compile(GL_FRAGMENT_SHADER, ctx.glsl_version, uniform_fragment);
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // The shaders are attached, so this only marks them; they go away with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    ASSERT_TRUE(ok);
    glUseProgram(program);
    // The palette unit has to stay active: width(), internal_format() and texels_rgb() ask about
    // the 1D texture bound on the active unit.
    glActiveTexture(GL_TEXTURE0 + TEXTURE_PALETTE);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_1D, texture);
    // A single black texel gives the texture a defined image before the first palette is sent.
    const unsigned char black[3] = { 0, 0, 0 };
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, 1, 0, GL_BGR, GL_UNSIGNED_BYTE, black);
  }
  void TearDown() override
  {
    if (ctx)
    {
      // Any GL error that a test has not collected itself fails it here, before the clean-up calls
      // could add their own.
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
      glDeleteTextures(1, &texture);
      glDeleteProgram(program);
    }
    gl_context_destroy(ctx);
  }
  // The record can be deleted at once because uniform values live in the program and the palette
  // in the texture. The fixture's program must be the current one when this is called.
  void send(const std::string &text)
  {
    qwp *r = qwp_new(text, 1024);
    qwp_set_uniforms(program, r);
    qwp_delete(r);
  }
  GLint loc(const char *name) { return glGetUniformLocation(program, name); }
  float f(const char *name)
  {
    // Room for four components, as GL writes as many as the uniform has and a vec3 read through
    // this would overrun a single float.
    float v[4] = {};
    glGetUniformfv(program, loc(name), v);
    return v[0];
  }
  // Reads into four floats, enough for any vector, and then keeps the first n, so n must not
  // exceed 4.
  std::vector<float> fv(const char *name, int n)
  {
    std::vector<float> v(4);
    glGetUniformfv(program, loc(name), v.data());
    v.resize(n);
    return v;
  }
  // Also reads bool uniforms, which come back as 0 or 1, and samplers, which come back as their
  // texture unit.
  int i(const char *name)
  {
    int v[4] = {};
    glGetUniformiv(program, loc(name), v);
    return v[0];
  }
  std::vector<unsigned> uv(const char *name, int n)
  {
    std::vector<unsigned> v(4);
    glGetUniformuiv(program, loc(name), v.data());
    v.resize(n);
    return v;
  }
  // Array elements are looked up one by one by name, such as "QWP_MultiWaves[31]", and each ivec3
  // fills the three ints.
  std::vector<int> wave(int k)
  {
    std::vector<int> v(3);
    glGetUniformiv(program, loc(("QWP_MultiWaves[" + std::to_string(k) + "]").c_str()), v.data());
    return v;
  }
  int width()
  {
    // Starts at -1 so that a query that wrote nothing differs from an empty texture of width 0.
    GLint w = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_1D, 0, GL_TEXTURE_WIDTH, &w);
    return w;
  }
  GLint internal_format()
  {
    GLint f = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_1D, 0, GL_TEXTURE_INTERNAL_FORMAT, &f);
    return f;
  }
  std::vector<int> texels_rgb()
  {
    const int w = width();
    // The extra byte keeps the buffer non-empty at width 0, and max() turns a failed query's -1
    // into 0 before the size is computed.
    std::vector<unsigned char> data(size_t(std::max(w, 0)) * 3 + 1);
    // Rows are read without padding, so a row is exactly 3 * w bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (w > 0)
      glGetTexImage(GL_TEXTURE_1D, 0, GL_RGB, GL_UNSIGNED_BYTE, data.data());
    return std::vector<int>(data.begin(), data.begin() + size_t(std::max(w, 0)) * 3);
  }

  gl_context ctx;
  GLuint program = 0, texture = 0;
};

} // namespace

TEST_F(QwpUniforms, EverySettingArrivesInItsUniform)
{
  // Some values change form on the way: InteriorColor 0,0,255 is pure red because blue comes
  // first, JitterSeed -1 becomes the largest 32-bit number, and the six MultiColors numbers make
  // two waves. UseSRGB is left out, so its uniform must read 0.
  send("ColorMethod: 4\r\nColorOffset: 0.5\r\nDifferences: 3\r\nFlat: 1\r\nInteriorColor: 0,0,255\r\n"
       "InverseTransition: 1\r\nIterDiv: 64\r\nIterationsMax: 4294967297\r\nIterationsMin: 100\r\n"
       "JitterScale: 0.25\r\nJitterSeed: -1\r\nJitterShape: 1\r\nMultiColor: 1\r\nBlendMC: 1\r\n"
       "MultiColors: 10,0,1,-50,7,2\r\nColorPhaseStrength: 12.5\r\nShowGlitches: 1\r\nSlopes: 1\r\n"
       "SlopeAngle: 90\r\nSlopePower: 50\r\nSlopeRatio: 20\r\nSmooth: 1\r\nTextureEnabled: 1\r\n"
       "TextureMerge: 0.75\r\nTexturePower: 200\r\nTextureRatio: 30\r\n");
  EXPECT_EQ(f("IterationsBias"), 1024);
  EXPECT_EQ(i("QWP_ColorMethod"), 4);
  // The colour offset is a parameter of the colouring, drawn with the
  // driven values (test_colour_params), not a uniform.
  EXPECT_EQ(f("QWP_ColorOffset"), 0.0f);
  EXPECT_EQ(i("QWP_Differences"), 3);
  EXPECT_EQ(i("QWP_Flat"), 1);
  EXPECT_EQ(fv("QWP_InteriorColor", 3), (std::vector<float>{ 1, 0, 0 }));
  EXPECT_EQ(i("QWP_InverseTransition"), 1);
  EXPECT_EQ(f("QWP_IterDiv"), 64);
  // 64-bit counts travel as two 32-bit words: 4294967297 = 2^32 + 1 gives low 1 and high 1.
  EXPECT_EQ(uv("QWP_IterationsMax", 2), (std::vector<unsigned>{ 1, 1 })) << "low word, high word";
  EXPECT_EQ(uv("QWP_IterationsMin", 2), (std::vector<unsigned>{ 100, 0 }));
  EXPECT_EQ(f("QWP_JitterScale"), 0.25f);
  EXPECT_EQ(uv("QWP_JitterSeed", 1), (std::vector<unsigned>{ 4294967295u }));
  EXPECT_EQ(i("QWP_JitterShape"), 1);
  EXPECT_EQ(i("QWP_MultiWavesEnabled"), 1);
  EXPECT_EQ(i("QWP_MultiWavesCount"), 2);
  EXPECT_EQ(i("QWP_MultiWavesBlend"), 1);
  EXPECT_EQ(wave(0), (std::vector<int>{ 10, 0, 1 }));
  EXPECT_EQ(wave(1), (std::vector<int>{ -50, 7, 2 }));
  // The sampler holds the number of the texture unit, not the name of the texture.
  EXPECT_EQ(i("QWP_Palette"), TEXTURE_PALETTE);
  EXPECT_EQ(f("QWP_PhaseColorStrength"), 12.5f);
  EXPECT_EQ(i("QWP_ShowGlitches"), 1);
  EXPECT_EQ(i("QWP_Slopes"), 1);
  const std::vector<float> dir = fv("QWP_SlopeDir", 2);
  // The cosine of 90 degrees does not come out as exactly 0 in floating point, hence the
  // tolerance.
  EXPECT_NEAR(dir[0], 0, 1e-7);
  EXPECT_FLOAT_EQ(dir[1], 1);
  EXPECT_EQ(f("QWP_SlopePower"), 50);
  EXPECT_EQ(f("QWP_SlopeRatio"), 20);
  EXPECT_EQ(i("QWP_Smooth"), 1);
  EXPECT_EQ(i("QWP_TextureEnabled"), 1);
  EXPECT_EQ(f("QWP_TextureMerge"), 0.75f);
  EXPECT_EQ(f("QWP_TexturePower"), 200);
  EXPECT_EQ(f("QWP_TextureRatio"), 30);
  EXPECT_EQ(i("QWP_sRGB"), 0);
}

// The angle is in degrees and is sent as the unit vector (cos, sin): 180 gives (-1, 0) and 45
// gives about 0.707 for both.
TEST_F(QwpUniforms, SlopeDirectionFromTheAngle)
{
  struct
  {
    const char *angle;
    float x, y;
  } cases[] = { { "0", 1, 0 }, { "180", -1, 0 }, { "-90", 0, -1 }, { "45", float(std::sqrt(0.5)), float(std::sqrt(0.5)) } };
  for (const auto &c : cases)
  {
    send(std::string("SlopeAngle: ") + c.angle + "\r\n");
    const std::vector<float> dir = fv("QWP_SlopeDir", 2);
    EXPECT_NEAR(dir[0], c.x, 1e-6) << c.angle;
    EXPECT_NEAR(dir[1], c.y, 1e-6) << c.angle;
  }
}

TEST_F(QwpUniforms, ThirtyTwoOfThirtyFourWavesAreSent)
{
  std::string list;
  // 103 numbers make 34 triples and one left over. The shader's array has 32 elements, so the last
  // one sent, wave 31, starts at number 3 * 31 + 1 = 94.
  for (int k = 0; k < 103; ++k)
    list += std::to_string(k + 1) + ",";
  send("MultiColors: " + list + "\r\n");
  EXPECT_EQ(i("QWP_MultiWavesCount"), 32);
  EXPECT_EQ(wave(0), (std::vector<int>{ 1, 2, 3 }));
  EXPECT_EQ(wave(31), (std::vector<int>{ 94, 95, 96 }));
}

TEST_F(QwpUniforms, PaletteTexture)
{
  // The cases run in order on one texture. The last follows a palette of three colours, so its
  // width of 0 shows that an old palette does not stay when the new one has none. Bytes are stored
  // blue first and read back red first: 1,2,3 returns 3,2,1. Five bytes hold one whole colour, and
  // the other two are dropped.
  struct
  {
    const char *what;
    std::string text;
    int width;
    std::vector<int> rgb;
    bool srgb;
  } cases[] = {
    { "red then white", "Colors: 0,0,255,255,255,255\r\n", 2, { 255, 0, 0, 255, 255, 255 }, false },
    { "blue-green-red order", "Colors: 1,2,3\r\n", 1, { 3, 2, 1 }, false },
    { "incomplete triple dropped", "Colors: 1,2,3,4,5\r\n", 1, { 3, 2, 1 }, false },
    { "sRGB format", "Colors: 10,20,30,40,50,60,70,80,90\r\nUseSRGB: 1\r\n", 3, { 30, 20, 10, 60, 50, 40, 90, 80, 70 },
      true },
    { "no colours", "IterDiv: 1\r\n", 0, {}, false },
  };
  for (const auto &c : cases)
  {
    send(c.text);
    EXPECT_EQ(width(), c.width) << c.what;
    // In the sRGB case too the bytes come back as stored; the format affects how a shader samples
    // them.
    EXPECT_EQ(texels_rgb(), c.rgb) << c.what;
    // An empty image has no format worth asking for.
    if (c.width > 0)
    {
      EXPECT_EQ(internal_format(), c.srgb ? GL_SRGB8 : GL_RGB8) << c.what;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.what;
  }
}

// While a buffer is bound for unpacking, GL takes the pointer of a texture upload as an offset
// into that buffer. The upload must therefore unbind it, send the palette from memory and put back
// both the binding and the alignment that the caller had set.
TEST_F(QwpUniforms, UploadIgnoresABoundUnpackBufferAndKeepsItsState)
{
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, 16, nullptr, GL_STREAM_DRAW);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  send("Colors: 1,2,3,4,5,6\r\n");
  GLint bound = 0, alignment = 0;
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(GLuint(bound), buffer);
  EXPECT_EQ(alignment, 8);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glDeleteBuffers(1, &buffer);
  EXPECT_EQ(texels_rgb(), (std::vector<int>{ 3, 2, 1, 6, 5, 4 }));
}

// Without UseSRGB the components are only scaled. With it they are decoded to linear light: red
// 128 arrives as about 0.216 and not as 0.502.
TEST_F(QwpUniforms, InteriorColourInLinearLight)
{
  send("InteriorColor: 255\r\n");
  EXPECT_EQ(fv("QWP_InteriorColor", 3), (std::vector<float>{ 0, 0, 1 }));
  send("InteriorColor: 0,0,128\r\nUseSRGB: 1\r\n");
  EXPECT_FLOAT_EQ(fv("QWP_InteriorColor", 3)[0], float(std::pow((128 / 255.0 + 0.055) / 1.055, 2.4)));
  EXPECT_EQ(i("QWP_sRGB"), 1);
}

// Uniforms that a program lacks have location -1, which GL ignores without an error, so a
// colouring may use any subset of them. The palette is uploaded all the same.
TEST_F(QwpUniforms, ProgramWithoutPaletteUniformsIsHarmless)
{
  GLuint other = glCreateProgram();
  GLuint vs = compile(GL_VERTEX_SHADER, ctx.glsl_version, uniform_vertex);
  GLuint fs = compile(GL_FRAGMENT_SHADER, ctx.glsl_version, "\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n");
  glAttachShader(other, vs);
  glAttachShader(other, fs);
  glLinkProgram(other);
  glDeleteShader(vs);
  glDeleteShader(fs);
  // Uniform calls act on the program in use, so the bare program has to be current before its
  // settings are sent.
  glUseProgram(other);
  qwp *r = qwp_new("Colors: 1,2,3\r\nMultiColors: 1,2,3\r\nSmooth: 1\r\n", 1024);
  qwp_set_uniforms(other, r);
  qwp_delete(r);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(width(), 1);
  // Puts the fixture's program back first; deleting a program that is still in use would only be
  // deferred.
  glUseProgram(program);
  glDeleteProgram(other);
}
