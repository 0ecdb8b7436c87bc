// A CD drive over a disc image (CUE/BIN, and the same as a TOC image) or a
// folder of track files, with a device thread mixing and the service thread
// reading the image or decoding the files, while this thread (the script's)
// switches tracks, seeks inside them, stops and reads the position. Run
// under ThreadSanitizer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cd_image.h"
#include "drelaudio/cd.h"
#include "thread_backend.h"

namespace {

using namespace std::chrono_literals;


TEST(CdThreads, TrackSwitchesWhileTheImageIsRead) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("drel_cd_threads_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cue = drelsound_test::MakeImage(dir);
  // The same tracks as files, the first (as the image's data track) one
  // that plays nothing; one is cut short once the table is read, so it
  // stops decoding while it plays.
  const fs::path folder = dir / "tracks";
  fs::create_directories(folder);
  drelsound_test::WriteFile(folder / "00.wav", "no sound");
  for (uint32_t t = 1; t < 4; ++t)
    drelsound_test::WriteFile(folder / ("0" + std::to_string(t) + ".wav"),
                              drelsound_test::StereoWav(drelsound_test::TrackFrames(t)));
  // Read through libcdio, by our own TOC reader, and from the folder.
  for (const std::string& source : {cue, drelsound_test::MakeTocSheet(dir), folder.string()}) {
    auto backend = std::make_unique<ThreadBackend>();
    ThreadBackend* device = backend.get();
    drelaudio::Mixer mixer(std::move(backend));
    ASSERT_TRUE(mixer.Open());
    auto drive = source == folder ? drelaudio::CreateDirectoryCdDrive(&mixer, source)
                                  : drelaudio::CreateDiscCdDrive(&mixer, source);
    ASSERT_TRUE(drive->Open()) << source;
    ASSERT_EQ(drive->Tracks(), 4u);
    if (source == folder) fs::resize_file(folder / "02.wav", fs::file_size(folder / "02.wav") / 2);
    const auto until = std::chrono::steady_clock::now() + 800ms;
    for (uint32_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
      uint32_t start = 0, end = 0;
      drive->TrackInfo(1 + round % 3, &start, &end);
      switch (round % 5) {
        case 0: drive->Play(start, end); break;
        case 1: drive->Play(start + (end - start) / 2, end); break;  // from inside the track
        case 2: drive->SetVolume(static_cast<int32_t>(round % 128)); break;
        case 3: drive->Stop(); break;
        default: EXPECT_LE(drive->Position(), 1000u);
      }
      EXPECT_NE(drive->Status(), 0);
      std::this_thread::sleep_for(300us);
    }
    drive->Play(0, 1000);
    drive.reset();  // while the service thread may be reading for it
    EXPECT_GT(device->mixes.load(), 0u);
    mixer.Close();
  }
  fs::remove_all(dir);
}

}  // namespace
