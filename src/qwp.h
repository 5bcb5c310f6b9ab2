// Palette files of the companion renderer (.qwp, .qwr): their settings as
// uniforms of the colouring program, their colours as the palette texture.
#pragma once

#include <string>

struct qwp;

// Parses a whole file's content; never fails on content.
qwp *qwp_new(const std::string &text, double IterationsBias);
void qwp_delete(qwp *record);

// The embedded GLSL colouring text, unescaped; empty when there is none.
std::string qwp_get_glsl(const qwp *record);

// Sends every palette uniform to the program in use and uploads the colours
// into the 1D texture bound on the active unit.
void qwp_set_uniforms(unsigned int program, const qwp *record);
