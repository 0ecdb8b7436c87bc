// cdrdao TOC images, read by our own code. libcdio's TOC reader opens the
// files a sheet names relative to the working directory, reads every track
// from the first file named (a WAV header included, as samples) and refuses
// SWAP; so here the sheet is parsed, each FILE/AUDIOFILE/DATAFILE name is
// resolved against the sheet's folder, and the audio is read straight from
// the files: raw audio files hold big-endian samples unless the sheet says
// SWAP, WAV files little-endian ones after their header (16-bit, or
// floating-point ones scaled to 16 bits and clipped at full scale). Every
// file is opened once, without blocking, and only when it is a regular file.
//
// The disc is laid out as cdrdao writes it: the tracks one after another,
// each as long as its pieces (files, SILENCE, ZERO, DATAFILE) padded to
// whole sectors; a track's pregap (PREGAP, or START) is its first part and
// is played at the end of the audio track before it, as on a disc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "cd_disc.h"
#include "names.h"
#include "float_sample.h"

namespace drelaudio {

namespace {

constexpr uint64_t kFrames = kCdFramesPerSector;
constexpr uint64_t kMaxFrames = static_cast<uint64_t>(kCdMaxSectors) * kFrames;
constexpr size_t kMaxSheetBytes = 1 << 20;
constexpr size_t kMaxFiles = 256;  // open at once for one disc
constexpr size_t kMaxTracks = 99;
constexpr int kMaxWavChunks = 1000;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool ReadAt(int fd, uint8_t* buf, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// The samples of a WAV file: `at` and `bytes` of its data chunk, after a
// format chunk saying stereo at 44.1 kHz (what a CD holds), 16-bit PCM or
// 32- or 64-bit floating point; `sampleBytes` 2, 4 or 8 (floating point).
bool FindWavSamples(int fd, uint64_t size, uint64_t* at, uint64_t* bytes, uint32_t* sampleBytes, std::string* why) {
  uint8_t h[48];
  if (size < 12 || !ReadAt(fd, h, 12, 0) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) {
    *why = "is not a WAV file";
    return false;
  }
  bool format = false;
  uint64_t pos = 12;
  for (int i = 0; i < kMaxWavChunks && pos + 8 <= size; ++i) {
    if (!ReadAt(fd, h, 8, pos)) break;
    const uint64_t len = Le32(h + 4);
    if (std::memcmp(h, "fmt ", 4) == 0) {
      if (len < 16 || pos + 8 + 16 > size || !ReadAt(fd, h + 8, 16, pos + 8)) break;
      uint16_t tag = Le16(h + 8);
      // An extensible format says its kind in the first two bytes of its
      // sub-format (taken as PCM where it has none).
      if (tag == 0xFFFE)
        tag = len >= 40 && pos + 8 + 40 <= size && ReadAt(fd, h + 24, 24, pos + 24) ? Le16(h + 32) : 1;
      const uint16_t bits = Le16(h + 22);
      *sampleBytes = bits / 8;
      format = ((tag == 1 && bits == 16) || (tag == 3 && (bits == 32 || bits == 64))) && Le16(h + 10) == 2 &&
               Le32(h + 12) == 44100;
      if (!format) {
        *why = "is not stereo at 44.1 kHz, 16-bit PCM or floating point";
        return false;
      }
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!format) break;
      *at = pos + 8;
      *bytes = std::min(len, size - *at);
      return true;
    }
    pos += 8 + len + (len & 1);
  }
  *why = format ? "has no data chunk" : "has no format chunk before its data";
  return false;
}

// The sheet's words: keywords, numbers, "MM:SS:FF" and "#offset" as words,
// quoted strings (with C escapes), braces and commas; "//" comments.
struct Token {
  enum Kind { kEnd, kWord, kString, kOpen, kClose, kComma } kind = kEnd;
  std::string text;
  int line = 0;
};

class Lexer {
 public:
  explicit Lexer(const std::string& text) : s_(text) { Advance(); }
  const Token& Peek() const { return next_; }
  Token Next() {
    Token t = std::move(next_);
    Advance();
    return t;
  }
  const std::string& error() const { return error_; }

