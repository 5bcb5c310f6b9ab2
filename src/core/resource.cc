#include "resource.h"

// Raised by every change to the output image, cleared when it is redrawn.
bool changed = true;
