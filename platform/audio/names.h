// File names as the decoders and the CD stand-ins tell their kinds by.
#pragma once

#include <strings.h>

#include <cstring>
#include <string>

namespace drelaudio {

// True when `name` ends with `ext` (".wav"), in any case.
inline bool HasExtension(const std::string& name, const char* ext) {
  const size_t n = std::strlen(ext);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

}  // namespace drelaudio
