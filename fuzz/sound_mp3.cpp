// MP3 bytes through the whole-file decoder and the streamed decoder with its
// seeks (libmpg123).
#include <cstddef>
#include <cstdint>

#include "sound_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)drelaudio::DecodeMp3(data, size);
  DriveStreamDecoder(".mp3", data, size);
  return 0;
}
