// Implemented: ALSA's error handler, which SDL's ALSA driver shares, since it
// loads the same libasound.so.2 that this program links.
#include "sound_library.h"

#include <alsa/asoundlib.h>

namespace
{

void drop(const char *, int, const char *, int, const char *, ...) {}

} // namespace

void sound_library_quiet(bool quiet)
{
  snd_lib_error_set_handler(quiet ? drop : nullptr);
}
