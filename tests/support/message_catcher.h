// The messages told through the sink while a catcher lives, as the lines
// standard error would show, kept instead of shown there.
#pragma once

#include <string>

struct message_catcher
{
  std::string lines; // one a message, each ended by a line end
  bool debug = false; // whether debug messages are kept too

  message_catcher();
  ~message_catcher();
  message_catcher(const message_catcher &) = delete;
  message_catcher &operator=(const message_catcher &) = delete;

private:
  int handle = 0;
};
