// The sound library under SDL's audio drivers, where the system has one of
// its own that talks on standard error: ALSA prints a line for every
// configuration it cannot evaluate when SDL probes a machine without a sound
// card.
#pragma once

// While quiet, the library's own messages are dropped; quiet false gives
// them back their default printer. Does nothing where there is no such
// library.
void sound_library_quiet(bool quiet);