 private:
  bool Comment() const { return s_.compare(at_, 2, "//") == 0; }
  void Advance() {
    next_ = Token();
    for (;;) {
      while (at_ < s_.size() && std::strchr(" \t\r\n\f\v", s_[at_]) && s_[at_] != '\0') {
        if (s_[at_] == '\n') ++line_;
        ++at_;
      }
      if (!Comment()) break;
      while (at_ < s_.size() && s_[at_] != '\n') ++at_;
    }
    next_.line = line_;
    if (at_ >= s_.size()) return;
    const char c = s_[at_];
    if (c == '{' || c == '}' || c == ',') {
      next_.kind = c == '{' ? Token::kOpen : c == '}' ? Token::kClose : Token::kComma;
      next_.text = c;
      ++at_;
      return;
    }
    if (c == '"') {
      ++at_;
      while (at_ < s_.size() && s_[at_] != '"' && s_[at_] != '\n') {
        char ch = s_[at_++];
        if (ch == '\\' && at_ < s_.size()) {
          ch = s_[at_++];
          if (ch >= '0' && ch <= '7') {  // up to three octal digits
            int v = ch - '0';
            for (int k = 0; k < 2 && at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '7'; ++k) v = v * 8 + (s_[at_++] - '0');
            ch = static_cast<char>(v);
          }
        }
        next_.text.push_back(ch);
      }
      if (at_ >= s_.size() || s_[at_] != '"') {
        error_ = "line " + std::to_string(line_) + ": a string is not closed";
        next_ = Token();
        at_ = s_.size();
        return;
      }
      ++at_;
      next_.kind = Token::kString;
      return;
    }
    next_.kind = Token::kWord;
    while (at_ < s_.size() && !std::strchr(" \t\r\n\f\v{},\"", s_[at_]) && s_[at_] != '\0' && !Comment())
      next_.text.push_back(s_[at_++]);
    if (next_.text.empty()) next_.text.push_back(s_[at_++]);  // a NUL byte: a word the parser refuses
  }

