// The keyframes of a window decoded beside the caller.

#include "window_decoder.h"

#include <algorithm>
#include <new>
#include <system_error>

window_decoder::window_decoder(std::size_t count, std::size_t threads, std::size_t frames_max,
                               make_function make_frame, decode_function decode)
  : make_frame(std::move(make_frame)), decode(std::move(decode)), results(count),
    frames_max(std::max<std::size_t>(frames_max, 1))
{
  threads = std::min(threads, count);
  for (std::size_t t = 0; t < threads; ++t)
    try
    {
      pool.emplace_back([this] { serve(); });
    }
    catch (const std::system_error &)
    {
      // Fewer threads, or none: what they leave is decoded by take.
      break;
    }
}

window_decoder::~window_decoder()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  spare.notify_all();
  for (std::thread &t : pool)
    t.join();
}

window_frame window_decoder::take(std::size_t i)
{
  std::unique_lock<std::mutex> lock(mutex);
  if (pool.empty() && !results[i] && next == i)
  {
    ++next;
    std::unique_ptr<Frame> frame = frame_for(lock, false);
    lock.unlock();
    window_frame r = decode_one(std::move(frame), i);
    lock.lock();
    results[i] = std::move(r);
  }
  ready.wait(lock, [&] { return results[i].has_value(); });
  window_frame r = std::move(*results[i]);
  results[i].reset();
  return r;
}

void window_decoder::give_back(std::unique_ptr<Frame> frame)
{
  if (!frame)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    free.push_back(std::move(frame));
  }
  spare.notify_one();
}

std::size_t window_decoder::frames_made() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return made;
}

std::size_t window_decoder::decoded() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return std::size_t(std::count_if(results.begin(), results.end(), [](const auto &r) { return r.has_value(); }));
}

// A spare Frame, or none for a new one while fewer than frames_max exist
// (take's own decode makes one whatever the count); none also when the
// decoder quits first. Called locked.
std::unique_ptr<Frame> window_decoder::frame_for(std::unique_lock<std::mutex> &lock, bool may_wait)
{
  if (may_wait)
    spare.wait(lock, [&] { return quit || !free.empty() || made < frames_max; });
  if (quit)
    return nullptr;
  if (!free.empty())
  {
    std::unique_ptr<Frame> frame = std::move(free.back());
    free.pop_back();
    return frame;
  }
  ++made;
  return nullptr;
}

window_frame window_decoder::decode_one(std::unique_ptr<Frame> frame, std::size_t i)
{
  window_frame r;
  try
  {
    if (!frame)
      frame = make_frame();
    r.failure = decode(*frame, i);
  }
  catch (const std::bad_alloc &)
  {
    r.failure = "out of memory";
  }
  r.frame = std::move(frame);
  return r;
}

void window_decoder::serve()
{
  std::unique_lock<std::mutex> lock(mutex);
  while (!quit && next < results.size())
  {
    // None: a new Frame, made outside the lock by decode_one.
    std::unique_ptr<Frame> frame = frame_for(lock, true);
    if (quit)
      return;
    if (next >= results.size())
    {
      if (frame)
        free.push_back(std::move(frame));
      return;
    }
    const std::size_t i = next++;
    lock.unlock();
    window_frame r = decode_one(std::move(frame), i);
    lock.lock();
    results[i] = std::move(r);
    ready.notify_all();
  }
}
