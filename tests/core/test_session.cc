// Session files: saving and loading through the real subsystems (real EXR
// keyframes, a real colouring program on Mesa, real WAV files, the real
// FFmpeg probe), and unattended recording through the real program.
#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <sndfile.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "app.h"
#include "audio.h"
#include "colour.h"
#include "ffmpeg.h"
#include "gl_context.h"
#include "input.h"
#include "recording_fixture.h"
#include "resource.h"
#include "run.h"
#include "scratch_dir.h"
#include "session.h"
#include "session_template.h"
#include "timeline.h"
#include "timeline_fixture.h"
#include "output_settings.h"

namespace fs = std::filesystem;

namespace
{

// [SECTION] Fixtures made by the tests

// Keyframe strips of width x height with the iteration channels, in the
// file name order the keyframe reader sorts by.
void write_keyframes(const fs::path &dir, int count, int width = 32, int height = 8)
{
  fs::create_directories(dir);
  for (int k = 0; k < count; ++k)
  {
    const size_t n = size_t(width) * size_t(height);
    std::vector<uint32_t> N(n);
    std::vector<float> NF(n), T(n), DEX(n), DEY(n);
    for (size_t i = 0; i < n; ++i)
    {
      N[i] = uint32_t(100 + k * 10 + i % 7);
      NF[i] = float(i % 5) / 5.0f;
      T[i] = float(i % 3) / 3.0f;
      DEX[i] = 0.5f;
      DEY[i] = -0.25f;
    }
    Imf::Header header(width, height);
    header.channels().insert("N", Imf::Channel(Imf::UINT));
    for (const char *name : { "NF", "T", "DEX", "DEY" })
      header.channels().insert(name, Imf::Channel(Imf::FLOAT));
    Imf::FrameBuffer fb;
    fb.insert("N", Imf::Slice(Imf::UINT, reinterpret_cast<char *>(N.data()), sizeof(uint32_t),
                              sizeof(uint32_t) * size_t(width)));
    const std::pair<const char *, std::vector<float> *> floats[] = {
      { "NF", &NF }, { "T", &T }, { "DEX", &DEX }, { "DEY", &DEY } };
    for (const auto &[name, data] : floats)
      fb.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(data->data()), sizeof(float),
                                 sizeof(float) * size_t(width)));
    char name[32];
    std::snprintf(name, sizeof(name), "%05d.exr", k);
    Imf::OutputFile file((dir / name).string().c_str(), header);
    file.setFrameBuffer(fb);
    file.writePixels(height);
  }
}

// A colouring fragment that needs nothing but the library's entry point.
const char colour_glsl[] = "vec3 colour(void)\n{\n  return vec3(0.25, 0.5, 0.75);\n}\n";

// A 16-bit stereo WAV file of the given length.
void write_wav(const fs::path &file, double seconds, int rate = 48000)
{
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(file.string().c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const sf_count_t frames = sf_count_t(std::llround(seconds * rate));
  std::vector<short> samples(size_t(frames) * 2);
  for (sf_count_t i = 0; i < frames; ++i)
    samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = short(8000 * std::sin(i * 0.05));
  sf_writef_short(f, samples.data(), frames);
  sf_close(f);
}

// [SECTION] The five settings-bearing subsystems, freshly made

// One GL context for the whole program: the colouring and keyframe
// subsystems need it current.
gl_context &context()
{
  static gl_context ctx;
  static const bool made = gl_context_create(ctx);
  if (!made)
    ADD_FAILURE() << "no OpenGL context (is there a display?)";
  return ctx;
}

// One working session, made as the program makes it; its subsystems by
// name for the checks.
struct subsystems
{
  app *a = nullptr;
  audio *au = nullptr;
  input *in = nullptr;
  colour *clr = nullptr;
  timeline *tl = nullptr;
  ffmpeg *enc = nullptr;

  subsystems()
  {
    a = app_new(context().glsl_version);
    au = app_get_audio(a);
    in = app_get_input(a);
    clr = app_get_colour(a);
    tl = app_get_timeline(a);
    enc = app_get_ffmpeg(a);
  }
  ~subsystems() { app_delete(a); }
  subsystems(const subsystems &) = delete;
  subsystems &operator=(const subsystems &) = delete;

  bool save(const fs::path &file) { return app_save_session(a, file); }
  // As an unattended recording loads: the encoder program named is probed.
  bool load(const fs::path &file) { return app_load_session(a, file, true); }
  // As the Session window loads: the encoder program named is held.
  bool open(const fs::path &file) { return app_load_session(a, file, false); }
};

// The play head is reported by the realtime side; serve it until the
// reported time has caught up with a seek.
void settle_time(audio *au, double seconds)
{
  for (int i = 0; i < 1000 && std::fabs(audio_get_time(au) - seconds) > 1e-6; ++i)
  {
    audio_nrt(au);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void expect_same_waypoints(const std::vector<timestep> &got, const std::vector<timestep> &want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
  {
    EXPECT_EQ(got[i].fraction, want[i].fraction) << i;
    EXPECT_EQ(got[i].phase, want[i].phase) << i;
    EXPECT_EQ(got[i].mode, want[i].mode) << i;
  }
}

// The audio settings, taken apart from their object: SDL's dummy output
// opens one device at a time, so a soundtrack's first object must be gone
// before a second can play it.
struct audio_settings
{
  audio_type type;
  fs::path soundtrack;
  double duration, speed, volume;
  bool mute, loop, playing;
};

audio_settings audio_snapshot(const audio *au)
{
  return { audio_get_type(au),   audio_get_soundtrack(au), audio_get_duration(au), audio_get_speed(au),
           audio_get_volume(au), audio_get_mute(au),       audio_get_loop(au),     audio_get_playing(au) };
}

// Every setting the session file stores, compared between two sets.
void expect_same_settings(const audio_settings &a_audio, const subsystems &a, const subsystems &b)
{
  const audio_settings b_audio = audio_snapshot(b.au);
  EXPECT_EQ(a_audio.type, b_audio.type);
  EXPECT_EQ(a_audio.soundtrack, b_audio.soundtrack);
  EXPECT_DOUBLE_EQ(a_audio.duration, b_audio.duration);
  EXPECT_EQ(a_audio.speed, b_audio.speed);
  EXPECT_EQ(a_audio.volume, b_audio.volume);
  EXPECT_EQ(a_audio.mute, b_audio.mute);
  EXPECT_EQ(a_audio.loop, b_audio.loop);
  EXPECT_EQ(a_audio.playing, b_audio.playing);

  EXPECT_EQ(input_get_input(a.in), input_get_input(b.in));
  EXPECT_EQ(input_get_count(a.in), input_get_count(b.in));
  EXPECT_EQ(input_get_vram_override(a.in), input_get_vram_override(b.in));
  EXPECT_EQ(input_get_wanted_channels(a.in), input_get_wanted_channels(b.in));
  EXPECT_EQ(input_get_reverse(a.in), input_get_reverse(b.in));
  EXPECT_EQ(input_get_flip(a.in), input_get_flip(b.in));
  EXPECT_EQ(input_get_invert(a.in), input_get_invert(b.in));
  EXPECT_EQ(input_get_layers(a.in), input_get_layers(b.in));

  EXPECT_EQ(colour_get_colour(a.clr), colour_get_colour(b.clr));
  EXPECT_EQ(colour_get_compiled(a.clr), colour_get_compiled(b.clr));
  EXPECT_EQ(colour_get_watch(a.clr), colour_get_watch(b.clr));
  EXPECT_EQ(colour_get_samples(a.clr), colour_get_samples(b.clr));
  EXPECT_EQ(colour_get_shutter(a.clr), colour_get_shutter(b.clr));
  EXPECT_EQ(colour_get_projection(a.clr), colour_get_projection(b.clr));
  EXPECT_EQ(colour_get_rotation_angle(a.clr), colour_get_rotation_angle(b.clr));

  expect_same_waypoints(waypoints(a.tl), waypoints(b.tl));
  EXPECT_DOUBLE_EQ(timeline_get_duration(b.tl), audio_get_duration(b.au));

  EXPECT_EQ(ffmpeg_get_ffmpeg(a.enc), ffmpeg_get_ffmpeg(b.enc));
  EXPECT_EQ(app_get_video(a.a).width, app_get_video(b.a).width);
  EXPECT_EQ(app_get_video(a.a).height, app_get_video(b.a).height);
  EXPECT_EQ(app_get_video(a.a).fps, app_get_video(b.a).fps);
  EXPECT_EQ(ffmpeg_get_advanced(a.enc), ffmpeg_get_advanced(b.enc));
  // Only the keys of the mode in use are read back.
  if (ffmpeg_get_advanced(a.enc))
  {
    EXPECT_EQ(ffmpeg_get_twopass(a.enc), ffmpeg_get_twopass(b.enc));
    EXPECT_EQ(ffmpeg_get_pass_1(a.enc), ffmpeg_get_pass_1(b.enc));
    EXPECT_EQ(ffmpeg_get_pass_2(a.enc), ffmpeg_get_pass_2(b.enc));
  }
  else
  {
    EXPECT_EQ(ffmpeg_get_output(a.enc), ffmpeg_get_output(b.enc));
    EXPECT_EQ(ffmpeg_get_overwrite(a.enc), ffmpeg_get_overwrite(b.enc));
    EXPECT_EQ(ffmpeg_get_video_crf(a.enc), ffmpeg_get_video_crf(b.enc));
    EXPECT_EQ(ffmpeg_get_audio_kbps(a.enc), ffmpeg_get_audio_kbps(b.enc));
    EXPECT_EQ(ffmpeg_get_codec(a.enc), ffmpeg_get_codec(b.enc));
    EXPECT_EQ(ffmpeg_get_bit_depth(a.enc), ffmpeg_get_bit_depth(b.enc));
  }
}

// A set of settings unlike every default, on real keyframes and a real
// colouring file.
void configure(subsystems &s, const fs::path &dir)
{
  write_keyframes(dir / "strips", 6);
  write_file(dir / "colour.glsl", colour_glsl);

  // The transport settings need a source to reach.
  ASSERT_TRUE(audio_set_silence(s.au, 12.5));
  ASSERT_TRUE(audio_set_speed(s.au, 0.5));
  ASSERT_TRUE(audio_set_volume(s.au, 0.75));
  ASSERT_TRUE(audio_set_mute(s.au, true));
  ASSERT_TRUE(audio_set_loop(s.au, true));

  ASSERT_TRUE(input_set_vram_override(s.in, true));
  ASSERT_TRUE(input_set_wanted_channels(s.in, { "DEX", "N", "NF" }));
  ASSERT_TRUE(input_set_reverse(s.in, false));
  ASSERT_TRUE(input_set_flip(s.in, true));
  ASSERT_TRUE(input_set_invert(s.in, true));
  ASSERT_TRUE(input_set_layers(s.in, 4));
  ASSERT_TRUE(input_set_input(s.in, dir / "strips"));

  ASSERT_TRUE(colour_set_colour(s.clr, dir / "colour.glsl"));
  ASSERT_TRUE(colour_set_watch(s.clr, true));
  ASSERT_TRUE(colour_set_samples(s.clr, 4));
  ASSERT_TRUE(colour_set_shutter(s.clr, 0.25));
  ASSERT_TRUE(colour_set_rotation_angle(s.clr, 30.0));

  ASSERT_TRUE(timeline_clear(s.tl));
  for (const timestep ts : { timestep{ 0.0, 0.0, interpolation_cubic }, timestep{ 0.25, 1.5, interpolation_linear },
                             timestep{ 0.6, 2.125, interpolation_step }, timestep{ 1.0, 2.5, interpolation_cubic } })
    ASSERT_TRUE(timeline_insert_timestep(s.tl, ts));

  ASSERT_TRUE(apply_video(s.a, 320, 180, 30.0));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.twopass = true; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.pass1 = "-c:v libx264 -b:v 1M"; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.pass2 = "-c:v libx264 -b:v 2M"; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.output = dir / "out.mkv"; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.overwrite = true; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.video_crf = 23; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.audio_kbps = 192.0; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.codec = ffmpeg_codec_vp9; }));
  ASSERT_TRUE(configure_change(s.enc, [&](session_settings::output_part &o) { o.bit_depth = 10; }));
}

