// WAV bytes through the cue-token parser, the format probe, the whole-file
// decoder, the streamed decoder with its seeks, and a CD folder's track.
#include <cstddef>
#include <cstdint>

#include "internal.h"
#include "sound_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tokens = drelsound::ParseLipSyncTokens(data, size);
  (void)drelsound::FindRiffChunk(data, size);
  (void)drelaudio::WavFileType(data, size);
  (void)drelaudio::DecodeWav(data, size);
  DriveStreamDecoder(".wav", data, size);
  DriveFolderTrack(".wav", data, size);
  return tokens.size() > size ? 1 : 0;
}
