// A sheet naming the image files beside it ("disc.bin", 40 sectors of
// audio, "b.bin", 3 sectors, "t.wav", a WAV file of 2 sectors, and "fifo",
// a FIFO no open may wait on) is written to a folder of this process and
// opened as the CD back end opens an image: a CUE sheet through libcdio, a
// cdrdao TOC sheet (an input starting with one of its first words) by our
// own reader. The table is checked and the first sectors of every audio
// track are read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drelaudio/cd.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("drel_fuzz_cd_" + std::to_string(::getpid()));
    fs::create_directories(d);
    auto bin = [&](const char* name, size_t sectors) {
      std::string b(sectors * 2352, '\0');
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + i / 2352);
      std::ofstream(d / name, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    };
    bin("disc.bin", 40);
    bin("b.bin", 3);
    std::string wav = "RIFF";
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(36 + 2 * 2352, 4);
    wav += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(44100, 4);
    put(44100 * 4, 4);
    put(4, 2);
    put(16, 2);
    wav += "data";
    put(2 * 2352, 4);
    wav.append(2 * 2352, '\x11');
    std::ofstream(d / "t.wav", std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));
    ::mkfifo((d / "fifo").c_str(), 0600);
    std::atexit([] { fs::remove_all(Folder()); });
    return d;
  }();
  return dir;
}

}  // namespace

// libcdio 2.1 loses a few bytes of a sheet it gives up on; not ours to free.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcdio.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool toc = false;
  for (const char* first : {"CD_", "TRACK", "CATALOG", "//"}) toc = toc || text.rfind(first, 0) == 0;
  const fs::path sheet = Folder() / (toc ? "disc.toc" : "disc.cue");
  std::ofstream(sheet, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
  auto disc = drelaudio::OpenCdDisc(sheet.string(), nullptr);
  if (!disc) return 0;
  const auto& tracks = drelaudio::CdDiscTracks(*disc);
  if (tracks.size() > 99) std::abort();
  std::vector<int16_t> buf(2 * 1200);
  for (uint32_t t = 0; t < tracks.size(); ++t) {
    const auto& i = tracks[t];
    if (i.audio != (i.sectors > 0) || i.startMs > i.endMs) std::abort();
    auto d = drelaudio::OpenCdTrackDecoder(disc, t, 100, 1300);
    if (!d) continue;
    if (d->ReadFrames(buf.data(), 1200) > 1200) std::abort();
    if (d->SeekFrame(d->totalFrames() + 5)) (void)d->ReadFrames(buf.data(), 10);
  }
  return 0;
}
