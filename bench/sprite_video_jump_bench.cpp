// Video jumps: a "da2" video element over a 120 s 640x480 H.264 clip jumps
// (the `time` setter, then the Render that shows the frame) to 110 s and
// back to 5 s; over a 240 s 320x240 H.264 clip with open GOPs (a key frame
// every 250 frames, and B-frames throughout, so that the frame before each
// key frame is shown before it but decoded after it) it jumps to frame
// 1010, then to frame 999, just before the key frame 1000 (decoded after
// it), then to 20 random frames; the same over that clip's stream in
// Matroska, which stores no decode stamps, without and with AAC sound (a
// jump whose key frame comes after the start of the sound packet holding
// its time reads that sound from the key frame before). Against the ffmpeg
// command decoding the one target frame with -ss before -i. Median of the
// runs for each side (a run's random jumps count by their mean). Prints a
// table.
//
// build/bin/sprite_video_jump_bench [runs] [dir]
//
// With a folder `dir`, the clips are made there and kept for the next run
// (so that runs of two builds can alternate); else in a temporary folder.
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

// Makes `clip` with the ffmpeg command from `args` (an input and its
// encoding) in the container of extension `ext` unless it is there.
bool Make(const fs::path& clip, const std::string& args, const char* ext = "mp4") {
  if (fs::exists(clip)) return true;
  const fs::path made = clip.parent_path() / (clip.stem().string() + "." + ext);
  const std::string make = "ffmpeg -v error -nostdin -y " + args + " '" + made.string() + "'";
  if (std::system(make.c_str()) != 0) return false;
  fs::rename(made, clip);
  return true;
}

// The seconds the ffmpeg command takes to decode the frame at `seconds`.
double Ffmpeg(const fs::path& clip, double seconds) {
  char at[32];
  std::snprintf(at, sizeof at, "%.4f", seconds);
  const std::string one = std::string("ffmpeg -v fatal -nostdin -ss ") + at + " -i '" + clip.string() +
                          "' -frames:v 1 -f null -";
  const auto t0 = Clock::now();
  if (std::system(one.c_str()) != 0) return -1.0;
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const bool keep = argc > 2;
  const fs::path dir =
      keep ? fs::path(argv[2]) : fs::temp_directory_path() / ("sprite_video_jump_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path clip = dir / "clip.da2", openGop = dir / "open_gop.da2", openGopMkv = dir / "open_gop_mkv.da2",
                 openGopSound = dir / "open_gop_sound.da2";
  if (!Make(clip, "-f lavfi -i testsrc2=size=640x480:rate=30 -t 120 -c:v libx264 -pix_fmt yuv420p") ||
      !Make(openGop, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 240 -c:v libx264 -pix_fmt yuv420p "
                     "-x264-params open-gop=1:keyint=250:scenecut=0:b-adapt=0") ||
      !Make(openGopMkv, "-i '" + openGop.string() + "' -c copy", "mkv") ||
      !Make(openGopSound, "-i '" + openGop.string() + "' -f lavfi -i sine=frequency=440:sample_rate=48000 -t 240 "
                          "-c:v copy -c:a aac", "mkv"))
    return 1;
  constexpr int kGopClips = 3;
  const fs::path gopClips[kGopClips] = {openGop, openGopMkv, openGopSound};
  const char* gopNames[kGopClips] = {"MP4", "Matroska", "Matroska with AAC sound"};

  Rig rig;
  FrameClock& clock = rig.clock;
  auto& handler = rig.handler;
  auto& camera = rig.camera;
  if (!handler) return 1;

  // The random frames, the same in every run and build.
  constexpr int kRandomJumps = 20;
  std::vector<uint32_t> random;
  uint32_t seed = 61;
  for (int i = 0; i < kRandomJumps; ++i) {
    seed = seed * 1664525u + 1013904223u;
    random.push_back((seed >> 8) % 6000);
  }

  const float to[2] = {110.0f, 5.0f};
  std::vector<double> ours[2 + kGopClips], peer[2 + kGopClips];
  double decoded[2 + kGopClips] = {};
  for (int r = 0; r < runs; ++r) {
    auto v = drel::Query<drelsprite::IVideoElement>(handler->Load(clip.c_str()));
    if (!v) return 1;
    auto* element = static_cast<drelsprite::CVideoElement*>(v.get());
    double period = 1.0 / v->rate();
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
      decoded[j] = double(element->video()->FramesDecoded() - before);
    }
    for (int j = 0; j < 2; ++j) peer[j].push_back(Ffmpeg(clip, to[j]));

    // The open-GOP clips: a jump that lands on the key frame 1000, the jump
    // to the frame before it (which reads that key frame in order), then the
    // random jumps. Times in the middle of their frames, so that every
    // build lands on the same ones.
    for (int g = 0; g < kGopClips; ++g) {
      v = drel::Query<drelsprite::IVideoElement>(handler->Load(gopClips[g].c_str()));
      if (!v) return 1;
      element = static_cast<drelsprite::CVideoElement*>(v.get());
      period = 1.0 / v->rate();
      v->Run(nullptr);
      v->Render(camera.get());
      clock.now += period;
      for (double f : {1010.5, 999.5}) {
        v->time(static_cast<float>(f * period));
        v->Render(camera.get());
        clock.now += period;
      }
      const uint64_t before = element->video()->FramesDecoded();
      double spent = 0.0, ffmpeg = 0.0;
      for (uint32_t f : random) {
        const auto t0 = Clock::now();
        v->time(static_cast<float>((f + 0.5) * period));
        v->Render(camera.get());
        spent += Seconds(Clock::now() - t0);
        clock.now += period;
        ffmpeg += Ffmpeg(gopClips[g], (f + 0.5) * period);
      }
      ours[2 + g].push_back(spent / kRandomJumps);
      peer[2 + g].push_back(ffmpeg / kRandomJumps);
      decoded[2 + g] = double(element->video()->FramesDecoded() - before) / kRandomJumps;
    }
  }
  std::printf("120 s 640x480 H.264 clip at 30 frames a second (x264 defaults); 240 s 320x240 H.264 clip at 25 "
              "frames a second with open GOPs (a key frame every 250 frames); median of %d runs\n", runs);
  std::printf("| jump | video element (time setter + Render) | frames decoded | ffmpeg -ss T -i clip -frames:v 1 | ratio |\n");
  std::printf("| --- | --- | --- | --- | --- |\n");
  for (int j = 0; j < 2; ++j) {
    const double a = Median(ours[j]), b = Median(peer[j]);
    std::printf("| %s %.0f s | %.3f s | %.0f | %.3f s | %.2fx |\n", j == 0 ? "0 s to" : "110 s back to", double(to[j]), a,
                decoded[j], b, a / b);
  }
  for (int g = 0; g < kGopClips; ++g) {
    const double a = Median(ours[2 + g]), b = Median(peer[2 + g]);
    std::printf("| open GOPs, %s: %d random jumps after ones to frames 1010 and 999 (key frame 1000), each | %.4f s | %.1f | "
                "%.3f s | %.2fx |\n", gopNames[g], kRandomJumps, a, decoded[2 + g], b, a / b);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
