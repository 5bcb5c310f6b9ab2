// The 360 tags of a finished movie: the MP4/QuickTime boxes written here,
// Matroska's Projection element by mkvpropedit and a stream copy.
//
// [SECTION] Bytes
// [SECTION] The movie header box
// [SECTION] Tagging a movie file

#include "spherical.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "process.h"
#include "settings.h"

// [SECTION] Bytes

namespace
{

std::uint64_t read_be(const std::string &b, size_t at, int bytes)
{
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k)
    v = v << 8 | static_cast<unsigned char>(b[at + size_t(k)]);
  return v;
}

void put_be(std::string &b, std::uint64_t v, int bytes)
{
  for (int k = bytes - 1; k >= 0; --k)
    b.push_back(char((v >> (8 * k)) & 0xff));
}

// A box of that type around its payload, with a 64-bit size only where 32
// bits cannot hold it.
std::string make_box(const char *type, const std::string &payload)
{
  std::string b;
  const std::uint64_t size = payload.size() + 8;
  if (size > 0xffffffffu)
  {
    put_be(b, 1, 4);
    b.append(type, 4);
    put_be(b, size + 8, 8);
  }
  else
  {
    put_be(b, size, 4);
    b.append(type, 4);
  }
  return b + payload;
}

struct box
{
  size_t at = 0;      // of its header, in the bytes it was read from
  size_t payload = 0; // where its payload starts
  size_t end = 0;
  std::string type;
};

// The boxes one after the other in bytes [from, to); false when one runs
// past the end.
bool read_boxes(const std::string &b, size_t from, size_t to, std::vector<box> &boxes)
{
  boxes.clear();
  for (size_t at = from; at < to;)
  {
    if (to - at < 8)
      return false;
    std::uint64_t size = read_be(b, at, 4);
    size_t header = 8;
    if (size == 1)
    {
      if (to - at < 16)
        return false;
      size = read_be(b, at + 8, 8);
      header = 16;
    }
    else if (size == 0)
      size = to - at;
    if (size < header || size > to - at)
      return false;
    boxes.push_back({ at, at + header, at + size_t(size), b.substr(at + 4, 4) });
    at += size_t(size);
  }
  return true;
}

// The identifier of the XML box of the first spherical video tags.
const unsigned char spherical_uuid[16] = { 0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                                           0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd };

const char spherical_xml[] =
  "<?xml version=\"1.0\"?><rdf:SphericalVideo\n"
  "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n"
  "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">"
  "<GSpherical:Spherical>true</GSpherical:Spherical>"
  "<GSpherical:Stitched>true</GSpherical:Stitched>"
  "<GSpherical:StitchingSoftware>pelmora</GSpherical:StitchingSoftware>"
  "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"
  "</rdf:SphericalVideo>";

std::string full_box_start() { return std::string(4, '\0'); } // version 0, no flags

// Monoscopic.
std::string st3d_box() { return make_box("st3d", full_box_start() + std::string(1, '\0')); }

// Equirectangular over the whole picture, the pose 0 (the rotation is in
// the picture).
std::string sv3d_box()
{
  const std::string svhd = make_box("svhd", full_box_start() + std::string("pelmora", 8));
  const std::string prhd = make_box("prhd", full_box_start() + std::string(12, '\0'));
  const std::string equi = make_box("equi", full_box_start() + std::string(16, '\0'));
  return make_box("sv3d", svhd + make_box("proj", prhd + equi));
}

std::string uuid_box()
{
  return make_box("uuid", std::string(reinterpret_cast<const char *>(spherical_uuid), 16) + spherical_xml);
}

bool is_spherical_uuid(const std::string &b, const box &x)
{
  return x.type == "uuid" && x.end - x.payload >= 16 && std::memcmp(b.data() + x.payload, spherical_uuid, 16) == 0;
}

} // namespace

// [SECTION] The movie header box

