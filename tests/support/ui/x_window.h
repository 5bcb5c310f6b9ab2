// Finding the program's window on an X display, for the tests that drive
// the real program through the X test extension.
#pragma once

#include <X11/Xlib.h>

#include <cstring>

// The first window below parent (depth first) whose name is name; 0 when
// there is none.
inline Window x_find_window(Display *display, Window parent, const char *name = "pelmora")
{
  Window root, up, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count))
    return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i)
  {
    char *title = nullptr;
    if (XFetchName(display, children[i], &title) && title)
    {
      if (std::strcmp(title, name) == 0)
        found = children[i];
      XFree(title);
    }
    if (!found)
      found = x_find_window(display, children[i], name);
  }
  if (children)
    XFree(children);
  return found;
}
