/*
 * Silences standard error and listens for reports from construction to destruction, keeping debug
 * messages only while debug is set.
 */
#include "message_catcher.h"

#include "report.h"

message_catcher::message_catcher()
{
  report_set_stderr(false);
  handle = report_listen(
    [](void *user, const report_message &m)
    {
      message_catcher *c = static_cast<message_catcher *>(user);
      if (m.level != REPORT_DEBUG || c->debug)
        c->lines += m.line + "\n";
    },
    this);
}

message_catcher::~message_catcher()
{
  report_unlisten(handle);
  report_set_stderr(true);
}
