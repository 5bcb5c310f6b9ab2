// pelmora-farm and the Slurm array script, run for real: a pelmora-strips
// zoom, sessions on disk, GNU parallel on this machine, the real pelmora for
// every segment, Debian's ffmpeg for the join and ffprobe to look at what
// came out; and a one-node Slurm cluster started here for the array script.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg.h"
#include "recording_fixture.h"
#include "run.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace
{

const std::string strips_tool = std::string(PELMORA_BINARY_DIR) + "/tools/pelmora-strips";
const std::string farm_program = std::string(PELMORA_BINARY_DIR) + "/pelmora-farm";
const std::string sbatch_script = std::string(PELMORA_SOURCE_DIR) + "/tools/slurm/pelmora-array.sbatch";

size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n += 1;
  return n;
}

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// One zoom and one soundtrack for every test here.
class Farm : public ::testing::Test
{
protected:
  static fs::path dir;
  static std::string setup_error;

  static void SetUpTestSuite()
  {
    dir = scratch_dir_make("pelmora-farm");
    if (dir.empty())
    {
      setup_error = "no temporary directory";
      return;
    }
    setup_error = make_zoom_and_tone(strips_tool, dir);
  }
  static void TearDownTestSuite() { scratch_dir_remove(dir); }

  void SetUp() override { ASSERT_EQ(setup_error, ""); }

  // A session of a zoom coloured with four jittered samples a pixel, and
  // fewer resident layers than keyframes, so that the keyframes slide
  // through the layers in a whole recording while a segment starts with a
  // jump: a frame that depended on what came before it would show it.
  // extra holds more [output] keys (overwrite among them).
  static fs::path session(const std::string &name, const std::string &audio, const fs::path &output, int width,
                          int height, const std::string &extra = "overwrite = false\n",
                          const std::string &ffmpeg = "ffmpeg")
  {
    const fs::path file = dir / (name + ".toml");
    std::ofstream(file) << "[audio]\n" << audio
                        << "time = 0.0\nspeed = 1.0\nvolume = 1.0\nmute = true\nloop = false\nplaying = false\n"
                           "[input]\ninput = '"
                        << (dir / "strips").string()
                        << "'\nvram_override = false\n"
                           "channels = ['B', 'DEX', 'DEY', 'G', 'N', 'NF', 'R', 'T']\n"
                           "reverse = true\nflip = false\ninvert = false\nlayers = 4\n"
                           "[colour]\ncolour = '"
                        << PELMORA_SOURCE_DIR
                        << "/presets/cycling-waves.glsl'\nwatch = false\nsamples = 4\nshutter = 0.5\n"
                           "[[timeline.timeline]]\nt = 0.0\nZ = 0.0\ninterpolation = 'Linear'\n"
                           "[[timeline.timeline]]\nt = 1.0\nZ = 4.0\ninterpolation = 'Cubic'\n"
                           "[output]\nffmpeg = '"
                        << ffmpeg << "'\nwidth = " << width << "\nheight = " << height
                        << "\nfps = 25.0\nadvanced = false\ntwopass = false\npass1 = ''\npass2 = ''\n"
                           "output = '"
                        << output.string() << "'\nvideo_crf = 20\naudio_kbps = 192.0\n"
                        << extra;
    return file;
  }

  static std::string silence(double seconds) { return "type = 'silence'\nduration = " + std::to_string(seconds) + "\n"; }
  static std::string tone() { return "type = 'soundtrack'\npath = '" + (dir / "tone.wav").string() + "'\n"; }

  static std::vector<std::string> environment() { return { "SDL_AUDIODRIVER=dummy", "DISPLAY", "WAYLAND_DISPLAY" }; }

  static run_result farm(std::vector<std::string> args, std::vector<std::string> env = environment())
  {
    args.insert(args.begin(), farm_program);
    return run_program(args, env, dir.string(), 300);
  }

