// WAV bytes through the cue-token parser, the format probe and the decoder.
#include <cstddef>
#include <cstdint>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tokens = drelsound::ParseLipSyncTokens(data, size);
  (void)drelsound::FindRiffChunk(data, size);
  (void)drelaudio::WavFileType(data, size);
  if (size < 4096) (void)drelaudio::DecodeWav(data, size);
  return tokens.size() > size ? 1 : 0;
}