  const std::string& s_;
  size_t at_ = 0;
  int line_ = 1;
  Token next_;
  std::string error_;
};

// A number of up to 12 digits.
bool Number(const std::string& w, uint64_t* v) {
  if (w.empty() || w.size() > 12) return false;
  *v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// "MM:SS:FF" as sectors.
bool Msf(const std::string& w, uint64_t* sectors) {
  const size_t a = w.find(':'), b = a == std::string::npos ? a : w.find(':', a + 1);
  if (b == std::string::npos || w.find(':', b + 1) != std::string::npos) return false;
  uint64_t m, s, f;
  if (!Number(w.substr(0, a), &m) || !Number(w.substr(a + 1, b - a - 1), &s) || !Number(w.substr(b + 1), &f) ||
      m > 99999 || s > 59 || f > 74)
    return false;
  *sectors = (m * 60 + s) * kCdSectorsPerSecond + f;
  return true;
}

bool IsLength(const Token& t) {
  uint64_t v;
  return t.kind == Token::kWord && (Msf(t.text, &v) || Number(t.text, &v));
}

struct File {
  std::string path;
  int fd = -1;
  uint64_t size = 0;
  uint64_t audioAt = 0, audioBytes = 0;  // a WAV file's samples; a raw file: all of it
  uint32_t sampleBytes = 2;              // 4 or 8: floating point
  bool wav = false;
  uint32_t frameBytes() const { return 2 * sampleBytes; }
};

// A run of a track's audio.
struct Piece {
  uint64_t at = 0;      // first frame, from the track's start
  uint64_t frames = 0;  // as the sheet lays it out
  uint64_t held = 0;    // of those, what the file holds (silence: none)
  int file = -1;        // -1: silence
  uint64_t byte = 0;    // of the first frame in the file
  bool bigEndian = false;
};

struct Track {
  bool audio = false;
  uint32_t blockBytes = kCdSectorBytes;  // a data track's bytes a sector
  uint64_t frames = 0;
  uint64_t pregap = 0;  // frames before index 1
  bool startSet = false;
  std::vector<Piece> pieces;
};

// A piece of the disc's audio to read from a file.
struct DiscPiece {
  uint64_t frame = 0, frames = 0;  // on the disc
  int file = 0;
  uint64_t byte = 0;
  bool bigEndian = false;
};

class TocDisc : public CdDisc {
 public:
  ~TocDisc() override {
    for (File& f : files_)
      if (f.fd >= 0) ::close(f.fd);
  }

  bool Parse(const std::string& sheet, std::string* error, std::vector<std::string>* warnings);

  bool ReadSectors(uint8_t* buf, uint32_t sector, uint32_t count) override {
    const uint64_t first = uint64_t{sector} * kFrames, end = first + uint64_t{count} * kFrames;
    std::memset(buf, 0, static_cast<size_t>(end - first) * 4);
    // The first piece ending after `first`.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), first,
                               [](uint64_t f, const DiscPiece& p) { return f < p.frame + p.frames; });
    std::vector<uint8_t> wide;
    for (; it != pieces_.end() && it->frame < end; ++it) {
      const File& f = files_[static_cast<size_t>(it->file)];
      const uint64_t from = std::max(first, it->frame), to = std::min(end, it->frame + it->frames);
      uint8_t* out = buf + (from - first) * 4;
      const size_t n = static_cast<size_t>(to - from) * f.frameBytes();
      uint8_t* in = out;
      if (f.sampleBytes != 2) {
        wide.resize(n);
        in = wide.data();
      }
      if (!ReadAt(f.fd, in, n, it->byte + (from - it->frame) * f.frameBytes())) return false;
      if (it->bigEndian)
        for (size_t i = 0; i < n; i += f.sampleBytes) std::reverse(in + i, in + i + f.sampleBytes);
      if (f.sampleBytes == 2) continue;
      for (size_t i = 0, k = 0; i < n; i += f.sampleBytes, k += 2) {
        double x = 0;
        if (f.sampleBytes == 4) {
          const uint32_t u = Le32(in + i);
          float v;
          std::memcpy(&v, &u, 4);
          x = v;
        } else {
          const uint64_t u = Le32(in + i) | uint64_t{Le32(in + i + 4)} << 32;
          std::memcpy(&x, &u, 8);
        }
        const uint16_t s = static_cast<uint16_t>(FloatSample(x));
        out[k] = static_cast<uint8_t>(s & 0xff);
        out[k + 1] = static_cast<uint8_t>(s >> 8);
      }
    }
    return true;
  }

 private:
  // The file named `name` in the sheet at `sheet`, opened once.
  int OpenFile(const std::string& sheet, const std::string& name, std::string* error) {
    const size_t slash = sheet.rfind('/');
    const std::string path =
        name[0] == '/' || slash == std::string::npos ? name : sheet.substr(0, slash + 1) + name;
    if (auto known = byPath_.find(path); known != byPath_.end()) return known->second;
    if (files_.size() >= kMaxFiles) {
      *error = "names more than " + std::to_string(kMaxFiles) + " files";
      return -1;
    }
    File f;
    f.path = path;
    std::string why;
    f.fd = OpenCdFile(path, false, &why, &f.size);
    if (f.fd < 0) {
      *error = "\"" + path + "\": " + why;
      return -1;
    }
    f.audioBytes = f.size;
    f.wav = HasExtension(name, ".wav");
    if (f.wav && !FindWavSamples(f.fd, f.size, &f.audioAt, &f.audioBytes, &f.sampleBytes, &why)) {
      ::close(f.fd);
      *error = "\"" + path + "\" " + why;
      return -1;
    }
    files_.push_back(f);
    byPath_[path] = static_cast<int>(files_.size() - 1);
    return static_cast<int>(files_.size() - 1);
  }

  std::vector<File> files_;
  std::map<std::string, int> byPath_;
  std::vector<DiscPiece> pieces_;  // in disc order
};

bool TocDisc::Parse(const std::string& sheet, std::string* error, std::vector<std::string>* warnings) {
  std::string why;
  uint64_t size = 0;
  const int fd = OpenCdFile(sheet, false, &why, &size);
  if (fd < 0) {
    *error = why;
    return false;
  }
  std::string text;
  if (size > kMaxSheetBytes) {
    why = "the sheet is larger than 1 MiB";
  } else {
    text.resize(static_cast<size_t>(size));
    if (!ReadAt(fd, reinterpret_cast<uint8_t*>(text.data()), text.size(), 0)) why = "the sheet cannot be read";
  }
  ::close(fd);
  if (!why.empty()) {
    *error = why;
    return false;
  }

  Lexer lex(text);
  std::vector<Track> tracks;
  std::vector<int> trackLines;
  int line = 0;
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
  };
  auto word = [&](const char* w) { return lex.Peek().kind == Token::kWord && lex.Peek().text == w; };
  // A length or position, as frames: "MM:SS:FF", or a number: of samples
  // (frames) where `sectorBytes` is 0, else of bytes in sectors that size
  // (whole sectors).
  auto length = [&](uint64_t sectorBytes, uint64_t* frames) {
    const Token t = lex.Next();
    uint64_t v = 0;
    if (t.kind == Token::kWord && Msf(t.text, &v)) {
      *frames = v * kFrames;
      return true;
    }
    if (t.kind != Token::kWord || !Number(t.text, &v)) return false;
    *frames = sectorBytes == 0 ? v : (v + sectorBytes - 1) / sectorBytes * kFrames;
    return true;
  };
  // Adds a piece of `frames` to the current track.
  auto add = [&](Piece p) {
    Track& t = tracks.back();
    p.at = t.frames;
    t.frames += p.frames;
    if (t.frames > kMaxFrames) return fail("the track is longer than any disc");
    if (t.audio && p.frames > 0) t.pieces.push_back(p);
    return true;
  };
  // A file's audio from byte `offset` and frame `start` on, `frames` long
  // (UINT64_MAX: to its end).
  auto fileAudio = [&](int file, bool bigEndian, uint64_t offset, uint64_t start, uint64_t frames) {
    const File& f = files_[static_cast<size_t>(file)];
    const uint64_t avail = offset < f.audioBytes ? (f.audioBytes - offset) / f.frameBytes() : 0;
    const uint64_t left = start < avail ? avail - start : 0;
    if (frames == UINT64_MAX && left == 0 && warnings)
      warnings->push_back("line " + std::to_string(line) + ": \"" + f.path + "\" ends before the audio the line takes from it");
    Piece p;
    p.frames = frames == UINT64_MAX ? left : frames;
    p.held = std::min(p.frames, left);
    p.file = file;
    p.byte = f.audioAt + offset + start * f.frameBytes();
    p.bigEndian = bigEndian;
    return add(p);
  };

