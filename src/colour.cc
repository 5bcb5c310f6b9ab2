/*
 * Remembers a version and a colouring path beside a default shutter and projection. Nothing is
 * compiled or drawn: colour_get_compiled stays false whatever path is set, so a caller that checks
 * it first never gets as far as drawing.
 */
#include "colour.h"

#include "resource.h"

struct colour
{
  std::string version;
  std::filesystem::path path;
  double shutter = 0.5;
  int projection = projection_rectangular2d;
};

colour *colour_new(const std::string &version)
{
  colour *clr = new colour;
  clr->version = version;
  return clr;
}

void colour_delete(colour *clr) { delete clr; }
void colour_compile_shader(colour *, bool) {}
bool colour_get_compiled(const colour *) { return false; }
// Null gives an empty path, the same answer as a record whose path was not set.
std::filesystem::path colour_get_colour(const colour *clr) { return clr ? clr->path : std::filesystem::path(); }
// Needs a non-null clr; setting the same path again still raises changed.
bool colour_set_colour(colour *clr, const std::filesystem::path &path) { changed = true; clr->path = path; return false; }
double colour_get_shutter(const colour *clr) { return clr ? clr->shutter : 0; }
int colour_get_projection(const colour *clr) { return clr ? clr->projection : projection_rectangular2d; }
void colour_draw(colour *, double, double, double, double, bool, double, double, double, int, int, int, int) {}
void colour_blit(colour *) {}
void colour_display_early(colour *) {}
bool colour_display_late(colour *) { return false; }
