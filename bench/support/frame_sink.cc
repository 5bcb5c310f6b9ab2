// An encoder that discards its input, for timing the recorder alone: the
// pipe's pages are handed to /dev/null without being copied (splice), so
// that the sink takes as little of the processors as it can. It reads and
// drops where splice is not possible.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main()
{
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0)
  {
    std::perror("frame_sink: /dev/null");
    return 1;
  }
  for (;;)
  {
    const ssize_t n = splice(STDIN_FILENO, nullptr, null, nullptr, size_t(1) << 20, SPLICE_F_MOVE);
    if (n > 0)
      continue;
    if (n == 0)
      return 0;
    if (errno == EINTR)
      continue;
    break;
  }
  static char buffer[1 << 16];
  for (;;)
  {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0)
      continue;
    if (n < 0 && errno == EINTR)
      continue;
    return n == 0 ? 0 : 1;
  }
}
