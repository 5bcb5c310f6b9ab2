// Implemented: nothing; the sound libraries of this system print nothing of
// their own.
#include "sound_library.h"

void sound_library_quiet(bool) {}
