// Counts the GL calls that make the processor wait for the GL, as a GL call
// trace would show them, by wrapping libepoxy's entry points while a count
// runs. Only one count runs at a time; the GL context must be current.
#pragma once

struct gl_call_counts
{
  long long finish = 0;           // glFinish
  long long generate_mipmap = 0;  // glGenerateMipmap
  long long read_pixels = 0;      // glReadPixels of any kind
  long long read_to_client = 0;   // of them, into client memory (no pixel-pack buffer bound): a synchronous read
  long long get_tex_image = 0;    // glGetTexImage, synchronous as well
  long long client_wait_sync = 0; // glClientWaitSync: waits for a fence
  double read_pixels_seconds = 0; // spent inside glReadPixels
  double client_wait_seconds = 0; // and inside glClientWaitSync
};

// Starts counting from zero.
void gl_call_count_start();
// The calls counted so far.
gl_call_counts gl_call_count_get();
// Stops counting; the entry points are libepoxy's own again.
void gl_call_count_stop();
