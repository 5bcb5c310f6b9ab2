// The pixels of one EXR strip, read into planes. Scan-line files of ZIP or
// ZIPS compression (what the fractal renderer writes) are taken block by
// block through OpenEXR's raw access and inflated with libdeflate, which
// is about twice as fast as the zlib inside OpenEXR 3.1; the predictor and
// the byte order that follow are EXR's own, so the bytes are the same.
// Every other file (tiles, other compressions) goes through OpenEXR's own
// reader.
//
// The file is read through strip_stream, which tells a file cut short from
// any other failure, whichever reader met it.
#pragma once

#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A strip file as OpenEXR reads it. The constructor throws (a
// std::exception with the system's reason) when the file cannot be opened.
class strip_stream : public Imf::IStream
{
public:
  explicit strip_stream(const std::filesystem::path &file);
  bool read(char c[], int n) override;
  uint64_t tellg() override;
  void seekg(uint64_t pos) override;
  void clear() override;
  // Whether a read asked for bytes past the end of the file: the file was
  // cut short (its header, its table of blocks or a block).
  bool cut_short() const { return ended_early; }
  uint64_t bytes() const { return size; }

private:
  std::ifstream file;
  uint64_t size = 0;
  uint64_t position = 0;
  bool ended_early = false;
};

// One plane to fill: a channel of the file by name and the start of its
// plane, which holds the data window's rows in order, tightly packed, in
// the channel's own pixel type.
struct strip_plane
{
  std::string name;
  char *data = nullptr;
};

// Which reader decoded the pixels.
enum strip_reader
{
  strip_reader_libdeflate,
  strip_reader_openexr,
};

// The reader that strip_read_pixels takes for an open file.
strip_reader strip_reader_for(const Imf::InputFile &file);

// Reads every line of the file's data window into the planes (the file's
// channels that are not named are skipped). Throws a std::exception with
// the reason on any failure: a block that does not inflate, one of the
// wrong size, whatever OpenEXR refuses. Returns the reader that did it.
strip_reader strip_read_pixels(Imf::InputFile &file, const std::vector<strip_plane> &planes);