  static std::vector<fs::path> files_of(const fs::path &folder)
  {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};

fs::path Farm::dir;
std::string Farm::setup_error;

TEST_F(Farm, PpmSegmentsThroughParallelAreTheWholeRecordingFrameForFrame)
{
  const fs::path whole = dir / "whole" / "zoom.ppm", farmed = dir / "farmed" / "zoom.ppm";
  fs::create_directories(whole.parent_path());
  fs::create_directories(farmed.parent_path());
  const run_result w = run_program({ PELMORA_BINARY, "-G", "--record", session("ppm-whole", silence(1), whole, 120, 68).string() },
                                   environment(), dir.string(), 300);
  ASSERT_EQ(w.status, 0) << w.err;

  const run_result r = farm({ "-j", "2", "--segments", "4", session("ppm-farmed", silence(1), farmed, 120, 68).string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "runs on "), 4u) << r.err;
  for (const char *range : { "(frames 0-6)", "(frames 7-12)", "(frames 13-18)", "(frames 19-24)" })
    EXPECT_TRUE(contains(r.err, std::string(range) + " rendered on this machine")) << range << "\n" << r.err;
  EXPECT_TRUE(contains(r.err, "joined 25 frames from 4 segments (4 rendered now, 0 from before) into " + farmed.string()))
    << r.err;

  const std::vector<fs::path> a = files_of(whole.parent_path()), b = files_of(farmed.parent_path());
  ASSERT_EQ(a.size(), 25u);
  ASSERT_EQ(b.size(), 25u) << "the frames moved out of the segment folder, which is gone";
  for (size_t k = 0; k < a.size(); ++k)
  {
    EXPECT_EQ(a[k].filename(), b[k].filename());
    EXPECT_TRUE(read_file(a[k]) == read_file(b[k])) << "frame " << k << " differs";
  }
  EXPECT_FALSE(read_file(a[0]) == read_file(a[24])) << "the zoom moved";
}

TEST_F(Farm, MovieSegmentsJoinIntoTheVideoWithItsSoundtrack)
{
  const fs::path movie = dir / "movie" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("movie", tone(), movie, 160, 90, "overwrite = true\n");
  const run_result r = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "width,height,r_frame_rate,nb_read_frames"),
            "width=160\nheight=90\nr_frame_rate=25/1\nnb_read_frames=50\n");
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
  // Frame i at i / fps over every join.
  const run_result times = run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "packet=pts_time", "-of", "csv=p=0", movie.string() });
  std::vector<double> pts;
  std::istringstream in(times.out);
  for (double t; in >> t;)
    pts.push_back(t);
  std::sort(pts.begin(), pts.end());
  ASSERT_EQ(pts.size(), 50u);
  for (size_t k = 0; k < pts.size(); ++k)
    EXPECT_NEAR(pts[k], k / 25.0, 1e-4) << "frame " << k;
  for (const fs::path &segment : files_of(movie.string() + ".segments"))
  {
    if (segment.extension() != ".mp4" || segment.filename().string().rfind("frames-", 0) != 0)
      continue;
    EXPECT_EQ(probe_stream(segment, "a:0", "codec_type"), "") << segment << " holds video only";
    const run_result first = run_program({ "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "packet=flags", "-of", "csv=p=0", "-read_intervals", "%+#1",
                                           segment.string() });
    EXPECT_EQ(first.out.substr(0, 1), "K") << segment << " starts on a key frame";
  }

  // The same command again: every segment is taken as it is, and only the
  // join runs.
  const run_result again = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(count_of(again.err, "is complete from an earlier run"), 4u) << again.err;
  EXPECT_EQ(count_of(again.err, "runs on "), 0u) << again.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
}

