// Little-endian fields and WAV files built in memory for the sound tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drelsound_test {

inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

// A mono 16-bit WAV file with the given samples, then extra chunks; `tag`
// is the format tag (1 PCM).
inline std::string Wav(const std::vector<int16_t>& samples, uint32_t rate = 22050, const std::string& extra = "",
                       uint16_t tag = 1) {
  std::string body = "WAVE";
  body += "fmt ";
  Put32(body, 16);
  Put16(body, tag);
  Put16(body, 1);
  Put32(body, rate);
  Put32(body, rate * 2);
  Put16(body, 2);
  Put16(body, 16);
  body += "data";
  Put32(body, static_cast<uint32_t>(samples.size() * 2));
  for (int16_t v : samples) Put16(body, static_cast<uint16_t>(v));
  body += extra;
  std::string out = "RIFF";
  Put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

}  // namespace drelsound_test
