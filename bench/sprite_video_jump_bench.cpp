// Video jumps: a "da2" video element over a 120 s 640x480 H.264 clip jumps
// (the `time` setter, then the Render that shows the frame) to 110 s and
// back to 5 s, against the ffmpeg command decoding the one target frame
// with -ss before -i. Median of the runs for each side. Prints a table.
//
// build/bin/sprite_video_jump_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modules.h"
#include "recording_target.h"
#include "sprite_objects.h"
#include "video_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace videobench;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("sprite_video_jump_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path made = dir / "clip.mp4", clip = dir / "clip.da2";
  const std::string make = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=640x480:rate=30 -t 120 "
                           "-c:v libx264 -pix_fmt yuv420p '" + made.string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  fs::rename(made, clip);

  Rig rig;
  FrameClock& clock = rig.clock;
  auto& handler = rig.handler;
  auto& camera = rig.camera;
  if (!handler) return 1;

  const float to[2] = {110.0f, 5.0f};
  std::vector<double> ours[2], peer[2];
  uint64_t decoded[2] = {0, 0};
  for (int r = 0; r < runs; ++r) {
    auto v = drel::Query<drelsprite::IVideoElement>(handler->Load(clip.c_str()));
    if (!v) return 1;
    auto* element = static_cast<drelsprite::CVideoElement*>(v.get());
    const double period = 1.0 / v->rate();
    v->Run(nullptr);
    v->Render(camera.get());  // the first frame
    clock.now += period;
    for (int j = 0; j < 2; ++j) {
      const uint64_t before = element->video()->FramesDecoded();
      const auto t0 = Clock::now();
      v->time(to[j]);
      v->Render(camera.get());
      ours[j].push_back(Seconds(Clock::now() - t0));
      clock.now += period;
      decoded[j] = element->video()->FramesDecoded() - before;
    }
    for (int j = 0; j < 2; ++j) {
      const std::string one = "ffmpeg -v error -nostdin -ss " + std::to_string(int(to[j])) + " -i '" + clip.string() +
                              "' -frames:v 1 -f null -";
      const auto t0 = Clock::now();
      if (std::system(one.c_str()) != 0) return 1;
      peer[j].push_back(Seconds(Clock::now() - t0));
    }
  }
  std::printf("120 s 640x480 H.264 clip at 30 frames a second (x264 defaults), median of %d runs\n", runs);
  std::printf("| jump | video element (time setter + Render) | frames decoded | ffmpeg -ss T -i clip -frames:v 1 | ratio |\n");
  std::printf("| --- | --- | --- | --- | --- |\n");
  for (int j = 0; j < 2; ++j) {
    const double a = Median(ours[j]), b = Median(peer[j]);
    std::printf("| %s %.0f s | %.3f s | %llu | %.3f s | %.2fx |\n", j == 0 ? "0 s to" : "110 s back to", double(to[j]), a,
                static_cast<unsigned long long>(decoded[j]), b, a / b);
  }
  fs::remove_all(dir);
  return 0;
}
