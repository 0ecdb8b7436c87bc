// WAV bytes through the cue-token parser, the format probe, the whole-file
// decoder and the streamed decoder with its seeks.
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
  return tokens.size() > size ? 1 : 0;
}