toml::table parse(const fs::path &file)
{
  return toml::parse_file(file.string());
}

} // namespace

// [SECTION] Round trips

TEST(SessionRoundTrip, SilenceAndTheTwoDimensionalView)
{
  scratch s("round-trip-silence");
  const fs::path file = s.dir / "session.toml";
  {
    subsystems a;
    configure(a, s.dir);
    ASSERT_TRUE(audio_set_time(a.au, 3.25));
    settle_time(a.au, 3.25);
    ASSERT_TRUE(timeline_set_duration(a.tl, audio_get_duration(a.au)));
    ASSERT_TRUE(a.save(file));

    subsystems b;
    ASSERT_TRUE(b.load(file));
    settle_time(b.au, 3.25);
    expect_same_settings(audio_snapshot(a.au), a, b);
    EXPECT_DOUBLE_EQ(audio_get_duration(b.au), 12.5);
    EXPECT_DOUBLE_EQ(audio_get_time(b.au), 3.25);
    EXPECT_EQ(input_get_count(b.in), 6);
    EXPECT_TRUE(colour_get_compiled(b.clr));
    EXPECT_DOUBLE_EQ(timeline_get_duration(b.tl), 12.5);
    // No 360 view: the axis is not stored, and loading sets it to zero.
    double x = 1, y = 1, z = 1;
    colour_get_rotation_axis(b.clr, &x, &y, &z);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, 0.0);
  }
  // Silence stores its duration and no path; the 2D view stores no axis;
  // every float key is in float syntax even for integral values.
  const toml::table doc = parse(file);
  EXPECT_EQ(doc["audio"]["type"].value_or(std::string()), "silence");
  EXPECT_TRUE(doc["audio"]["duration"].is_floating_point());
  EXPECT_FALSE(doc["audio"]["path"]);
  EXPECT_EQ(doc["colour"]["projection"].value_or(std::string()), "2D");
  EXPECT_FALSE(doc["colour"]["axis"]);
  EXPECT_TRUE(doc["output"]["fps"].is_floating_point());
  EXPECT_TRUE(doc["timeline"]["timeline"][0]["t"].is_floating_point());
  EXPECT_TRUE(doc["timeline"]["timeline"][0]["Z"].is_floating_point());
  EXPECT_TRUE(doc["input"]["layers"].is_integer());
  const toml::array *channels = doc["input"]["channels"].as_array();
  ASSERT_NE(channels, nullptr);
  ASSERT_EQ(channels->size(), 3u);
  EXPECT_EQ((*channels)[0].value_or(std::string()), "DEX");
  EXPECT_EQ((*channels)[2].value_or(std::string()), "NF");
  // The fourteen output keys are all there, whichever mode is used.
  for (const char *key : { "ffmpeg", "width", "height", "fps", "advanced", "twopass", "pass1", "pass2", "output",
                           "overwrite", "video_crf", "audio_kbps", "codec", "bit_depth" })
    EXPECT_TRUE(doc["output"][key]) << key;
  EXPECT_EQ(read_file(file).back(), '\n');
}

TEST(SessionRoundTrip, SoundtrackAndTheThreeSixtyView)
{
  scratch s("round-trip-soundtrack");
  const fs::path file = s.dir / "session.toml";
  write_wav(s.dir / "music.wav", 2.5);
  subsystems a;
  configure(a, s.dir);
  ASSERT_TRUE(audio_set_soundtrack(a.au, s.dir / "music.wav"));
  ASSERT_TRUE(colour_set_projection(a.clr, projection_equirectangular360));
  ASSERT_TRUE(colour_set_rotation_axis(a.clr, 0.0, 1.0, 0.5));
  ASSERT_TRUE(configure_change(a.enc, [&](session_settings::output_part &o) { o.advanced = true; }));
  ASSERT_TRUE(a.save(file));
  const audio_settings a_audio = audio_snapshot(a.au);
  // SDL's dummy output opens one device at a time: the first program's
  // soundtrack closes before the second opens it.
  audio_reset(a.au);

  subsystems b;
  ASSERT_TRUE(b.load(file));
  expect_same_settings(a_audio, a, b);
  EXPECT_EQ(audio_get_type(b.au), audio_type_soundtrack);
  EXPECT_EQ(audio_get_soundtrack(b.au), s.dir / "music.wav");
  EXPECT_NEAR(audio_get_duration(b.au), 2.5, 1e-9);
  EXPECT_DOUBLE_EQ(timeline_get_duration(b.tl), audio_get_duration(b.au));
  EXPECT_EQ(colour_get_projection(b.clr), projection_equirectangular360);
  double x = 0, y = 0, z = 0;
  colour_get_rotation_axis(b.clr, &x, &y, &z);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 1.0);
  EXPECT_EQ(z, 0.5);
  EXPECT_TRUE(ffmpeg_get_twopass(b.enc));
  EXPECT_EQ(ffmpeg_get_pass_1(b.enc), "-c:v libx264 -b:v 1M");
  EXPECT_EQ(ffmpeg_get_pass_2(b.enc), "-c:v libx264 -b:v 2M");
  // As the file says them, not only as they read back.
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\npass1 = '-c:v libx264 -b:v 1M'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\npass2 = '-c:v libx264 -b:v 2M'\n"), std::string::npos) << text;
  // The simple-mode keys were written but not read back.
  EXPECT_EQ(ffmpeg_get_output(b.enc), fs::path());
  EXPECT_EQ(ffmpeg_get_video_crf(b.enc), 20);

  const toml::table doc = parse(file);
  EXPECT_EQ(doc["audio"]["type"].value_or(std::string()), "soundtrack");
  EXPECT_FALSE(doc["audio"]["duration"]);
  EXPECT_EQ(doc["colour"]["projection"].value_or(std::string()), "360");
  ASSERT_TRUE(doc["colour"]["axis"].is_array());
  EXPECT_EQ(doc["colour"]["axis"].as_array()->size(), 3u);
}

// [SECTION] Saving never costs the previous session

TEST(SessionSave, FailedWriteKeepsThePreviousFile)
{
  scratch s("save-fails");
  const fs::path file = s.dir / "session.toml";
  const std::string previous = "# a session that must survive\n";
  write_file(file, previous);
  subsystems a;
  configure(a, s.dir);
  ASSERT_TRUE(audio_set_silence(a.au, 5.0));

  // In a child with a file size limit far below the document, so the write
  // fails half-way like on a full disk.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{ 64, 64 };
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool saved = a.save(file);
    _exit(saved ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_file(file), previous);
  // Nothing else is left behind in the directory.
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(s.dir))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{ "colour.glsl", "session.toml", "strips" }));
}

