// The keyframes of a window decoded in order by a few threads of their
// own, into Frames of one shape, and handed over one by one (input.cc).
//
// A thread takes a Frame before it takes the next keyframe, so that the
// keyframe the caller waits for always has one; Frames come back as their
// keyframes are uploaded, and new ones are made while fewer than
// frames_max exist. The threads therefore go on decoding while the caller
// is busy elsewhere (making the textures' storage, say) as long as the
// memory for Frames allows, instead of waiting for it to take each
// keyframe.
#pragma once

#include "input.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A keyframe decoded: the Frame it went into, and why it failed ("" when
// it did not).
struct window_frame
{
  std::unique_ptr<Frame> frame;
  std::string failure;
};

class window_decoder
{
public:
  // Decodes keyframes 0 ... count - 1 with decode(frame, i), which returns
  // why it failed or ""; make_frame makes an empty Frame of the shape.
  // Without a thread to be had, each keyframe is decoded by take.
  using decode_function = std::function<std::string(Frame &, std::size_t)>;
  using make_function = std::function<std::unique_ptr<Frame>()>;
  window_decoder(std::size_t count, std::size_t threads, std::size_t frames_max, make_function make_frame,
                 decode_function decode);
  // Ends the threads once the keyframes they are decoding are done.
  ~window_decoder();
  window_decoder(const window_decoder &) = delete;
  window_decoder &operator=(const window_decoder &) = delete;

  std::size_t size() const { return results.size(); }
  // Keyframe i, waited for; each is taken once, in order.
  window_frame take(std::size_t i);
  // A Frame whose keyframe is done with, for the next keyframe to decode.
  void give_back(std::unique_ptr<Frame> frame);
  // Frames made so far.
  std::size_t frames_made() const;
  // Keyframes decoded and not taken yet.
  std::size_t decoded() const;

private:
  std::unique_ptr<Frame> frame_for(std::unique_lock<std::mutex> &lock, bool may_wait);
  window_frame decode_one(std::unique_ptr<Frame> frame, std::size_t i);
  void serve();

  const make_function make_frame;
  const decode_function decode;
  mutable std::mutex mutex;
  std::condition_variable ready; // a keyframe is decoded
  std::condition_variable spare; // a Frame came back, or quit
  std::vector<std::optional<window_frame>> results;
  std::vector<std::unique_ptr<Frame>> free;
  std::size_t next = 0;          // the next keyframe to decode
  std::size_t made = 0;          // Frames made
  const std::size_t frames_max;
  bool quit = false;
  std::vector<std::thread> pool;
};
