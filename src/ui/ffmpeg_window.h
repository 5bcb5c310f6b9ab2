// The encoder log on screen, as the Output window and the recording dialog
// show it.
#pragma once

struct ffmpeg;

// Draws the log: its complete lines, then the unfinished line of standard
// output and that of standard error, scrolled to the bottom when a line was
// added. Embedded: a 480 × 270 region of the window being drawn; otherwise
// a window of its own. Both are named "Encoder".
void ffmpeg_display(ffmpeg *enc, bool embedded);