TEST_F(Farm, KilledSegmentIsReportedAndTheRerunRendersOnlyIt)
{
  // The encoder of one segment takes five frames, encodes them and then
  // kills the pelmora that feeds it, as a crash or a lost machine would end
  // it; every other call is Debian's ffmpeg.
  const fs::path marker = dir / "killed-once";
  const int frame_bytes = int(ffmpeg_ppm_header(160, 90).size()) + 3 * 160 * 90;
  const fs::path encoder = write_fake_encoder(
    dir / "killing-ffmpeg",
    "case \"$*\" in\n"
    "  *frames-00000026-00000037*)\n"
    "    if [ ! -e '" + marker.string() + "' ]; then\n"
    "      touch '" + marker.string() + "'\n"
    "      head -c " + std::to_string(5 * frame_bytes) + " > '" + (dir / "five-frames").string() + "'\n"
    "      ffmpeg \"$@\" < '" + (dir / "five-frames").string() + "'\n"
    "      kill -9 $PPID\n"
    "      exit 0\n"
    "    fi;;\n"
    "esac\n"
    "exec ffmpeg \"$@\"\n");
  const fs::path movie = dir / "killed" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("killed", tone(), movie, 160, 90, "overwrite = false\n", encoder.string());
  const std::string killed = "frames-00000026-00000037 (frames 26-37)";

  const run_result first = farm({ "-j", "2", "--segments", "4", file.string() });
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_TRUE(contains(first.err, killed + " killed by signal 9")) << first.err;
  // The encoder finished the five frames it had: a short movie, or none at
  // all where the encoder keeps its file under a temporary name until it
  // ends well.
  const bool short_movie = contains(first.err, "segment " + killed + ": it has 5 of 12 frames");
  EXPECT_TRUE(short_movie || contains(first.err, "segment " + killed + ": it is missing")) << first.err;
  EXPECT_TRUE(contains(first.err, "not joined")) << first.err;
  EXPECT_FALSE(fs::exists(movie)) << "no join over a short segment";
  struct
  {
    const char *file;
    const char *frames;
  } done[] = {
    { "frames-00000000-00000012.mp4", "nb_read_frames=13\n" },
    { "frames-00000013-00000025.mp4", "nb_read_frames=13\n" },
    { "frames-00000038-00000049.mp4", "nb_read_frames=12\n" },
  };
  for (const auto &d : done)
    EXPECT_EQ(probe_stream(movie.string() + ".segments/" + d.file, "v:0", "nb_read_frames"), d.frames)
      << d.file << ": kept for the next run";

  const run_result second = farm({ "-j", "2", "--segments", "4", file.string() });
  ASSERT_EQ(second.status, 0) << second.err;
  if (short_movie)
  {
    EXPECT_TRUE(contains(second.err, killed + " is incomplete (it has 5 of 12 frames): rendering it again"))
      << second.err;
  }
  EXPECT_EQ(count_of(second.err, "is complete from an earlier run"), 3u) << second.err;
  EXPECT_EQ(count_of(second.err, "runs on "), 1u) << second.err;
  EXPECT_TRUE(contains(second.err, "frames-00000026-00000037\tpelmora-farm: " + killed + " runs on ")) << second.err;
  EXPECT_TRUE(contains(second.err, "(1 rendered now, 3 from before)")) << second.err;
  EXPECT_EQ(probe_stream(movie, "v:0", "nb_read_frames"), "nb_read_frames=50\n");
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
}

// A folder holding links to some programs only, to stand for a machine that
// lacks the others.
fs::path programs_folder(const fs::path &folder, const std::vector<std::string> &programs)
{
  fs::create_directories(folder);
  for (const std::string &name : programs)
  {
    const run_result which = run_program({ "/bin/sh", "-c", "command -v " + name });
    std::string path = which.out.substr(0, which.out.find('\n'));
    std::error_code ec;
    fs::create_symlink(path, folder / name, ec);
  }
  return folder;
}

TEST_F(Farm, RefusalsSayWhyInOneLineAndRenderNothing)
{
  const fs::path out = dir / "refused";
  fs::create_directories(out);
  const fs::path ok = session("refused-ok", silence(1), out / "zoom.mp4", 64, 36);
  write_file(out / "exists.mp4", "already here");
  const fs::path stale_output = out / "stale.mp4";
  fs::create_directories(stale_output.string() + ".segments");
  write_file(stale_output.string() + ".segments/farm.stamp", "session 0\n");

  const fs::path twopass = session("refused-twopass", silence(1), out / "twopass.mp4", 64, 36);
  {
    std::string text = read_file(twopass);
    text.replace(text.find("advanced = false\ntwopass = false"), 32, "advanced = true\ntwopass = true");
    write_file(twopass, text);
  }
  const std::string no_parallel = programs_folder(dir / "bin-no-parallel", { "ffmpeg", "ffprobe" }).string();
  const std::string no_ffprobe = programs_folder(dir / "bin-no-ffprobe", { "ffmpeg", "parallel" }).string();
  struct
  {
    const char *name;
    fs::path session;
    std::vector<std::string> env;
    std::string message; // the whole of standard error
  } cases[] = {
    { "no parallel", ok, { "PATH=" + no_parallel },
      "pelmora-farm: error: GNU parallel (parallel) not found; install the Debian package parallel\n" },
    { "no ffprobe", ok, { "PATH=" + no_ffprobe },
      "pelmora-farm: error: ffprobe not found; install the Debian package ffmpeg\n" },
    { "two-pass", twopass, {},
      "pelmora-farm: error: " + twopass.string() +
        ": two-pass encoding needs the whole video in both passes, so it cannot be split into segments\n" },
    { "output exists", session("refused-exists", silence(1), out / "exists.mp4", 64, 36), {},
      "pelmora-farm: error: " + (out / "exists.mp4").string() +
        " exists and the session does not overwrite it (overwrite = false)\n" },
    { "stale segments", session("refused-stale", silence(1), stale_output, 64, 36), {},
      "pelmora-farm: error: the segments in " + stale_output.string() +
        ".segments were made from another version of the session (changed: the session's settings, the colouring "
        "file " PELMORA_SOURCE_DIR "/presets/cycling-waves.glsl, the strips in " + (dir / "strips").string() +
        ", the soundtrack, the video's length, size or rate); remove that folder to render afresh\n" },
    { "no such folder", session("refused-nofolder", silence(1), out / "none" / "zoom.mp4", 64, 36), {},
      "pelmora-farm: error: the output folder " + (out / "none").string() + " does not exist\n" },
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> env = environment();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const run_result r = farm({ "-j", "2", c.session.string() }, env);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.message) << c.name;
  }
  EXPECT_EQ(read_file(out / "exists.mp4"), "already here");
  EXPECT_EQ(read_file(stale_output.string() + ".segments/farm.stamp"), "session 0\n") << "nothing deleted";

  // pelmora itself refuses the same session's ranges.
  const run_result range = run_program({ PELMORA_BINARY, "-G", "--record", "--frames", "0-9", twopass.string() },
                                       environment(), dir.string(), 120);
  EXPECT_EQ(range.status, 1) << range.err;
  EXPECT_TRUE(contains(range.err, ": error: frames 0-9: two-pass encoding needs the whole video in both passes"))
    << range.err;
}

