/*
 * Answers output calls with constants, such as 4 for the pipeline.
 */
#include "output.h"

struct output
{
  int unused = 0;
};

output *output_new() { return new output; }
void output_delete(output *out) { delete out; }
void output_bind_framebuffer(output *) {}
int output_get_pipeline() { return 4; }
int output_record(ffmpeg *, int, bool) { return 1; }
bool output_display_early(ffmpeg *, int, bool, int, bool &emergency_stop)
{
  // Written on each call, so no old value survives.
  emergency_stop = false;
  return false;
}
void output_display_late(ffmpeg *) {}