namespace
{

// One rewrite of the header: where it starts in the file, what it grows
// by (the guess this pass works with), and whether a video track was met.
struct rewrite
{
  rewrite(const std::string &bytes, std::uint64_t at, std::uint64_t growth) : b(bytes), moov_at(at), grow(growth) {}

  const std::string &b;
  std::uint64_t moov_at = 0;
  std::uint64_t grow = 0;
  bool video = false;
  std::string error;

  std::uint64_t moved(std::uint64_t offset) const { return offset > moov_at ? offset + grow : offset; }

  // The chunk offsets of a table, moved; 64 bits when any would not fit 32.
  bool offsets(const box &x, std::string &out)
  {
    const bool wide = x.type == "co64";
    const int bytes = wide ? 8 : 4;
    if (x.end - x.payload < 8)
      return fail("a chunk offset table is cut short");
    const std::uint64_t count = read_be(b, x.payload + 4, 4);
    if (count > (x.end - x.payload - 8) / size_t(bytes))
      return fail("a chunk offset table holds fewer offsets than it says");
    std::vector<std::uint64_t> moved_offsets(count);
    bool fits = !wide;
    for (std::uint64_t k = 0; k < count; ++k)
    {
      moved_offsets[k] = moved(read_be(b, x.payload + 8 + k * bytes, bytes));
      fits = fits && moved_offsets[k] <= 0xffffffffu;
    }
    std::string payload = b.substr(x.payload, 8);
    for (std::uint64_t v : moved_offsets)
      put_be(payload, v, fits ? 4 : 8);
    out += make_box(fits ? "stco" : "co64", payload);
    return true;
  }

  bool fail(const std::string &why)
  {
    error = why;
    return false;
  }

  // The children of a box rewritten by each, which appends what replaces
  // a child (nothing drops it).
  template <typename Each> bool children(size_t from, size_t to, std::string &out, Each each)
  {
    std::vector<box> boxes;
    if (!read_boxes(b, from, to, boxes))
      return fail("a box runs past the one that holds it");
    for (const box &x : boxes)
      if (!each(x, out))
        return false;
    return true;
  }

  bool copy(const box &x, std::string &out)
  {
    out.append(b, x.at, x.end - x.at);
    return true;
  }

  // The first sample entry of the video gets the tags, in place of any
  // it had.
  bool sample_entry(const box &x, std::string &out)
  {
    // The fixed part of a visual sample entry, before its boxes.
    const size_t fixed = 78;
    if (x.end - x.payload < fixed)
      return fail("the video's sample entry is cut short");
    std::string payload = b.substr(x.payload, fixed);
    if (!children(x.payload + fixed, x.end, payload,
                  [this](const box &c, std::string &o) { return c.type == "st3d" || c.type == "sv3d" || copy(c, o); }))
      return false;
    out += make_box(x.type.c_str(), payload + st3d_box() + sv3d_box());
    return true;
  }

  bool sample_table(const box &x, std::string &out, bool is_video)
  {
    std::string payload;
    const bool ok = children(x.payload, x.end, payload,
                             [&](const box &c, std::string &o)
                             {
                               if (c.type == "stco" || c.type == "co64")
                                 return offsets(c, o);
                               if (c.type != "stsd" || !is_video)
                                 return copy(c, o);
                               if (c.end - c.payload < 8)
                                 return fail("the sample descriptions are cut short");
                               std::string descriptions = b.substr(c.payload, 8);
                               bool first = true;
                               if (!children(c.payload + 8, c.end, descriptions,
                                             [&](const box &e, std::string &d)
                                             {
                                               const bool tag = first;
                                               first = false;
                                               return tag ? sample_entry(e, d) : copy(e, d);
                                             }))
                                 return false;
                               if (first)
                                 return fail("the video has no sample description");
                               o += make_box("stsd", descriptions);
                               return true;
                             });
    out += make_box("stbl", payload);
    return ok;
  }

