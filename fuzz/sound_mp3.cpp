// MP3 bytes through the whole-file decoder, the streamed decoder with its
// seeks (libmpg123), and a CD folder's track.
#include <cstddef>
#include <cstdint>

#include "sound_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)drelaudio::DecodeMp3(data, size);
  DriveStreamDecoder(".mp3", data, size);
  DriveFolderTrack(".mp3", data, size);
  return 0;
}
