// Stand-ins for FFmpeg that end before their work is done: mid-recording
// when their input breaks, at the end when the movie cannot be finished,
// or killed outright. Each test keeps a table of such deaths beside what
// the program must say about them.
#pragma once

#include <filesystem>
#include <string>

struct encoder_death
{
  long bytes_read = -1; // of the frame stream before it ends; -1 reads it to its end
  std::string says;     // its last line on standard error; "" says nothing
  int exit_status = 1;  // when it exits
  int signal = 0;       // when not 0, the signal it kills itself with instead
};

// Reads bytes of the frames, says so and exits with the status.
encoder_death dies_after(long bytes, const std::string &says = "", int exit_status = 1);
// Reads every frame, says so and exits with the status.
encoder_death fails_at_the_end(const std::string &says = "", int exit_status = 1);
// Reads every frame and is killed by the signal.
encoder_death killed_at_the_end(int signal);

// The shell commands of such an encoder, for a body after the answer to the
// version probe (write_fake_encoder, or a test's own probe answer).
std::string dying_encoder_body(const encoder_death &how);
// A fake encoder (write_fake_encoder) that dies so; its path.
std::filesystem::path write_dying_encoder(const std::filesystem::path &file, const encoder_death &how);