  for (;;) {
    const Token t = lex.Next();
    line = t.line;
    if (t.kind == Token::kEnd) break;
    if (t.kind != Token::kWord) return fail("unexpected \"" + t.text + "\"");
    const std::string& w = t.text;
    const bool inTrack = !tracks.empty();
    if (w == "CD_DA" || w == "CD_ROM" || w == "CD_ROM_XA" || w == "COPY" || w == "PRE_EMPHASIS" ||
        w == "TWO_CHANNEL_AUDIO" || w == "FOUR_CHANNEL_AUDIO") {
      continue;
    } else if (w == "NO") {
      if (!word("COPY") && !word("PRE_EMPHASIS")) return fail("NO without COPY or PRE_EMPHASIS");
      lex.Next();
    } else if (w == "CATALOG" || w == "ISRC") {
      if (lex.Next().kind != Token::kString) return fail(w + " without its string");
    } else if (w == "CD_TEXT") {
      if (lex.Next().kind != Token::kOpen) return fail("CD_TEXT without \"{\"");
      for (int depth = 1; depth > 0;) {
        const Token b = lex.Next();
        if (b.kind == Token::kEnd) return fail("CD_TEXT is not closed");
        depth += b.kind == Token::kOpen ? 1 : b.kind == Token::kClose ? -1 : 0;
      }
    } else if (w == "TRACK") {
      const Token mode = lex.Next();
      static const std::pair<const char*, uint32_t> kModes[] = {
          {"AUDIO", kCdSectorBytes}, {"MODE0", 2336},       {"MODE1", 2048},          {"MODE1_RAW", 2352},
          {"MODE2", 2336},           {"MODE2_FORM1", 2048}, {"MODE2_FORM2", 2324},    {"MODE2_FORM_MIX", 2336},
          {"MODE2_RAW", 2352}};
      const auto m = std::find_if(std::begin(kModes), std::end(kModes),
                                  [&](const auto& k) { return mode.kind == Token::kWord && mode.text == k.first; });
      if (m == std::end(kModes)) return fail("TRACK with no known mode");
      if (tracks.size() == kMaxTracks) return fail("more than 99 tracks");
      Track track;
      track.audio = m == std::begin(kModes);
      track.blockBytes = m->second;
      tracks.push_back(track);
      trackLines.push_back(line);
      if (word("RW") || word("RW_RAW")) lex.Next();
    } else if (!inTrack) {
      return fail(w == "FILE" || w == "AUDIOFILE" || w == "DATAFILE" || w == "SILENCE" || w == "ZERO" ||
                          w == "START" || w == "PREGAP" || w == "INDEX" || w == "FIFO"
                      ? w + " before the first TRACK"
                      : "\"" + w + "\" is no word of a TOC sheet");
    } else if (w == "SILENCE" || w == "ZERO") {
      if (w == "ZERO") {
        static const char* const kDataModes[] = {"AUDIO", "MODE0", "MODE1", "MODE1_RAW", "MODE2", "MODE2_FORM1",
                                                 "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW"};
        if (std::any_of(std::begin(kDataModes), std::end(kDataModes), [&](const char* k) { return word(k); }))
          lex.Next();
        if (word("RW") || word("RW_RAW")) lex.Next();
      }
      Piece p;
      if (!length(tracks.back().audio ? 0 : tracks.back().blockBytes, &p.frames)) return fail(w + " without a length");
      if (!add(p)) return false;
    } else if (w == "FILE" || w == "AUDIOFILE" || w == "DATAFILE") {
      const Token name = lex.Next();
      if (name.kind != Token::kString || name.text.empty()) return fail(w + " without a file name");
      bool swap = false;
      if (w != "DATAFILE" && word("SWAP")) {
        lex.Next();
        swap = true;
      }
      uint64_t offset = 0;
      if (lex.Peek().kind == Token::kWord && lex.Peek().text[0] == '#') {
        if (!Number(lex.Next().text.substr(1), &offset)) return fail("a byte offset that is no number");
      }
      std::string opened;
      const int file = OpenFile(sheet, name.text, &opened);
      if (file < 0) return fail(opened);
      Track& track = tracks.back();
      uint64_t start = 0, frames = UINT64_MAX;
      if (w == "DATAFILE") {
        // A data file's length counts bytes.
        if (IsLength(lex.Peek()) && !length(track.blockBytes, &frames)) return fail("a bad length");
        if (!track.audio) {
          if (frames == UINT64_MAX) {
            const File& f = files_[static_cast<size_t>(file)];
            const uint64_t bytes = offset < f.size ? f.size - offset : 0;
            frames = (bytes + track.blockBytes - 1) / track.blockBytes * kFrames;
          }
          Piece p;
          p.frames = frames;
          if (!add(p)) return false;
          continue;
        }
      } else {
        if (!track.audio) return fail(w + " in a data track");
        if (!IsLength(lex.Peek()) || !length(0, &start)) return fail(w + " without its start");
        if (IsLength(lex.Peek()) && !length(0, &frames)) return fail("a bad length");
        if (frames == 0) frames = UINT64_MAX;  // a length of 0: to the file's end, as libcdio took it
      }
      if (!fileAudio(file, files_[static_cast<size_t>(file)].wav == swap, offset, start, frames)) return false;
    } else if (w == "START") {
      Track& track = tracks.back();
      if (track.startSet) return fail("a second START");
      track.startSet = true;
      track.pregap = track.frames;
      if (IsLength(lex.Peek()) && !length(0, &track.pregap)) return fail("a bad START");
    } else if (w == "PREGAP") {
      Track& track = tracks.back();
      if (track.startSet || track.frames > 0) return fail("PREGAP after the track's start");
      Piece p;
      if (!length(0, &p.frames)) return fail("PREGAP without a length");
      if (!add(p)) return false;
      track.startSet = true;
      track.pregap = p.frames;
    } else if (w == "INDEX") {
      uint64_t ignored;
      if (!length(0, &ignored)) return fail("INDEX without a position");
    } else if (w == "FIFO") {
      return fail("FIFO is not read from");
    } else {
      return fail("\"" + w + "\" is no word of a TOC sheet");
    }
  }
  if (!lex.error().empty()) {
    *error = lex.error();
    return false;
  }
  if (tracks.empty()) {
    *error = "the sheet has no tracks";
    return false;
  }

