// Test suites over fixtures that are slow to make: a zoom made by the
// strips tool, and a soundtrack, made once for the suite in a directory of
// its own and removed after it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recording_fixture.h"
#include "scratch_dir.h"

// Suite is the fixture that derives from this one, so that every suite
// keeps its own directory; make fills it (make_small_zoom,
// make_zoom_and_tone) and says what failed.
template <typename Suite, std::string (*make)(const std::string &strips_tool, const std::filesystem::path &dir)>
class made_once_suite : public ::testing::Test
{
protected:
  static inline std::filesystem::path dir;
  static inline std::string setup_error;

  static void SetUpTestSuite()
  {
    dir = scratch_dir_make("pelmora-suite");
    if (dir.empty())
    {
      setup_error = "no temporary directory";
      return;
    }
    setup_error = make(std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips", dir);
  }
  static void TearDownTestSuite() { scratch_dir_remove(dir); }

  void SetUp() override { ASSERT_EQ(setup_error, ""); }

  // A copy of the strips as dir/name, for a test to break.
  static std::filesystem::path copy_of_strips(const std::string &name) { return ::copy_of_strips(dir, name); }
};

// Twenty-four small strips of a real zoom.
template <typename Suite>
using small_zoom_suite = made_once_suite<Suite, make_small_zoom>;
// Six keyframes of larger strips and two seconds of a tone.
template <typename Suite>
using zoom_and_tone_suite = made_once_suite<Suite, make_zoom_and_tone>;