  // A container on the way to the sample table: its children rewritten.
  bool nested(const box &x, std::string &out, bool is_video)
  {
    std::string payload;
    const bool ok = children(x.payload, x.end, payload,
                             [&](const box &c, std::string &o)
                             {
                               if (c.type == "mdia" || c.type == "minf")
                                 return nested(c, o, is_video);
                               if (c.type == "stbl")
                                 return sample_table(c, o, is_video);
                               return copy(c, o);
                             });
    out += make_box(x.type.c_str(), payload);
    return ok;
  }

  // The child of that type, if any.
  bool child(const box &x, const char *type, box &found)
  {
    std::vector<box> inner;
    if (!read_boxes(b, x.payload, x.end, inner))
      return false;
    const auto at = std::find_if(inner.begin(), inner.end(), [&](const box &c) { return c.type == type; });
    if (at == inner.end())
      return false;
    found = *at;
    return true;
  }

  // Whether a track holds video: its media handler is "vide".
  bool holds_video(const box &trak)
  {
    box media, handler;
    return child(trak, "mdia", media) && child(media, "hdlr", handler) && handler.end - handler.payload >= 12 &&
           b.compare(handler.payload + 8, 4, "vide") == 0;
  }

  bool track(const box &x, std::string &out)
  {
    const bool is_video = !video && holds_video(x);
    std::string payload;
    if (!children(x.payload, x.end, payload,
                  [&](const box &c, std::string &o)
                  {
                    if (c.type == "mdia")
                      return nested(c, o, is_video);
                    // A track tagged before keeps one XML box.
                    return (is_video && is_spherical_uuid(b, c)) || copy(c, o);
                  }))
      return false;
    if (is_video)
    {
      payload += uuid_box();
      video = true;
    }
    out += make_box("trak", payload);
    return true;
  }

  bool movie(std::string &out)
  {
    std::vector<box> top;
    if (!read_boxes(b, 0, b.size(), top) || top.size() != 1 || top[0].type != "moov")
      return fail("the movie header is no single moov box");
    std::string payload;
    if (!children(top[0].payload, top[0].end, payload,
                  [this](const box &c, std::string &o) { return c.type == "trak" ? track(c, o) : copy(c, o); }))
      return false;
    if (!video)
      return fail("the movie holds no video track");
    out = make_box("moov", payload);
    return true;
  }
};

} // namespace

bool spherical_moov(const std::string &moov, std::uint64_t moov_at, std::string &tagged, std::string &error)
{
  // The growth moves the offsets, and a moved offset may need 64 bits,
  // which grows the header again: each pass starts from the growth the
  // last one found, until it holds (a table turns wide once at most).
  std::uint64_t grow = 0;
  for (int pass = 0; pass < 8; ++pass)
  {
    rewrite r(moov, moov_at, grow);
    std::string out;
    if (!r.movie(out))
    {
      error = r.error;
      return false;
    }
    const std::uint64_t grown = out.size() > moov.size() ? out.size() - moov.size() : 0;
    if (out.size() >= moov.size() && grown == grow)
    {
      tagged = std::move(out);
      return true;
    }
    // A header that shrinks (tags of a longer kind replaced) moves the
    // offsets back.
    if (out.size() < moov.size())
    {
      rewrite back(moov, moov_at, std::uint64_t(0) - (moov.size() - out.size()));
      std::string shrunk;
      if (!back.movie(shrunk) || shrunk.size() != out.size())
      {
        error = back.error.empty() ? "the movie header changes size with its offsets" : back.error;
        return false;
      }
      tagged = std::move(shrunk);
      return true;
    }
    grow = grown;
  }
  error = "the movie header does not settle on a size";
  return false;
}

// [SECTION] Tagging a movie file