TEST(SessionSave, ReplacesAnExistingSessionCompletely)
{
  scratch s("save-replaces");
  const fs::path file = s.dir / "session.toml";
  write_file(file, std::string(100000, '#') + "\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  subsystems a;
  configure(a, s.dir);
  ASSERT_TRUE(audio_set_silence(a.au, 5.0));
  ASSERT_TRUE(a.save(file));
  const std::string text = read_file(file);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_NO_THROW(parse(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Saving through a link replaces the file it points to and keeps the
  // link; its paths are written for the folder of the file pointed to.
  fs::create_directory(s.dir / "sessions");
  write_file(s.dir / "sessions" / "real.toml", "# old\n");
  fs::create_symlink(fs::path("sessions") / "real.toml", s.dir / "link.toml");
  ASSERT_TRUE(a.save(s.dir / "link.toml"));
  EXPECT_TRUE(fs::is_symlink(s.dir / "link.toml"));
  ASSERT_TRUE(a.save(s.dir / "sessions" / "direct.toml"));
  EXPECT_EQ(read_file(s.dir / "sessions" / "real.toml"), read_file(s.dir / "sessions" / "direct.toml"));
  EXPECT_NE(read_file(s.dir / "sessions" / "real.toml"), text);
}

// TOML keeps UTF-8 text only: a path in another encoding would come back
// as another path, so the save fails and keeps the previous file.
TEST(SessionSave, PathsThatAreNotUtf8AreRefused)
{
  scratch s("save-not-utf8");
  const fs::path file = s.dir / "session.toml";
  write_file(file, "# previous\n");
  subsystems a;
  configure(a, s.dir);
  // In Latin-1; the file need not exist, its path is stored either way.
  colour_set_colour(a.clr, s.dir / "caf\xe9.glsl");
  testing::internal::CaptureStderr();
  const bool saved = a.save(file);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(saved);
  EXPECT_EQ(err.rfind("session save error: ", 0), 0u) << err;
  EXPECT_NE(err.find("not UTF-8"), std::string::npos) << err;
  EXPECT_EQ(read_file(file), "# previous\n");

  // Text that is UTF-8 is kept exactly, whatever its script.
  const fs::path unicode = s.dir / "f\xc3\xa4rg \xe8\x89\xb2 \xf0\x9f\x8e\xa8.glsl";
  write_file(unicode, colour_glsl);
  ASSERT_TRUE(colour_set_colour(a.clr, unicode));
  ASSERT_TRUE(a.save(file));
  subsystems b;
  ASSERT_TRUE(b.load(file));
  EXPECT_EQ(colour_get_colour(b.clr), unicode);
  EXPECT_TRUE(colour_get_compiled(b.clr));
}

TEST(SessionSave, PlacesThatAreNotSessionFilesAreRefused)
{
  scratch s("save-refused");
  fs::create_directory(s.dir / "a-directory.toml");
  ASSERT_EQ(mkfifo((s.dir / "a-pipe.toml").c_str(), 0600), 0);
  subsystems a;
  for (const fs::path &file : { s.dir / "no" / "such" / "session.toml", s.dir / "a-directory.toml",
                                s.dir / "a-pipe.toml" })
  {
    SCOPED_TRACE(file);
    testing::internal::CaptureStderr();
    const bool saved = a.save(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved);
    EXPECT_EQ(err.rfind("session save error: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
  }
  // The pipe and the directory are still what they were, and nothing was
  // left beside them.
  EXPECT_TRUE(fs::is_fifo(s.dir / "a-pipe.toml"));
  EXPECT_TRUE(fs::is_directory(s.dir / "a-directory.toml"));
  EXPECT_TRUE(fs::is_empty(s.dir / "a-directory.toml"));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 2);
}

// [SECTION] Loading: what each key accepts

namespace
{

// A complete session in the layout the program writes; each case below
// changes a few keys of it.
std::string base_session(const fs::path &dir)
{
  return "[audio]\n"
         "type = 'silence'\n"
         "duration = 8.0\n"
         "time = 0.0\n"
         "speed = 1.0\n"
         "volume = 0.5\n"
         "mute = false\n"
         "loop = false\n"
         "playing = false\n"
         "\n"
         "[input]\n"
         "input = '" + (dir / "strips").string() + "'\n"
         "vram_override = false\n"
         "channels = ['N', 'NF']\n"
         "reverse = true\n"
         "flip = false\n"
         "invert = false\n"
         "layers = 8\n"
         "\n"
         "[colour]\n"
         "colour = '" + (dir / "colour.glsl").string() + "'\n"
         "watch = false\n"
         "samples = 2\n"
         "shutter = 0.5\n"
         "projection = '2D'\n"
         "angle = 0.0\n"
         "\n"
         "[[timeline.timeline]]\n"
         "t = 0.0\n"
         "Z = 0.0\n"
         "interpolation = 'Linear'\n"
         "\n"
         "[[timeline.timeline]]\n"
         "t = 0.5\n"
         "Z = 1.0\n"
         "interpolation = 'Linear'\n"
         "\n"
         "[[timeline.timeline]]\n"
         "t = 1.0\n"
         "Z = 3.0\n"
         "interpolation = 'Cubic'\n"
         "\n"
         "[output]\n"
         "ffmpeg = 'ffmpeg'\n"
         "width = 320\n"
         "height = 180\n"
         "fps = 25.0\n"
         "advanced = false\n"
         "twopass = true\n"
         "pass1 = 'first'\n"
         "pass2 = 'second'\n"
         "output = '" + (dir / "out.mp4").string() + "'\n"
         "overwrite = true\n"
         "video_crf = 30\n"
         "audio_kbps = 128.0\n";
}

using edit = std::function<void(toml::table &)>;
using check = std::function<void(const subsystems &)>;

toml::table &table(toml::table &doc, const char *name)
{
  return *doc[name].as_table();
}

toml::array &steps(toml::table &doc)
{
  return *doc["timeline"]["timeline"].as_array();
}

struct load_case
{
  const char *name;
  edit change;
  bool loads;
  check expect;
};

void expect_default_timeline(const subsystems &s)
{
  expect_same_waypoints(waypoints(s.tl), { { 0.0, 0.0, interpolation_cubic }, { 1.0, 0.0, interpolation_cubic } });
}

const load_case load_cases[] = {
  { "unchanged", [](toml::table &) {}, true,
    [](const subsystems &s) {
      EXPECT_EQ(input_get_layers(s.in), 8);
      EXPECT_EQ(input_get_wanted_channels(s.in), (std::set<std::string>{ "N", "NF" }));
      EXPECT_EQ(waypoints(s.tl).size(), 3u);
      EXPECT_EQ(ffmpeg_get_video_crf(s.enc), 30);
      EXPECT_DOUBLE_EQ(timeline_get_duration(s.tl), 8.0);
      // Written before codecs were chosen: H.264 at 8 bits.
      EXPECT_EQ(ffmpeg_get_codec(s.enc), ffmpeg_codec_h264);
      EXPECT_EQ(ffmpeg_get_bit_depth(s.enc), 8);
    } },
  // Codec and depth: names as written, depths of 8, 10 and 16.
  { "h265 at 10 bits",
    [](toml::table &d) {
      table(d, "output").insert_or_assign("codec", "h265");
      table(d, "output").insert_or_assign("bit_depth", 10);
    },
    true,
    [](const subsystems &s) {
      EXPECT_EQ(ffmpeg_get_codec(s.enc), ffmpeg_codec_h265);
      EXPECT_EQ(ffmpeg_get_bit_depth(s.enc), 10);
    } },
  { "a codec of no name known", [](toml::table &d) { table(d, "output").insert_or_assign("codec", "H264"); }, false,
    [](const subsystems &s) { EXPECT_EQ(ffmpeg_get_codec(s.enc), ffmpeg_codec_h264); } },
  { "a codec as a number", [](toml::table &d) { table(d, "output").insert_or_assign("codec", 264); }, false,
    [](const subsystems &s) { EXPECT_EQ(ffmpeg_get_codec(s.enc), ffmpeg_codec_h264); } },
  { "bit depth 12", [](toml::table &d) { table(d, "output").insert_or_assign("bit_depth", 12); }, false,
    [](const subsystems &s) { EXPECT_EQ(ffmpeg_get_bit_depth(s.enc), 8); } },
  // The layer count takes integers, integral floats and booleans; anything
  // else gives 16 without failing the load.
  { "layers as the float 24.0", [](toml::table &d) { table(d, "input").insert_or_assign("layers", 24.0); }, true,
    [](const subsystems &s) { EXPECT_EQ(input_get_layers(s.in), 24); } },
  { "layers as the float 1.5", [](toml::table &d) { table(d, "input").insert_or_assign("layers", 1.5); }, true,
    [](const subsystems &s) { EXPECT_EQ(input_get_layers(s.in), 16); } },
  { "layers as the string 24", [](toml::table &d) { table(d, "input").insert_or_assign("layers", "24"); }, true,
    [](const subsystems &s) { EXPECT_EQ(input_get_layers(s.in), 16); } },
  { "layers missing", [](toml::table &d) { table(d, "input").erase("layers"); }, true,
    [](const subsystems &s) { EXPECT_EQ(input_get_layers(s.in), 16); } },
  { "layers beyond 32 bits", [](toml::table &d) { table(d, "input").insert_or_assign("layers", int64_t(1) << 40); },
    true, [](const subsystems &s) { EXPECT_EQ(input_get_layers(s.in), 16); } },
  { "layers as the boolean true", [](toml::table &d) { table(d, "input").insert_or_assign("layers", true); }, true,
    [](const subsystems &s) { EXPECT_EQ(input_get_layers(s.in), 1); } },
  // Channels: an empty array is an empty set; a non-string fails.
  { "empty channels", [](toml::table &d) { table(d, "input").insert_or_assign("channels", toml::array{}); }, true,
    [](const subsystems &s) { EXPECT_TRUE(input_get_wanted_channels(s.in).empty()); } },
  { "a channel that is a number",
    [](toml::table &d) { table(d, "input").insert_or_assign("channels", toml::array{ "N", 7 }); }, false,
    [](const subsystems &s) { EXPECT_EQ(input_get_wanted_channels(s.in).size(), 8u); } },
  // Angle and projection.
  { "angle as the integer 90", [](toml::table &d) { table(d, "colour").insert_or_assign("angle", 90); }, true,
    [](const subsystems &s) { EXPECT_EQ(colour_get_rotation_angle(s.clr), 90.0); } },
  { "angle as a string", [](toml::table &d) { table(d, "colour").insert_or_assign("angle", "90"); }, true,
    [](const subsystems &s) { EXPECT_EQ(colour_get_rotation_angle(s.clr), 0.0); } },
  { "projection 2d in lower case", [](toml::table &d) { table(d, "colour").insert_or_assign("projection", "2d"); },
    true, [](const subsystems &s) { EXPECT_EQ(colour_get_projection(s.clr), projection_rectangular2d); } },
  { "projection 360 with an axis of mixed types",
    [](toml::table &d) {
      table(d, "colour").insert_or_assign("projection", "360");
      table(d, "colour").insert_or_assign("axis", toml::array{ 1, "y", 0.5 });
    },
    true,
    [](const subsystems &s) {
      EXPECT_EQ(colour_get_projection(s.clr), projection_equirectangular360);
      double x = 0, y = 0, z = 0;
      colour_get_rotation_axis(s.clr, &x, &y, &z);
      EXPECT_EQ(x, 1.0);
      EXPECT_EQ(y, 0.0);
      EXPECT_EQ(z, 0.5);
    } },
  { "projection 360 as a number", [](toml::table &d) { table(d, "colour").insert_or_assign("projection", 360); },
    true, [](const subsystems &s) { EXPECT_EQ(colour_get_projection(s.clr), projection_rectangular2d); } },
  // Numbers as people write them: an integer wherever a number is read, a
  // float with an integral value wherever a whole number is; nothing else.
  { "samples as the float 3.0", [](toml::table &d) { table(d, "colour").insert_or_assign("samples", 3.0); }, true,
    [](const subsystems &s) { EXPECT_EQ(colour_get_samples(s.clr), 3); } },
  { "samples as the float 2.5", [](toml::table &d) { table(d, "colour").insert_or_assign("samples", 2.5); }, false,
    [](const subsystems &s) { EXPECT_EQ(colour_get_samples(s.clr), 1); } },
  { "shutter as the integer 1", [](toml::table &d) { table(d, "colour").insert_or_assign("shutter", 1); }, true,
    [](const subsystems &s) { EXPECT_DOUBLE_EQ(colour_get_shutter(s.clr), 1.0); } },
  { "shutter as a string", [](toml::table &d) { table(d, "colour").insert_or_assign("shutter", "0.25"); }, false,
    [](const subsystems &s) { EXPECT_DOUBLE_EQ(colour_get_shutter(s.clr), 0.5); } },
  { "integers for every number, integral floats for every whole number",
    [](toml::table &d) {
      table(d, "audio").insert_or_assign("duration", 8);
      table(d, "audio").insert_or_assign("time", 0);
      table(d, "audio").insert_or_assign("speed", -2);
      table(d, "audio").insert_or_assign("volume", 1);
      table(d, "colour").insert_or_assign("samples", 2.0);
      table(d, "colour").insert_or_assign("shutter", 0);
      table(d, "colour").insert_or_assign("angle", 45);
      for (const char *key : { "width", "height", "video_crf" })
        table(d, "output").insert_or_assign(key, double(table(d, "output")[key].value_or(int64_t(0))));
      table(d, "output").insert_or_assign("fps", 30);
      table(d, "output").insert_or_assign("audio_kbps", 96);
      steps(d)[2].as_table()->insert_or_assign("t", 1);
      steps(d)[2].as_table()->insert_or_assign("Z", 3);
    },
    true,
    [](const subsystems &s) {
      EXPECT_DOUBLE_EQ(audio_get_duration(s.au), 8.0);
      EXPECT_EQ(audio_get_speed(s.au), -2.0);
      EXPECT_EQ(audio_get_volume(s.au), 1.0);
      EXPECT_EQ(colour_get_samples(s.clr), 2);
      EXPECT_EQ(colour_get_shutter(s.clr), 0.0);
      EXPECT_EQ(colour_get_rotation_angle(s.clr), 45.0);
      EXPECT_EQ(app_get_video(s.a).width, 320);
      EXPECT_EQ(app_get_video(s.a).height, 180);
      EXPECT_EQ(ffmpeg_get_video_crf(s.enc), 30);
      EXPECT_EQ(app_get_video(s.a).fps, 30.0);
      EXPECT_EQ(ffmpeg_get_audio_kbps(s.enc), 96.0);
      expect_same_waypoints(waypoints(s.tl), { { 0.0, 0.0, interpolation_linear }, { 0.5, 1.0, interpolation_linear },
                                               { 1.0, 3.0, interpolation_cubic } });
    } },
  // A key of the wrong kind fails the load and keeps its default.
  { "an integer beyond what a float holds exactly",
    [](toml::table &d) { table(d, "audio").insert_or_assign("duration", (int64_t(1) << 53) + 1); }, false,
    [](const subsystems &s) { EXPECT_EQ(audio_get_duration(s.au), settings_default_duration); } },
  // Only the input folder, the colouring and a timeline or a duration are
  // needed; any other key left out takes its default.
  { "audio volume missing", [](toml::table &d) { table(d, "audio").erase("volume"); }, true,
    [](const subsystems &s) {
      EXPECT_EQ(audio_get_volume(s.au), 1.0);
      EXPECT_DOUBLE_EQ(audio_get_duration(s.au), 8.0);
    } },
  { "an unknown audio type",
    [](toml::table &d) { table(d, "audio").insert_or_assign("type", "noise"); }, false,
    [](const subsystems &s) {
      EXPECT_EQ(audio_get_duration(s.au), 0.0);
      EXPECT_EQ(input_get_layers(s.in), 8);
    } },
  { "a missing soundtrack",
    [](toml::table &d) {
      table(d, "audio").insert_or_assign("type", "soundtrack");
      table(d, "audio").insert_or_assign("path", "/no/such/music.wav");
    },
    false, [](const subsystems &s) { EXPECT_EQ(audio_get_duration(s.au), 0.0); } },
  // Timeline: waypoints that cannot be used are skipped; a timeline that is
  // not valid afterwards fails and is reset.
  { "a cubic interpolation in lower case",
    [](toml::table &d) { steps(d)[1].as_table()->insert_or_assign("interpolation", "cubic"); }, true,
    [](const subsystems &s) {
      expect_same_waypoints(waypoints(s.tl), { { 0.0, 0.0, interpolation_linear }, { 1.0, 3.0, interpolation_cubic } });
    } },
  // A waypoint with a key of the wrong type fails the load: it and every
  // later one are skipped, and the timeline is reset.
  { "t given as a string",
    [](toml::table &d) {
      steps(d)[1].as_table()->insert_or_assign("t", "0.5");
    },
    false, expect_default_timeline },
  { "waypoints only at 0.0 and 0.7",
    [](toml::table &d) {
      steps(d).erase(steps(d).begin() + 2);
      steps(d)[1].as_table()->insert_or_assign("t", 0.7);
    },
    false, expect_default_timeline },
  { "a waypoint after the end", [](toml::table &d) { steps(d)[1].as_table()->insert_or_assign("t", 1.5); }, true,
    [](const subsystems &s) { EXPECT_EQ(waypoints(s.tl).size(), 2u); } },
  { "a depth of inf",
    [](toml::table &d) { steps(d)[1].as_table()->insert_or_assign("Z", std::numeric_limits<double>::infinity()); },
    true,
    [](const subsystems &s) {
      expect_same_waypoints(waypoints(s.tl), { { 0.0, 0.0, interpolation_linear }, { 1.0, 3.0, interpolation_cubic } });
    } },
  { "a depth of nan at the end",
    [](toml::table &d) { steps(d)[2].as_table()->insert_or_assign("Z", std::numeric_limits<double>::quiet_NaN()); },
    false, expect_default_timeline },
  { "a position of nan",
    [](toml::table &d) { steps(d)[1].as_table()->insert_or_assign("t", std::numeric_limits<double>::quiet_NaN()); },
    true, [](const subsystems &s) { EXPECT_EQ(waypoints(s.tl).size(), 2u); } },
  { "an empty timeline", [](toml::table &d) { steps(d).clear(); }, false, expect_default_timeline },
  { "a timeline that is not an array",
    [](toml::table &d) { table(d, "timeline").insert_or_assign("timeline", 3); }, false, expect_default_timeline },
  // Output: the keys of the mode in use are read, the others ignored.
  { "advanced mode",
    [](toml::table &d) { table(d, "output").insert_or_assign("advanced", true); }, true,
    [](const subsystems &s) {
      EXPECT_TRUE(ffmpeg_get_advanced(s.enc));
      EXPECT_TRUE(ffmpeg_get_twopass(s.enc));
      EXPECT_EQ(ffmpeg_get_pass_1(s.enc), "first");
      EXPECT_EQ(ffmpeg_get_pass_2(s.enc), "second");
      EXPECT_EQ(ffmpeg_get_output(s.enc), fs::path());
      EXPECT_FALSE(ffmpeg_get_overwrite(s.enc));
      EXPECT_EQ(ffmpeg_get_video_crf(s.enc), 20);
      EXPECT_EQ(ffmpeg_get_audio_kbps(s.enc), 384.0);
    } },
  { "no advanced key",
    [](toml::table &d) { table(d, "output").erase("advanced"); }, true,
    [](const subsystems &s) {
      EXPECT_FALSE(ffmpeg_get_advanced(s.enc));
      EXPECT_FALSE(ffmpeg_get_twopass(s.enc));
      EXPECT_EQ(ffmpeg_get_video_crf(s.enc), 30);
      EXPECT_EQ(ffmpeg_get_audio_kbps(s.enc), 128.0);
    } },
  { "an encoder program that is not FFmpeg",
    [](toml::table &d) { table(d, "output").insert_or_assign("ffmpeg", "/bin/true"); }, false,
    [](const subsystems &s) { EXPECT_EQ(app_get_video(s.a).width, 320); } },
  { "a width of zero", [](toml::table &d) { table(d, "output").insert_or_assign("width", 0); }, false,
    [](const subsystems &s) {
      EXPECT_EQ(app_get_video(s.a).width, 640);
      EXPECT_EQ(app_get_video(s.a).height, 180);
    } },
  { "a width beyond 32 bits",
    [](toml::table &d) { table(d, "output").insert_or_assign("width", (int64_t(1) << 32) + 320); }, false,
    [](const subsystems &s) { EXPECT_EQ(app_get_video(s.a).width, 640); } },
  // Root tables: [input] and [colour] are needed; a missing one fails the
  // load, and the others still apply.
  { "no output table", [](toml::table &d) { d.erase("output"); }, true,
    [](const subsystems &s) {
      EXPECT_EQ(app_get_video(s.a).width, 640);
      EXPECT_DOUBLE_EQ(audio_get_duration(s.au), 8.0);
      EXPECT_EQ(input_get_layers(s.in), 8);
      EXPECT_EQ(colour_get_samples(s.clr), 2);
      EXPECT_EQ(waypoints(s.tl).size(), 3u);
      EXPECT_DOUBLE_EQ(timeline_get_duration(s.tl), 8.0);
    } },
  { "input as a string", [](toml::table &d) { d.insert_or_assign("input", "strips"); }, false,
    [](const subsystems &s) {
      EXPECT_EQ(input_get_count(s.in), 0);
      EXPECT_EQ(app_get_video(s.a).width, 320);
    } },
  { "no audio table", [](toml::table &d) { d.erase("audio"); }, true,
    [](const subsystems &s) {
      EXPECT_EQ(audio_get_duration(s.au), settings_default_duration);
      EXPECT_EQ(waypoints(s.tl).size(), 3u);
      EXPECT_DOUBLE_EQ(timeline_get_duration(s.tl), settings_default_duration);
    } },
};

} // namespace

TEST(SessionLoad, EachKeyAcceptsWhatItShould)
{
  scratch s("load-cases");
  write_keyframes(s.dir / "strips", 4);
  write_file(s.dir / "colour.glsl", colour_glsl);
  const toml::table base = toml::parse(base_session(s.dir));
  for (const load_case &c : load_cases)
  {
    SCOPED_TRACE(c.name);
    toml::table doc = base;
    c.change(doc);
    const fs::path file = s.dir / "case.toml";
    std::ostringstream text;
    text << doc << "\n";
    write_file(file, text.str());
    subsystems fresh;
    EXPECT_EQ(fresh.load(file), c.loads);
    c.expect(fresh);
  }
}

// Files written by hand in other layouts: inline tables, comments, keys in
// another order, tables in another order.
TEST(SessionLoad, HandWrittenLayouts)
{
  scratch s("load-layouts");
  write_keyframes(s.dir / "strips", 4);
  write_file(s.dir / "colour.glsl", colour_glsl);
  const std::string strips = (s.dir / "strips").string();
  const std::string glsl = (s.dir / "colour.glsl").string();
  const std::string out = (s.dir / "out.mp4").string();
  const std::string layouts[] = {
    // Everything inline, tables in reverse order.
    "output = { audio_kbps = 64.0, video_crf = 18, overwrite = false, output = \"" + out +
      "\", ffmpeg = \"ffmpeg\", width = 200, height = 100, fps = 12.5 }\n"
      "timeline = { timeline = [ { t = 0.0, Z = 0.0, interpolation = \"Step\" },"
      " { interpolation = \"Linear\", Z = 2.5, t = 1.0 } ] }\n"
      "colour = { colour = \"" + glsl + "\", watch = true, samples = 3, shutter = 0.0 }\n"
      "input = { input = \"" + strips + "\", vram_override = false, channels = [], reverse = false,"
      " flip = true, invert = false, layers = 4 }\n"
      "audio = { playing = false, loop = true, mute = false, volume = 1.0, speed = -1.0, time = 0.0,"
      " duration = 4.0, type = \"silence\" }\n",
    // Dotted keys at the root, comments everywhere, literal and basic
    // strings mixed, unknown keys and an unknown table.
    "# written by hand\n"
    "extra.whatever = 1\n"
    "audio.type = \"silence\" # the sound\n"
    "audio.duration = 4.0\n"
    "audio.time = 0.0\naudio.speed = -1.0\naudio.volume = 1.0\naudio.mute = false\n"
    "audio.loop = true\naudio.playing = false\naudio.unknown = 'x'\n"
    "output.fps = 12.5\noutput.width = 200\noutput.height = 100\noutput.ffmpeg = 'ffmpeg'\n"
    "output.output = '" + out + "'\noutput.overwrite = false\noutput.video_crf = 18\noutput.audio_kbps = 64.0\n"
    "[input]\nlayers = 4.0 # a float that is an integer\ninvert = false\nflip = true\nreverse = false\n"
    "channels = [\n  # none\n]\nvram_override = false\ninput = '" + strips + "'\n"
    "[colour]\nshutter = 0e0\nsamples = 3\nwatch = true\ncolour = '" + glsl + "'\n"
    "[timeline]\n"
    "timeline = [\n  { t = 0.0, Z = 0.0, interpolation = 'Step' }, # start\n"
    "  { t = 1e0, Z = 25e-1, interpolation = 'Linear' },\n]\n",
  };
  for (const std::string &text : layouts)
  {
    SCOPED_TRACE(text);
    const fs::path file = s.dir / "hand.toml";
    write_file(file, text);
    subsystems fresh;
    EXPECT_TRUE(fresh.load(file));
    EXPECT_DOUBLE_EQ(audio_get_duration(fresh.au), 4.0);
    EXPECT_EQ(audio_get_speed(fresh.au), -1.0);
    EXPECT_TRUE(audio_get_loop(fresh.au));
    EXPECT_EQ(input_get_count(fresh.in), 4);
    EXPECT_EQ(input_get_layers(fresh.in), 4);
    EXPECT_TRUE(input_get_flip(fresh.in));
    EXPECT_TRUE(input_get_wanted_channels(fresh.in).empty());
    EXPECT_TRUE(colour_get_compiled(fresh.clr));
    EXPECT_EQ(colour_get_samples(fresh.clr), 3);
    EXPECT_EQ(colour_get_shutter(fresh.clr), 0.0);
    expect_same_waypoints(waypoints(fresh.tl), { { 0.0, 0.0, interpolation_step }, { 1.0, 2.5, interpolation_linear } });
    EXPECT_DOUBLE_EQ(timeline_get_duration(fresh.tl), 4.0);
    EXPECT_EQ(app_get_video(fresh.a).width, 200);
    EXPECT_EQ(app_get_video(fresh.a).fps, 12.5);
    EXPECT_EQ(ffmpeg_get_video_crf(fresh.enc), 18);
  }
}

TEST(SessionLoad, ParseErrorsAreReportedAndApplyNothing)
{
  scratch s("load-parse-error");
  // One line: the file, the line and column where the parser stopped, and
  // its report.
  const struct
  {
    const char *name;
    std::string text;
    const char *where;
  } cases[] = {
    { "unterminated string", "[audio]\ntype = 'silence'\nduration = 'ten\n", ":3:" },
    { "duplicate key", "[audio]\ntype = 'silence'\n\ntype = 'soundtrack'\n", ":4:" },
    { "not TOML at all", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), ":1:" },
    { "text that is not UTF-8", "[input]\ninput = 'strips-\xe9t\xe9'\n", ":2:" },
  };
  const fs::path file = s.dir / "broken.toml";
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    subsystems earlier;
    ASSERT_TRUE(audio_set_silence(earlier.au, 3.0));
    testing::internal::CaptureStderr();
    const bool loaded = earlier.load(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(err.rfind(file.string() + c.where, 0), 0u) << err;
    EXPECT_NE(err.find(": parse error: "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // Nothing was applied, and nothing was put back to its default either.
    EXPECT_DOUBLE_EQ(audio_get_duration(earlier.au), 3.0);
    EXPECT_EQ(waypoints(earlier.tl).size(), 2u);
  }
  // Files that cannot be opened, and things that are not files at all (a
  // pipe without a writer would block the load for ever), are reported the
  // same way.
  fs::create_directory(s.dir / "a-directory.toml");
  ASSERT_EQ(mkfifo((s.dir / "a-pipe.toml").c_str(), 0600), 0);
  const std::pair<const char *, const char *> unreadable[] = {
    { "missing.toml", "cannot open the file: No such file or directory" },
    { "a-directory.toml", "not a regular file" },
    { "a-pipe.toml", "not a regular file" },
  };
  for (const auto &[name, reason] : unreadable)
  {
    SCOPED_TRACE(name);
    subsystems fresh;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh.load(s.dir / name));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, (s.dir / name).string() + ": parse error: " + reason + "\n");
  }
}

// The shipped demo session as it is, in a copy of its folder beside a link
// to the presets, on strips made by the strip generator where the demo
// script makes them: its paths are taken from its own folder.
TEST(SessionLoad, DemoSessionLoads)
{
  scratch s("load-demo");
  const fs::path folder = s.dir / "examples" / "demo";
  fs::create_directories(folder);
  fs::copy_file(fs::path(PELMORA_SOURCE_DIR) / "examples" / "demo" / "demo.toml", folder / "demo.toml");
  fs::create_directory_symlink(fs::path(PELMORA_SOURCE_DIR) / "presets", s.dir / "presets");
  const run_result made = run_program({ fs::path(PELMORA_BINARY_DIR) / "tools" / "pelmora-strips", "--keyframes",
                                        "28", "--width", "64", "--channels", "N,NF,DEX,DEY", "--quiet", "--output", (folder / "demo-strips").string() });
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path file = folder / "demo.toml";

  subsystems demo;
  ASSERT_TRUE(demo.load(file));
  EXPECT_EQ(input_get_input(demo.in), folder / "demo-strips");
  EXPECT_EQ(colour_get_colour(demo.clr), s.dir / "presets" / "lit-bands.glsl");
  EXPECT_EQ(ffmpeg_get_output(demo.enc), folder / "pelmora-demo.mp4");
  EXPECT_EQ(input_get_count(demo.in), 28);
  EXPECT_TRUE(colour_get_compiled(demo.clr)) << colour_get_shader_log(demo.clr);
  EXPECT_DOUBLE_EQ(audio_get_duration(demo.au), 10.0);
  EXPECT_EQ(app_get_video(demo.a).width, 640);
  EXPECT_EQ(app_get_video(demo.a).height, 360);
  EXPECT_EQ(app_get_video(demo.a).fps, 25.0);
  EXPECT_TRUE(ffmpeg_get_overwrite(demo.enc));
  EXPECT_TRUE(ffmpeg_ready(demo.enc, app_get_video(demo.a)));
  // The zoom starts at the outermost keyframe and ends where enough deeper
  // keyframes remain to fill the centre of the picture.
  const std::vector<timestep> steps = waypoints(demo.tl);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front().phase, 0.0);
  EXPECT_LE(steps.back().phase + 10, 28.0);
}

// [SECTION] Paths relative to the session file

namespace
{

// An encoder stand-in that answers the version probe.
fs::path write_encoder(const fs::path &file)
{
  fs::create_directories(file.parent_path());
  write_file(file, "#!/bin/sh\necho 'ffmpeg version stand-in'\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

} // namespace

TEST(SessionPaths, ReadFromTheSessionFolder)
{
  const fs::path session = "/projects/zoom/session.toml";
  const struct
  {
    const char *text;
    fs::path path, program;
  } cases[] = {
    { "strips", "/projects/zoom/strips", "strips" },
    { "media/music.flac", "/projects/zoom/media/music.flac", "/projects/zoom/media/music.flac" },
    { "./colour.glsl", "/projects/zoom/colour.glsl", "/projects/zoom/colour.glsl" },
    { "../shared/strips/", "/projects/shared/strips", "/projects/shared/strips" },
    { "/data/strips", "/data/strips", "/data/strips" },
    { "ffmpeg", "/projects/zoom/ffmpeg", "ffmpeg" },
    { "tools/ffmpeg", "/projects/zoom/tools/ffmpeg", "/projects/zoom/tools/ffmpeg" },
    { "", "", "" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(session_resolve_path(session, c.text), c.path);
    EXPECT_EQ(session_resolve_program(session, c.text), c.program);
  }
}

TEST(SessionPaths, WrittenRelativeInsideTheFolderAndAbsoluteElsewhere)
{
  const fs::path session = "/projects/zoom/session.toml";
  const struct
  {
    fs::path session, path, written, program;
  } cases[] = {
    { session, "/projects/zoom/strips", "strips", "./strips" },
    { session, "/projects/zoom/media/music.flac", "media/music.flac", "media/music.flac" },
    { session, "/projects/zoom/strips/", "strips", "./strips" },
    { session, "/projects/zoom", ".", "./." },
    { session, "/projects/zoom/../shared/colour.glsl", "/projects/shared/colour.glsl", "/projects/shared/colour.glsl" },
    // A name that merely begins like the folder's is elsewhere.
    { session, "/projects/zoom-old/strips", "/projects/zoom-old/strips", "/projects/zoom-old/strips" },
    { session, "/usr/bin/ffmpeg", "/usr/bin/ffmpeg", "/usr/bin/ffmpeg" },
    // A path relative to the working directory is where the program finds it.
    { session, "out.mp4", fs::current_path() / "out.mp4", "out.mp4" },
    { session, "", "", "" },
    // Without a session file every path is absolute.
    { "", "/projects/zoom/strips", "/projects/zoom/strips", "/projects/zoom/strips" },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(session_relative_path(c.session, c.path), c.written);
    EXPECT_EQ(session_relative_program(c.session, c.path), c.program);
    // Read back, each names the same place.
    if (!c.session.empty() && c.path.is_absolute())
    {
      EXPECT_EQ(session_resolve_path(c.session, session_relative_path(c.session, c.path).string()),
                fs::path(c.path).lexically_normal().string().back() == '/' ? c.path.parent_path() : c.path.lexically_normal());
      EXPECT_EQ(session_resolve_program(c.session, session_relative_program(c.session, c.path).string()),
                session_resolve_path(c.session, session_relative_path(c.session, c.path).string()));
    }
  }
}

// Links are followed as editors and compilers follow them: a session file
// that is a link takes its folder from the file it points to, a path that
// reaches the folder through a link is still inside it, and a link inside
// the folder stays a name in it.
TEST(SessionPaths, LinksAreFollowedToTheirFolder)
{
  scratch s("paths-links");
  const fs::path real = s.dir / "real";
  fs::create_directories(real);
  fs::create_directories(s.dir / "desk");
  fs::create_directories(s.dir / "elsewhere");
  write_file(real / "session.toml", "");
  fs::create_symlink("../real/session.toml", s.dir / "desk" / "session.toml");
  fs::create_directory_symlink(real, s.dir / "alias");
  fs::create_directory_symlink(s.dir / "elsewhere", real / "strips-link");
  const fs::path linked = s.dir / "desk" / "session.toml";

  EXPECT_EQ(session_resolve_path(linked, "strips"), real / "strips");
  EXPECT_EQ(session_relative_path(linked, real / "strips"), "strips");
  EXPECT_EQ(session_relative_path(linked, s.dir / "desk" / "strips"), s.dir / "desk" / "strips");
  EXPECT_EQ(session_relative_path(real / "session.toml", s.dir / "alias" / "strips"), "strips");
  EXPECT_EQ(session_relative_path(s.dir / "alias" / "session.toml", real / "strips"), "strips");
  EXPECT_EQ(session_relative_path(real / "session.toml", real / "strips-link"), "strips-link");
}

// Saved, moved as a whole and loaded again: the paths inside the folder
// follow it, the one outside stays where it is.
TEST(SessionRoundTrip, PathsInsideTheFolderMoveWithIt)
{
  scratch s("round-trip-move");
  const fs::path project = s.dir / "project";
  const fs::path shared = s.dir / "shared";
  fs::create_directories(project / "media");
  fs::create_directories(shared);
  write_wav(project / "media" / "music.wav", 1.5);
  write_encoder(project / "tools" / "ffmpeg");
  const fs::path file = project / "session.toml";
  {
    subsystems a;
    configure(a, project);
    write_file(shared / "colour.glsl", colour_glsl);
    ASSERT_TRUE(colour_set_colour(a.clr, shared / "colour.glsl"));
    ASSERT_TRUE(audio_set_soundtrack(a.au, project / "media" / "music.wav"));
    ASSERT_TRUE(configure_change(a.enc, [&](session_settings::output_part &o) { o.ffmpeg = project / "tools" / "ffmpeg"; }));
    ASSERT_TRUE(configure_change(a.enc, [&](session_settings::output_part &o) { o.output = project / "renders" / "zoom.mkv"; }));
    ASSERT_TRUE(a.save(file));
  }
  const toml::table doc = parse(file);
  EXPECT_EQ(doc["audio"]["path"].value_or(std::string()), "media/music.wav");
  EXPECT_EQ(doc["input"]["input"].value_or(std::string()), "strips");
  EXPECT_EQ(doc["colour"]["colour"].value_or(std::string()), (shared / "colour.glsl").string());
  EXPECT_EQ(doc["output"]["ffmpeg"].value_or(std::string()), "tools/ffmpeg");
  EXPECT_EQ(doc["output"]["output"].value_or(std::string()), "renders/zoom.mkv");

  fs::create_directories(s.dir / "mounted");
  const fs::path moved = s.dir / "mounted" / "project";
  fs::rename(project, moved);
  subsystems b;
  ASSERT_TRUE(b.load(moved / "session.toml"));
  EXPECT_EQ(audio_get_soundtrack(b.au), moved / "media" / "music.wav");
  EXPECT_NEAR(audio_get_duration(b.au), 1.5, 1e-9);
  EXPECT_EQ(input_get_input(b.in), moved / "strips");
  EXPECT_EQ(input_get_count(b.in), 6);
  EXPECT_EQ(colour_get_colour(b.clr), shared / "colour.glsl");
  EXPECT_TRUE(colour_get_compiled(b.clr));
  EXPECT_EQ(ffmpeg_get_ffmpeg(b.enc), moved / "tools" / "ffmpeg");
  EXPECT_EQ(ffmpeg_get_version(b.enc), "ffmpeg version stand-in");
  EXPECT_EQ(ffmpeg_get_output(b.enc), moved / "renders" / "zoom.mkv");
  // Saved again in its new place, its paths read as before.
  ASSERT_TRUE(b.save(moved / "again.toml"));
  const toml::table again = parse(moved / "again.toml");
  for (const auto &[table_name, key] : { std::pair{ "audio", "path" }, { "input", "input" }, { "colour", "colour" },
                                         { "output", "ffmpeg" }, { "output", "output" } })
    EXPECT_EQ(again[table_name][key].value_or(std::string()), doc[table_name][key].value_or(std::string())) << key;
}

// A session given through a link, with a path that leaves its folder with
// "..", which is the user's to choose.
TEST(SessionLoad, ThroughALinkWithAPathOutOfTheFolder)
{
  scratch s("load-linked");
  write_keyframes(s.dir / "work" / "strips", 4);
  write_file(s.dir / "work" / "sessions" / "colour.glsl", colour_glsl);
  fs::create_directories(s.dir / "desk");
  std::string text = base_session(s.dir);
  const auto replace = [&](const std::string &from, const std::string &to)
  {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  fs::create_directories(s.dir / "work" / "sessions");
  replace("'" + (s.dir / "strips").string() + "'", "'../strips'");
  replace("'" + (s.dir / "colour.glsl").string() + "'", "'colour.glsl'");
  replace("'" + (s.dir / "out.mp4").string() + "'", "'../renders/out.mp4'");
  write_file(s.dir / "work" / "sessions" / "zoom.toml", text);
  write_file(s.dir / "work" / "sessions" / "colour.glsl", colour_glsl);
  fs::create_symlink(s.dir / "work" / "sessions" / "zoom.toml", s.dir / "desk" / "zoom.toml");

  subsystems fresh;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(fresh.load(s.dir / "desk" / "zoom.toml"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(input_get_input(fresh.in), s.dir / "work" / "strips");
  EXPECT_EQ(input_get_count(fresh.in), 4);
  EXPECT_EQ(colour_get_colour(fresh.clr), s.dir / "work" / "sessions" / "colour.glsl");
  EXPECT_EQ(ffmpeg_get_output(fresh.enc), s.dir / "work" / "renders" / "out.mp4");
}

// A session in a folder that cannot be written loads; saving it there
// fails with the folder named and keeps the file.
TEST(SessionSave, ReadOnlyFolderLoadsAndSavingNamesIt)
{
  scratch s("save-read-only");
  const fs::path folder = s.dir / "read-only";
  fs::create_directories(folder);
  subsystems a;
  configure(a, folder);
  const fs::path file = folder / "session.toml";
  ASSERT_TRUE(a.save(file));
  const std::string before = read_file(file);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  {
    subsystems b;
    EXPECT_TRUE(b.load(file));
    EXPECT_EQ(input_get_count(b.in), 6);
  }

  // In a child without the power to write where permissions forbid it, as
  // a user without administrator rights is.
  const fs::path err_file = s.dir / "stderr.txt";
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    __user_cap_header_struct header{ _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) == 0)
    {
      caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
      syscall(SYS_capset, &header, caps);
    }
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    const bool saved = a.save(file);
    _exit(saved ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string err = read_file(err_file);
  EXPECT_EQ(err.rfind("session save error: ", 0), 0u) << err;
  EXPECT_NE(err.find("'" + folder.string() + "'"), std::string::npos) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(read_file(file), before);
}

// [SECTION] Every load starts from a fresh start

// Each subsystem put back to a new record's settings, as a load begins: a
// save of it reads like a save of a new one, and nothing of the earlier
// colouring program, soundtrack or keyframes is left.
TEST(SessionLoad, ResetsGiveWhatNewRecordsHave)
{
  scratch s("load-resets");
  write_wav(s.dir / "music.wav", 1.0);
  subsystems used, fresh;
  configure(used, s.dir);
  ASSERT_TRUE(audio_set_soundtrack(used.au, s.dir / "music.wav"));
  ASSERT_TRUE(audio_set_time(used.au, 0.5));
  ASSERT_TRUE(colour_set_projection(used.clr, projection_equirectangular360));
  ASSERT_TRUE(colour_set_rotation_axis(used.clr, 0.0, 0.0, 1.0));
  ASSERT_TRUE(configure_change(used.enc, [&](session_settings::output_part &o) { o.advanced = true; }));

  EXPECT_TRUE(audio_reset(used.au));
  EXPECT_TRUE(colour_reset(used.clr));
  EXPECT_TRUE(timeline_reset(used.tl));
  EXPECT_FALSE(audio_is_open(used.au));
  EXPECT_EQ(audio_get_open_error(used.au), "");
  EXPECT_FALSE(colour_get_compiled(used.clr)) << "no earlier program survives";
  EXPECT_EQ(colour_get_shader_log(used.clr), colour_get_shader_log(fresh.clr));
  double axis_used[3], axis_fresh[3];
  colour_get_rotation_axis(used.clr, &axis_used[0], &axis_used[1], &axis_used[2]);
  colour_get_rotation_axis(fresh.clr, &axis_fresh[0], &axis_fresh[1], &axis_fresh[2]);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(axis_used[i], axis_fresh[i]) << i;
  EXPECT_FALSE(audio_reset(nullptr));
  EXPECT_FALSE(colour_reset(nullptr));
}

// What a load leaves depends on its file alone: after a full session and a
// failed one, a third gives what it gives in a freshly started program.
TEST(SessionLoad, AfterAFailedLoadStartsFresh)
{
  scratch s("load-fresh");
  write_keyframes(s.dir / "strips", 4);
  write_file(s.dir / "colour.glsl", colour_glsl);
  write_file(s.dir / "broken.glsl", "vec3 colour(void) { return nothing; }\n");
  write_wav(s.dir / "music.wav", 2.0);

  // Everything unlike a fresh start: a soundtrack, the advanced mode with
  // its arguments, the 360 view.
  const fs::path full = s.dir / "full.toml";
  {
    subsystems a;
    configure(a, s.dir);
    ASSERT_TRUE(audio_set_soundtrack(a.au, s.dir / "music.wav"));
    ASSERT_TRUE(configure_change(a.enc, [&](session_settings::output_part &o) { o.advanced = true; }));
    ASSERT_TRUE(colour_set_projection(a.clr, projection_equirectangular360));
    ASSERT_TRUE(a.save(full));
  }
  // Applies some of its settings, then fails.
  toml::table doc = toml::parse(base_session(s.dir));
  table(doc, "audio").insert_or_assign("duration", 7.0);
  table(doc, "input").insert_or_assign("layers", 2);
  table(doc, "colour").insert_or_assign("samples", "many");
  doc.erase("output");
  std::ostringstream failing;
  failing << doc << "\n";
  write_file(s.dir / "failing.toml", failing.str());
  // A simple-mode session that sets no advanced arguments and no axis.
  doc = toml::parse(base_session(s.dir));
  table(doc, "output").erase("advanced");
  std::ostringstream simple;
  simple << doc << "\n";
  write_file(s.dir / "simple.toml", simple.str());

  subsystems used, fresh;
  ASSERT_TRUE(used.load(full));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(used.load(s.dir / "failing.toml"));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(used.load(s.dir / "simple.toml"));
  ASSERT_TRUE(fresh.load(s.dir / "simple.toml"));
  ASSERT_TRUE(used.save(s.dir / "used.toml"));
  ASSERT_TRUE(fresh.save(s.dir / "fresh.toml"));
  EXPECT_EQ(read_file(s.dir / "used.toml"), read_file(s.dir / "fresh.toml"));
  EXPECT_FALSE(ffmpeg_get_twopass(used.enc));
  EXPECT_EQ(ffmpeg_get_pass_1(used.enc), "");
  EXPECT_EQ(input_get_count(used.in), input_get_count(fresh.in));

  // A colouring that does not compile fails the load, even when an earlier
  // session left a program that did.
  write_file(s.dir / "colour.glsl", "vec3 colour(void) { return nothing; }\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(used.load(s.dir / "simple.toml"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[colour] key colour: '" + (s.dir / "colour.glsl").string() + "' does not compile:\n"),
            std::string::npos)
    << err;
  EXPECT_FALSE(colour_get_compiled(used.clr));
}

// [SECTION] Unattended recording through the real program

namespace
{

struct recording_fixture
{
  scratch s;
  fs::path session;
  explicit recording_fixture(const std::string &name, int keyframes, bool overwrite = true,
                             const std::string &output = "frames.ppm", double duration = 0.4, double fps = 25.0)
    : s(name), session(s.dir / "session.toml")
  {
    write_keyframes(s.dir / "strips", keyframes);
    write_file(s.dir / "colour.glsl", colour_glsl);
    write_session_template(session, { { "audio.duration", toml_number(duration) },
                                      { "audio.mute", "false" },
                                      { "input.input", toml_text(s.dir / "strips") },
                                      { "input.channels", "['DEX', 'DEY', 'N', 'NF', 'T']" },
                                      { "input.layers", "4" },
                                      { "colour.colour", toml_text(s.dir / "colour.glsl") },
                                      { "colour.projection", "'2D'" },
                                      { "colour.angle", "0.0" },
                                      { "timeline.1.Z", toml_number(std::max(0, keyframes - 4)) },
                                      { "output.fps", toml_number(fps) },
                                      { "output.output", toml_text(s.dir / output) },
                                      { "output.overwrite", overwrite ? "true" : "false" },
                                      { "output.audio_kbps", "128.0" } });
  }
  run_result record(double timeout_seconds = 300) const
  {
    return run_program({ PELMORA_BINARY, "--record", session.string() }, { "SDL_AUDIODRIVER=dummy" },
                       s.dir.string(), timeout_seconds);
  }
};

std::vector<fs::path> ppm_files(const fs::path &dir)
{
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".ppm")
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

} // namespace

TEST(SessionRecord, RendersEveryFrameAndExits)
{
  // 0.4 s at 25 frames a second: ten frames, numbered from 0. The timeline
  // runs from depth 0 to 2, and the colouring shows the depth of each frame
  // as its red, so each image tells where in the zoom it was drawn.
  recording_fixture f("record-ppm", 6);
  write_file(f.s.dir / "colour.glsl", depth_as_red_colouring);
  const run_result r = f.record();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<fs::path> files = ppm_files(f.s.dir);
  ASSERT_EQ(files.size(), 10u) << r.err;
  for (int i = 0; i < 10; ++i)
  {
    char name[32];
    std::snprintf(name, sizeof(name), "frames%08d.ppm", i);
    EXPECT_EQ(files[size_t(i)].filename(), name);
    // Frame i is drawn at i / 25 s, a fraction i / 10 of the way: depth 0.2 i.
    EXPECT_EQ(depth_as_red_problem(read_file(files[size_t(i)]), 64, 36, 0.2 * i), "") << name;
  }
}

// A soundtrack sets the length, and FFmpeg muxes it into the video.
TEST(SessionRecord, SoundtrackIntoAVideoThroughFFmpeg)
{
  recording_fixture f("record-mp4", 6, true, "zoom.mp4");
  write_wav(f.s.dir / "music.wav", 0.6);
  toml::table doc = parse(f.session);
  toml::table &audio_table = table(doc, "audio");
  audio_table.erase("duration");
  audio_table.insert_or_assign("type", "soundtrack");
  audio_table.insert_or_assign("path", (f.s.dir / "music.wav").string());
  std::ostringstream text;
  text << doc << "\n";
  write_file(f.session, text.str());

  const run_result r = f.record();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const run_result probe = run_program({ "ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                         "stream=codec_type,nb_read_frames", "-of", "csv=p=0",
                                         (f.s.dir / "zoom.mp4").string() });
  ASSERT_EQ(probe.status, 0) << probe.err;
  // 0.6 s at 25 frames a second.
  EXPECT_NE(probe.out.find("video,15\n"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("audio,"), std::string::npos) << probe.out;
}

// Advanced two-pass mode: the program exits only after the second pass,
// which the encoder can run only with the first pass's statistics.
TEST(SessionRecord, TwoPassesInAdvancedMode)
{
  recording_fixture f("record-two-pass", 6, true, "unused.mp4", 0.6);
  const std::string log = (f.s.dir / "passlog").string();
  const std::string video = (f.s.dir / "two-pass.mp4").string();
  const two_pass_arguments passes = x264_two_pass(log, video, 200);
  toml::table doc = parse(f.session);
  toml::table &output = table(doc, "output");
  output.insert_or_assign("advanced", true);
  output.insert_or_assign("twopass", true);
  output.insert_or_assign("pass1", passes.pass1);
  output.insert_or_assign("pass2", passes.pass2);
  std::ostringstream text;
  text << doc << "\n";
  write_file(f.session, text.str());

  const run_result r = f.record();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(log + "-0.log")) << "the first pass ran";
  const run_result probe = run_program({ "ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                         "stream=codec_type,nb_read_frames", "-of", "csv=p=0", video });
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "video,15\n");
  EXPECT_FALSE(fs::exists(f.s.dir / "unused.mp4"));
}

TEST(SessionRecord, FailuresExitWithStatusOne)
{
  // A session that does not parse.
  {
    recording_fixture f("record-unparsable", 2);
    write_file(f.session, "[audio\ntype = 'silence'\n");
    const run_result r = f.record();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.session.string() + ":1:7: parse error: Error while parsing table header: expected ']', saw '\\n'\n"
                     "load settings error\n");
    EXPECT_NE(r.err.find("load settings error\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ppm_files(f.s.dir).empty());
  }
  // A keyframe directory without keyframes: the keyframe setter refuses
  // it, so the session does not load.
  {
    recording_fixture f("record-no-keyframes", 0);
    const run_result r = f.record();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("load settings error\n"), std::string::npos) << r.err;
    EXPECT_TRUE(ppm_files(f.s.dir).empty());
  }
  // A session that loads but cannot record: the first image of an earlier
  // render is there and overwriting is off.
  {
    recording_fixture f("record-not-ready", 4, false);
    write_file(f.s.dir / "frames00000000.ppm", "earlier");
    const run_result r = f.record();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("load settings error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("record error\n"), std::string::npos) << r.err;
    EXPECT_EQ(ppm_files(f.s.dir).size(), 1u);
    EXPECT_EQ(read_file(f.s.dir / "frames00000000.ppm"), "earlier");
  }
  // An encoder that answers the version probe and then cannot be started:
  // the unattended run ends instead of waiting for ever.
  {
    recording_fixture f("record-encoder-gone", 4, true, "video.mp4");
    const fs::path fake = f.s.dir / "vanishing-ffmpeg";
    write_file(fake, "#!/bin/sh\necho 'ffmpeg version 0-vanishing'\nrm -f \"$0\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    toml::table doc = parse(f.session);
    table(doc, "output").insert_or_assign("ffmpeg", fake.string());
    table(doc, "output").insert_or_assign("advanced", true);
    table(doc, "output").insert_or_assign("pass1", "-y -i - video.mp4");
    std::ostringstream text;
    text << doc << "\n";
    write_file(f.session, text.str());
    const run_result r = f.record(60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("record error\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fake)) << "the probe ran";
  }
}

// The current session file, as the Session window keeps it.
TEST(SessionPath, KeptAsSetAndDrawsNothing)
{
  session *ses = session_new();
  ASSERT_NE(ses, nullptr);
  EXPECT_EQ(session_get_path(ses), fs::path());
  for (const fs::path &file : { fs::path("/somewhere/a.toml"), fs::path("relative/b.toml"), fs::path() })
  {
    EXPECT_TRUE(session_set_path(ses, file)) << file;
    EXPECT_EQ(session_get_path(ses), file);
  }
  session_delete(ses);
  EXPECT_FALSE(session_set_path(nullptr, "x.toml"));
  EXPECT_EQ(session_get_path(nullptr), fs::path());
  session_delete(nullptr);
}

namespace
{

// A session with one value beyond what the program can take, and the line
// that says so.
struct hostile_case
{
  const char *name;
  edit change;
  std::string message;
};

} // namespace

// Values beyond the limits fail the load with a line naming them, and none
// takes effect; files that are no regular files are never opened, so
// nothing blocks.
TEST(SessionLoad, ValuesBeyondTheLimitsFailWithTheirReason)
{
  scratch s("hostile");
  write_keyframes(s.dir / "strips", 4);
  write_file(s.dir / "colour.glsl", colour_glsl);
  ASSERT_EQ(mkfifo((s.dir / "pipe.glsl").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((s.dir / "pipe.wav").c_str(), 0600), 0);
  fs::create_directories(s.dir / "piped-strips");
  ASSERT_EQ(mkfifo((s.dir / "piped-strips" / "000.exr").c_str(), 0600), 0);
  const std::string pipe = (s.dir / "pipe.glsl").string();
  const toml::table base = toml::parse(base_session(s.dir));
  const int max_layers = [] {
    subsystems probe;
    return input_get_max_layers(probe.in);
  }();
  const std::string range = " layers refused: the layer count must be from 1 to " + std::to_string(max_layers) + "\n";
  auto layers = [](int64_t n) { return [n](toml::table &d) { table(d, "input").insert_or_assign("layers", n); }; };
  const hostile_case cases[] = {
    { "no layers", layers(0), "pelmora: error: 0" + range },
    { "negative layers", layers(-1), "pelmora: error: -1" + range },
    { "more layers than the GL", layers(max_layers + 1), "pelmora: error: " + std::to_string(max_layers + 1) + range },
    { "layers of -2^31", layers(INT32_MIN), "pelmora: error: -2147483648" + range },
    { "width of 2^28", [](toml::table &d) { table(d, "output").insert_or_assign("width", int64_t(1) << 28); },
      "pelmora: error: width 268435456 refused: this GL draws at most 16384 pixels a side\n" },
    { "fps of 1e308", [](toml::table &d) { table(d, "output").insert_or_assign("fps", 1e308); },
      "[output] key fps: 1e+308 was refused: the frame rate must be above 0 and at most 1000\n" },
    { "endless silence", [](toml::table &d) { table(d, "audio").insert_or_assign("duration", HUGE_VAL); },
      "[audio] key duration: inf was refused: a silence lasts a finite number of seconds, 0 or more\n" },
    { "a depth of 2^31", [](toml::table &d) { (*steps(d)[1].as_table()).insert_or_assign("Z", 2147483648.0); },
      "[timeline] waypoint 2, key Z: 2147483648.0 is deeper than the 1073741824 keyframes a depth may lie from 0\n" },
    { "a colouring that is a pipe", [&](toml::table &d) { table(d, "colour").insert_or_assign("colour", pipe); },
      "[colour] key colour: '" + pipe + "' is not a regular file\n" },
    { "a colouring that is a device",
      [](toml::table &d) { table(d, "colour").insert_or_assign("colour", "/dev/zero"); },
      "[colour] key colour: '/dev/zero' is not a regular file\n" },
    { "a soundtrack that is a pipe",
      [&](toml::table &d) {
        table(d, "audio").insert_or_assign("type", "soundtrack");
        table(d, "audio").insert_or_assign("path", (s.dir / "pipe.wav").string());
      },
      "[audio] key path: '" + (s.dir / "pipe.wav").string() + "' is not a regular file\n" },
    { "a strip that is a pipe",
      [&](toml::table &d) { table(d, "input").insert_or_assign("input", (s.dir / "piped-strips").string()); },
      "pelmora: error: cannot read " + (s.dir / "piped-strips" / "000.exr").string() + ": it is not a regular file\n" },
  };
  // A pipe that blocked the load would end the test here instead of
  // holding it up.
  alarm(120);
  for (const hostile_case &c : cases)
  {
    SCOPED_TRACE(c.name);
    toml::table doc = base;
    c.change(doc);
    const fs::path file = s.dir / "case.toml";
    std::ostringstream text;
    text << doc << "\n";
    write_file(file, text.str());
    subsystems fresh;
    ffmpeg_set_size_limit(fresh.enc, 16384);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh.load(file));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // What was refused kept its value.
    EXPECT_EQ(app_get_video(fresh.a).fps, 25);
    EXPECT_LE(app_get_video(fresh.a).width, 16384);
    EXPECT_GE(input_get_layers(fresh.in), 1);
    for (const timestep &ts : waypoints(fresh.tl))
      EXPECT_LE(std::fabs(ts.phase), timeline_depth_limit);
    EXPECT_TRUE(std::isfinite(audio_get_duration(fresh.au)));
  }
  alarm(0);
  for (const char *name : { "pipe.glsl", "pipe.wav" })
    EXPECT_TRUE(fs::is_fifo(s.dir / name)) << name;

  // The session file itself: a pipe, or more text than a session has.
  const fs::path huge = s.dir / "huge.toml";
  write_file(huge, base_session(s.dir) + "# " + std::string(text_file_limit, 'x') + "\n");
  const struct
  {
    fs::path file;
    std::string reason;
  } files[] = {
    { s.dir / "pipe.wav", "not a regular file" },
    { huge, "larger than the 16 MiB a session may have" },
  };
  for (const auto &f : files)
  {
    subsystems fresh;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fresh.load(f.file));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), f.file.string() + ": parse error: " + f.reason + "\n");
  }
}

// A session opened to work on holds the encoder program it names, runs
// nothing, and writes it back when saved; the load itself succeeds. Loaded
// for an unattended recording, the program is probed as the session asks.
TEST(SessionLoad, EncoderProgramsAreHeldUntilConfirmed)
{
  scratch s("programs");
  write_keyframes(s.dir / "strips", 4);
  write_file(s.dir / "colour.glsl", colour_glsl);
  // A stand-in encoder that notes every run of it.
  const fs::path runs = s.dir / "runs";
  const fs::path counting = s.dir / "counting-ffmpeg";
  write_file(counting, "#!/bin/sh\necho run >> '" + runs.string() +
                         "'\nif [ \"$1\" = -version ]; then echo 'ffmpeg version 0-counting'; exit 0; fi\n"
                         "cat >/dev/null\n");
  fs::permissions(counting, fs::perms::owner_all);
  toml::table doc = toml::parse(base_session(s.dir));
  table(doc, "output").insert_or_assign("ffmpeg", counting.string());
  std::ostringstream text;
  text << doc << "\n";
  const fs::path file = s.dir / "theirs.toml";
  write_file(file, text.str());

  subsystems held;
  const fs::path in_use = ffmpeg_get_ffmpeg(held.enc);
  EXPECT_TRUE(held.open(file));
  EXPECT_FALSE(fs::exists(runs)) << "nothing ran";
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(held.enc), counting);
  EXPECT_EQ(ffmpeg_get_ffmpeg(held.enc), in_use);
  EXPECT_FALSE(ffmpeg_ready(held.enc, app_get_video(held.a))) << "recording waits for the user's word";
  EXPECT_EQ(app_get_video(held.a).width, 320) << "the rest of the session is loaded";
  // Saved before the user decided: the session's program stays in the file.
  ASSERT_TRUE(held.save(s.dir / "saved.toml"));
  EXPECT_EQ(toml::parse_file((s.dir / "saved.toml").string())["output"]["ffmpeg"].value_or(std::string()),
            "./counting-ffmpeg");
  EXPECT_TRUE(ffmpeg_confirm_ffmpeg(held.enc));
  EXPECT_EQ(read_file(runs), "run\n");
  EXPECT_TRUE(ffmpeg_ready(held.enc, app_get_video(held.a)));

  subsystems unattended;
  EXPECT_TRUE(unattended.load(file));
  // Taken at once; the program answered before in this process, and is not
  // asked again while its file stays as it was.
  EXPECT_EQ(read_file(runs), "run\n");
  EXPECT_EQ(ffmpeg_get_ffmpeg(unattended.enc), counting);
  EXPECT_TRUE(ffmpeg_ready(unattended.enc, app_get_video(unattended.a)));
  EXPECT_EQ(ffmpeg_get_pending_ffmpeg(unattended.enc), fs::path());
}

