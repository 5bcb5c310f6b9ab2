// The redraw flag that the program's entry point defines.
bool changed = true;
