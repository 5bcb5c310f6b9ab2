/*
 * Turns a description of how an encoder ends into shell commands, and passes them to
 * write_fake_encoder to make the script. The commands run in a fixed order: read the frames, print
 * the message, kill, exit.
 */
#include "dying_encoder.h"

#include "scratch_dir.h"

encoder_death dies_after(long bytes, const std::string &says, int exit_status)
{
  return encoder_death{ bytes, says, exit_status, 0 };
}

encoder_death fails_at_the_end(const std::string &says, int exit_status)
{
  return encoder_death{ -1, says, exit_status, 0 };
}

encoder_death killed_at_the_end(int signal)
{
  return encoder_death{ -1, "", 0, signal };
}

namespace
{

// The text as one shell word: in single quotes, each quote of its own
// closed, escaped and reopened.
std::string shell_word(const std::string &text)
{
  std::string word = "'";
  // A quote cannot be escaped inside single quotes, so it's becomes 'it'\''s'.
  for (const char c : text)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

} // namespace

std::string dying_encoder_body(const encoder_death &how)
{
  std::string body = how.bytes_read >= 0 ? "head -c " + std::to_string(how.bytes_read) + " >/dev/null\n"
                                         : std::string("cat >/dev/null\n");
  if (!how.says.empty())
    body += "printf '%s\\n' " + shell_word(how.says) + " >&2\n";
  // $$ is the shell's own process number. The kill goes before the exit line, which would
  // otherwise end the script first.
  if (how.signal != 0)
    body += "kill -" + std::to_string(how.signal) + " $$\n";
  body += "exit " + std::to_string(how.exit_status) + "\n";
  return body;
}

std::filesystem::path write_dying_encoder(const std::filesystem::path &file, const encoder_death &how)
{
  return write_fake_encoder(file, dying_encoder_body(how));
}