  // Lay the tracks out on the disc, whole sectors each.
  std::vector<uint64_t> begin(tracks.size() + 1, 0), index1(tracks.size() + 1, 0);
  for (size_t i = 0; i < tracks.size(); ++i) {
    Track& t = tracks[i];
    const uint64_t sectors = (t.frames + kFrames - 1) / kFrames;
    if (t.pregap / kFrames > sectors) {
      line = trackLines[i];
      return fail("the track starts after its end");
    }
    begin[i + 1] = begin[i] + sectors;
    if (begin[i + 1] > static_cast<uint64_t>(kCdMaxSectors)) {
      *error = "the disc is longer than any disc";
      return false;
    }
    index1[i] = begin[i] + t.pregap / kFrames;
  }
  index1[tracks.size()] = begin[tracks.size()];
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    CdTrackInfo info;
    if (t.audio) {
      // To the next audio track's index 1 (its pregap on the way), else to
      // its own end; short of that where its files end.
      uint64_t end = i + 1 < tracks.size() && tracks[i + 1].audio ? index1[i + 1] : begin[i + 1];
      uint64_t held = 0;  // frames from the track's start to where its last audio ends
      const Piece* shortPiece = nullptr;
      for (const Piece& p : t.pieces) {
        const bool silence = p.file < 0;
        if (silence || p.held > 0) held = p.at + (silence ? p.frames : p.held);
        if (!silence && p.held < p.frames && !shortPiece) shortPiece = &p;
        if (!silence && p.held > 0)
          pieces_.push_back({begin[i] * kFrames + p.at, p.held, p.file, p.byte, p.bigEndian});
      }
      if (shortPiece && warnings) {
        const std::string file = "\"" + files_[static_cast<size_t>(shortPiece->file)].path + "\"";
        const uint64_t heldEnd = begin[i] + (held + kFrames - 1) / kFrames;
        if (heldEnd >= end) {
          warnings->push_back(CdTrackName(i) + ": " + file + " ends before its piece of the track; silence plays in its place");
        } else if (heldEnd > index1[i]) {
          warnings->push_back(CdTrackName(i) + " is cut short by the end of " + file + ": it plays " +
                              CdSeconds((heldEnd - index1[i]) * 1000 / kCdSectorsPerSecond) + " of " +
                              CdSeconds((end - index1[i]) * 1000 / kCdSectorsPerSecond));
        } else {
          warnings->push_back(CdTrackName(i) + " lies past the end of " + file + ": it plays nothing");
        }
      }
      if (shortPiece) end = std::min(end, begin[i] + (held + kFrames - 1) / kFrames);
      if (end > index1[i]) {
        info.audio = true;
        info.firstSector = static_cast<uint32_t>(index1[i]);
        info.sectors = static_cast<uint32_t>(end - index1[i]);
        info.startMs = CdSectorMs(static_cast<int64_t>(index1[i]));
        info.endMs = CdSectorMs(static_cast<int64_t>(end));
      }
    }
    tracks_.push_back(info);
  }
  return true;
}

}  // namespace

std::shared_ptr<CdDisc> OpenTocDisc(const std::string& sheet, std::string* error, std::vector<std::string>* warnings) {
  auto disc = std::make_shared<TocDisc>();
  std::string why;
  if (!disc->Parse(sheet, &why, warnings)) {
    if (error) *error = why;
    return nullptr;
  }
  return disc;
}

}  // namespace drelaudio