namespace
{

std::string lower_ending(const std::filesystem::path &file)
{
  std::string e = file.extension().string();
  for (char &c : e)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool is_matroska(const std::filesystem::path &movie)
{
  const std::string e = lower_ending(movie);
  return e == ".mkv" || e == ".webm";
}

// Replaces bytes [at, at + old_size) of the open file by bytes, moving what
// follows; the file's new size is size + bytes.size() - old_size.
bool replace_range(std::fstream &f, std::uint64_t size, std::uint64_t at, std::uint64_t old_size,
                   const std::string &bytes, const std::filesystem::path &file, std::string &error)
{
  const std::uint64_t tail = size - (at + old_size);
  std::vector<char> block(std::size_t(1) << 20);
  auto move = [&](std::uint64_t from, std::uint64_t to, std::uint64_t n)
  {
    f.seekg(std::streamoff(from));
    f.read(block.data(), std::streamsize(n));
    f.seekp(std::streamoff(to));
    f.write(block.data(), std::streamsize(n));
    return bool(f);
  };
  if (bytes.size() > old_size)
  {
    const std::uint64_t grow = bytes.size() - old_size;
    // The room first, so that a full disk stops the change before any
    // byte has moved.
    f.seekp(std::streamoff(size));
    const std::string room(std::size_t(std::min<std::uint64_t>(grow, block.size())), '\0');
    for (std::uint64_t left = grow; left > 0 && f; left -= std::min<std::uint64_t>(left, room.size()))
      f.write(room.data(), std::streamsize(std::min<std::uint64_t>(left, room.size())));
    f.flush();
    if (!f)
    {
      f.close();
      std::error_code ec;
      std::filesystem::resize_file(file, size, ec);
      error = "cannot make room for the tags in " + file.string() + ": " + std::strerror(errno);
      return false;
    }
    // The media moves up from its end, block by block.
    for (std::uint64_t done = 0; done < tail;)
    {
      const std::uint64_t n = std::min<std::uint64_t>(block.size(), tail - done);
      const std::uint64_t from = at + old_size + tail - done - n;
      if (!move(from, from + grow, n))
        break;
      done += n;
    }
  }
  else if (bytes.size() < old_size)
  {
    const std::uint64_t shrink = old_size - bytes.size();
    for (std::uint64_t done = 0; done < tail && f;)
    {
      const std::uint64_t n = std::min<std::uint64_t>(block.size(), tail - done);
      move(at + old_size + done, at + old_size + done - shrink, n);
      done += n;
    }
  }
  f.seekp(std::streamoff(at));
  f.write(bytes.data(), std::streamsize(bytes.size()));
  f.flush();
  const bool ok = bool(f);
  f.close();
  if (ok && bytes.size() < old_size)
  {
    std::error_code ec;
    std::filesystem::resize_file(file, size - (old_size - bytes.size()), ec);
    if (ec)
    {
      error = "cannot shorten " + file.string() + ": " + ec.message();
      return false;
    }
  }
  if (!ok)
    error = "cannot write the tags into " + file.string() + ": " + std::strerror(errno);
  return ok;
}

bool tag_mp4(const std::filesystem::path &movie, std::string &error)
{
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(movie, ec);
  std::fstream f(movie, std::ios::binary | std::ios::in | std::ios::out);
  if (ec || !f)
  {
    error = "cannot open " + movie.string() + " to tag it";
    return false;
  }
  // The top-level boxes, from their headers alone.
  std::uint64_t moov_at = 0, moov_size = 0;
  int moovs = 0;
  for (std::uint64_t at = 0; at < size;)
  {
    char head[16];
    f.seekg(std::streamoff(at));
    if (size - at < 8 || !f.read(head, 8))
      break;
    const std::string h(head, 8);
    std::uint64_t box_size = read_be(h, 0, 4);
    if (box_size == 1)
    {
      if (!f.read(head + 8, 8))
        break;
      box_size = read_be(std::string(head, 16), 8, 8);
    }
    else if (box_size == 0)
      box_size = size - at;
    if (box_size < 8 || box_size > size - at)
    {
      error = movie.string() + " is no MP4 or QuickTime file: a box at byte " + std::to_string(at) +
              " runs past its end";
      return false;
    }
    if (h.compare(4, 4, "moov") == 0)
    {
      moovs += 1;
      moov_at = at;
      moov_size = box_size;
    }
    at += box_size;
  }
  // A header of a quarter of a gigabyte would be a movie of years.
  if (moovs != 1 || moov_size > (std::uint64_t(1) << 28))
  {
    error = movie.string() + (moovs == 1 ? " has a movie header too large to tag" : " has no single movie header");
    return false;
  }
  std::string moov(std::size_t(moov_size), '\0');
  f.seekg(std::streamoff(moov_at));
  if (!f.read(moov.data(), std::streamsize(moov_size)))
  {
    error = "cannot read the movie header of " + movie.string();
    return false;
  }
  std::string tagged, why;
  if (!spherical_moov(moov, moov_at, tagged, why))
  {
    error = movie.string() + ": " + why;
    return false;
  }
  return replace_range(f, size, moov_at, moov_size, tagged, movie, error);
}

// The first lines of what a program said, for a message.
std::string said(const std::string &out, const std::string &err)
{
  std::string text = err.empty() ? out : err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const size_t cut = text.find('\n');
  return text.substr(0, cut == std::string::npos ? 300 : std::min<size_t>(cut, 300));
}

bool run(const std::vector<std::string> &argv, double seconds, std::string &error)
{
  std::string out, err, why;
  bool timed_out = false;
  const int status = process_run(argv, "", seconds, out, err, timed_out, why, 65536);
  if (status == 0)
    return true;
  if (status == -2)
    error = "'" + argv[0] + "' could not be started: " + why;
  else if (timed_out)
    error = "'" + argv[0] + "' did not end within " + std::to_string(int(seconds)) + " s";
  else
    error = "'" + argv[0] + "' failed: " + said(out, err);
  return false;
}

} // namespace

bool spherical_container(const std::filesystem::path &movie)
{
  const std::string e = lower_ending(movie);
  return e == ".mp4" || e == ".m4v" || e == ".mov" || is_matroska(movie);
}

bool spherical_writes_copy(const std::filesystem::path &movie) { return is_matroska(movie); }

std::string spherical_tool_problem(const std::filesystem::path &movie)
{
  if (!is_matroska(movie) || settings_on_search_path("mkvpropedit"))
    return "";
  return "a 360 video in " + lower_ending(movie) +
         " is tagged so by mkvpropedit, which is not on the search path: install the Debian package mkvtoolnix";
}

bool spherical_tag(const std::filesystem::path &movie, const std::filesystem::path &into,
                   const std::filesystem::path &ffmpeg, double seconds, std::string &error)
{
  if (!spherical_container(movie))
  {
    error = movie.string() + " is no movie that takes 360 tags";
    return false;
  }
  if (!is_matroska(movie))
    return tag_mp4(movie, error);
  // Edited in place; mkvpropedit keeps every other element, moving the
  // tracks where they no longer fit. An equirectangular projection over
  // the whole picture has empty bounds.
  const std::string file = movie.string();
  if (!run({ "mkvpropedit", "--quiet", file, "--edit", "track:v1", "--set", "projection-type=1", "--set",
             "projection-private=" + std::string(40, '0'), "--set", "projection-pose-yaw=0", "--set",
             "projection-pose-pitch=0", "--set", "projection-pose-roll=0" },
           seconds, error))
  {
    if (error.find("could not be started") != std::string::npos)
      error += " (install the Debian package mkvtoolnix)";
    return false;
  }
  // The full paths as files, never as FFmpeg URLs or options.
  std::error_code ec;
  const std::filesystem::path from = std::filesystem::absolute(movie, ec), to = std::filesystem::absolute(into, ec);
  return run({ ffmpeg.string(), "-nostdin", "-v", "error", "-i", "file:" + from.string(), "-map", "0", "-c", "copy",
               "-y", "file:" + to.string() },
             seconds, error);
}