TEST_F(Farm, OutputFolderThatTakesNoFilesIsRefusedBeforeAnySegment)
{
  // Permissions stop every user but root; a read-only file system stops
  // root too.
  const fs::path folder = dir / "read-only";
  fs::create_directories(folder);
  bool mounted = false;
  if (geteuid() == 0)
    mounted = run_program({ "mount", "-t", "tmpfs", "-o", "ro", "tmpfs", folder.string() }).status == 0;
  else
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() == 0 && !mounted)
    GTEST_SKIP() << "running as root, and no read-only file system could be mounted";
  const run_result r = farm({ session("read-only", silence(1), folder / "zoom.mp4", 64, 36).string() });
  if (mounted)
    run_program({ "umount", folder.string() });
  else
    fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("pelmora-farm: error: the output folder " + folder.string() + " is not writable: ", 0), 0u)
    << r.err;
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "runs on"), 0u) << r.err;
}

// A one-node Slurm cluster of this machine, configured in a scratch folder:
// munged with a key of its own, slurmctld and slurmd on ports picked for
// this run. Shut down after the test, also when it fails.
class Slurm : public Farm
{
protected:
  fs::path root;
  std::string skip_reason;
  bool munged_started = false, slurm_started = false;

  static int free_port()
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    if (fd >= 0)
      close(fd);
    return port;
  }

  std::string conf() const { return (root / "slurm.conf").string(); }
  std::vector<std::string> slurm_env() const
  {
    std::vector<std::string> env = environment();
    env.push_back("SLURM_CONF=" + conf());
    env.push_back(std::string("PATH=") + PELMORA_BINARY_DIR + ":" + std::getenv("PATH"));
    return env;
  }
  run_result slurm(const std::vector<std::string> &argv, double seconds = 30) const
  {
    return run_program(argv, slurm_env(), dir.string(), seconds);
  }

  std::string start()
  {
    if (geteuid() != 0)
      return "the daemons run as root here, and this test does not";
    for (const char *program : { "munged", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scontrol" })
      if (run_program({ "/bin/sh", "-c", std::string("command -v ") + program }).status != 0)
        return std::string(program) + " is not installed (Debian packages slurm-wlm and munge)";
    root = scratch_dir_make("pelmora-slurm");
    if (root.empty())
      return "no scratch folder";
    // munged wants the socket's folders open to everyone, its key closed.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    for (const char *sub : { "run", "keys", "state", "spool", "log" })
      fs::create_directories(root / sub);
    fs::permissions(root / "keys", fs::perms::owner_all);
    std::string key(1024, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), std::streamsize(key.size()));
    write_file(root / "keys" / "munge.key", key);
    fs::permissions(root / "keys" / "munge.key", fs::perms::owner_read | fs::perms::owner_write);
    const std::string socket = (root / "run" / "munge.socket").string();
    const run_result munged = run_program({ "munged", "--key-file=" + (root / "keys" / "munge.key").string(),
                                            "--socket=" + socket, "--pid-file=" + (root / "run" / "munged.pid").string(),
                                            "--log-file=" + (root / "log" / "munged.log").string(),
                                            "--seed-file=" + (root / "keys" / "munged.seed").string() });
    if (munged.status != 0)
      return "munged did not start: " + munged.err;
    munged_started = true;

    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    const int ctld_port = free_port(), d_port = free_port();
    if (!ctld_port || !d_port || ctld_port == d_port)
      return "no free ports";
    const std::string r = root.string();
    std::ostringstream c;
    c << "ClusterName=pelmoratest\nSlurmctldHost=" << host << "\nAuthType=auth/munge\nAuthInfo=socket=" << socket
      << "\nCredType=cred/munge\nSlurmUser=root\nSlurmdUser=root\nSlurmctldPort=" << ctld_port
      << "\nSlurmdPort=" << d_port << "\nStateSaveLocation=" << r << "/state\nSlurmdSpoolDir=" << r
      << "/spool\nSlurmctldPidFile=" << r << "/run/slurmctld.pid\nSlurmdPidFile=" << r
      << "/run/slurmd.pid\nSlurmctldLogFile=" << r << "/log/slurmctld.log\nSlurmdLogFile=" << r
      << "/log/slurmd.log\nProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         "JobAcctGatherType=jobacct_gather/none\nSchedulerType=sched/backfill\nSelectType=select/cons_tres\n"
         "SelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\nNodeName="
      << host << " CPUs=" << std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))
      << " RealMemory=1000 State=UNKNOWN\nPartitionName=debug Nodes=" << host
      << " Default=YES MaxTime=INFINITE State=UP\n";
    write_file(root / "slurm.conf", c.str());
    write_file(root / "cgroup.conf", "CgroupPlugin=cgroup/v1\nCgroupAutomount=no\n");
    slurm_started = true;
    const run_result ctld = slurm({ "slurmctld", "-c", "-i" });
    if (ctld.status != 0)
      return "slurmctld did not start: " + ctld.err;
    const run_result d = slurm({ "slurmd" });
    if (d.status != 0)
      return "slurmd did not start: " + d.err;
    for (int i = 0; i < 100; ++i)
    {
      const run_result info = slurm({ "sinfo", "--noheader", "--format=%T" });
      if (info.out == "idle\n")
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "the node did not become idle within 20 s: " + read_file(root / "log" / "slurmctld.log");
  }

  void SetUp() override
  {
    Farm::SetUp();
    skip_reason = start();
  }

  void TearDown() override
  {
    if (slurm_started)
    {
      slurm({ "scontrol", "shutdown" });
      // Both daemons are gone once their pid files are.
      for (int i = 0; i < 100 && (fs::exists(root / "run" / "slurmctld.pid") || fs::exists(root / "run" / "slurmd.pid")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (munged_started)
    {
      std::ifstream in(root / "run" / "munged.pid");
      int pid = 0;
      if (in >> pid && pid > 0)
        kill(pid, SIGTERM);
    }
    scratch_dir_remove(root);
  }
};

TEST_F(Slurm, ArrayRendersEverySegmentAndTheDependentJobJoinsThem)
{
  if (!skip_reason.empty())
    GTEST_SKIP() << "no Slurm cluster could be started here: " << skip_reason;
  const fs::path movie = dir / "slurm" / "zoom.mp4";
  fs::create_directories(movie.parent_path());
  const fs::path file = session("slurm", tone(), movie, 160, 90, "overwrite = false\n");
  const run_result submitted = slurm({ "sbatch", "--parsable", "--array=0-3", sbatch_script, file.string() });
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));

  bool ended = false;
  for (int i = 0; i < 900 && !ended; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const run_result queue = slurm({ "squeue", "--noheader", "--format=%i" });
    ended = queue.status == 0 && queue.out.empty() && fs::exists(dir / ("pelmora-" + job + "_0.out"));
  }
  ASSERT_TRUE(ended) << "the jobs did not end within three minutes";
  for (int task = 0; task < 4; ++task)
  {
    const std::string out = read_file(dir / ("pelmora-" + job + "_" + std::to_string(task) + ".out"));
    EXPECT_TRUE(contains(out, " runs on ")) << "task " << task << ":\n" << out;
    EXPECT_TRUE(contains(out, "recorded ")) << "task " << task << ":\n" << out;
  }
  std::string join;
  for (const fs::path &f : files_of(dir))
    if (f.filename().string().rfind("pelmora-", 0) == 0 && contains(f.filename().string(), "-join.out"))
      join += read_file(f);
  EXPECT_TRUE(contains(join, "joined 50 frames from 4 segments into " + movie.string())) << join;
  EXPECT_EQ(probe_stream(movie, "v:0", "width,height,r_frame_rate,nb_read_frames"),
            "width=160\nheight=90\nr_frame_rate=25/1\nnb_read_frames=50\n");
  EXPECT_EQ(probe_stream(movie, "a:0", "codec_type"), "codec_type=audio\n");
}

} // namespace
