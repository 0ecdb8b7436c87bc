// Video decode and Render of a 640x480 clip: a "da2" video element loaded
// through the handler and rendered frame by frame onto a 32-bit target,
// against the ffmpeg command decoding the same clip to raw frames with the
// same scaler settings, side by side in one run. Prints a table.
//
// build/bin/sprite_video_bench [frames] [repeat]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "modules.h"
#include "recording_target.h"
#include "sprite_objects.h"
#include "video_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace videobench;

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("sprite_video_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path made = dir / "clip.mkv", clip = dir / "clip.da2";
  const std::string make = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x480:rate=30 -frames:v " +
                           std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p -g 30 '" + made.string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  fs::rename(made, clip);

  Rig rig;
  FrameClock& clock = rig.clock;
  auto& handler = rig.handler;
  auto& target = rig.target;
  auto& camera = rig.camera;
  if (!handler) return 1;

  double ours = 1e9, peer = 1e9;
  long shown = 0;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Clock::now();
    auto v = drel::Query<drelsprite::IVideoElement>(handler->Load(clip.c_str()));
    if (!v) return 1;
    const double period = 1.0 / v->rate();
    v->Run(nullptr);
    target->queued = 0;
    while (v->isPlaying()) {
      v->Render(camera.get());
      clock.now += period;
    }
    v.reset();
    ours = std::min(ours, Seconds(Clock::now() - t0));
    shown = target->queued;

    const std::string decode = "ffmpeg -v error -nostdin -y -i '" + clip.string() +
                               "' -f rawvideo -pix_fmt bgra -sws_flags bilinear+accurate_rnd -sws_dither none /dev/null";
    t0 = Clock::now();
    if (std::system(decode.c_str()) != 0) return 1;
    peer = std::min(peer, Seconds(Clock::now() - t0));
  }
  std::printf("640x480 H.264 clip, %d frames, decoded and copied to 32-bit pixels, best of %d\n", frames, repeat);
  std::printf("| side | seconds | frames per second |\n| --- | --- | --- |\n");
  std::printf("| drelsprite video element (Load, Run, Render per frame; %ld frames queued) | %.3f | %.0f |\n", shown,
              ours, frames / ours);
  std::printf("| ffmpeg command to raw bgra frames | %.3f | %.0f |\n", peer, frames / peer);
  std::printf("speed: %.2fx the ffmpeg command\n", peer / ours);
  fs::remove_all(dir);
  return 0;
}
