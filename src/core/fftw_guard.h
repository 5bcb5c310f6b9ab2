// FFTW's planners, one per precision, are shared by the whole process and
// must never run on two threads at once. The single-precision one is used
// on the main thread (the analysis) and inside aubio on the beat finder's
// thread, since aubio links the same library; the double-precision one by
// the playback and its wisdom. FFTW's own thread-safe planner puts one
// lock around every plan made and destroyed in the process, whoever calls:
// ours and aubio's alike.
//
// Wisdom is not planning and takes no lock: it is imported and exported
// only on the thread that plans the playback, the one user of the
// double-precision library.
#pragma once

// Makes both planners thread safe. Called before anything plans (the
// analysis, the beat finder and the playback call it first); thread safe,
// and later calls do nothing.
void fftw_guard_install();
