// PNG handler over libpng 1.6. libpng's errors and warnings both abort a load
// or save: they return through png_jmpbuf into the function that started the
// libpng work, which owns no object with a destructor. Two checks that libpng
// 1.6 added, and that ordinary files (system icons among them) trip, are off:
// the check of ICC profiles against known sRGB profiles and the warning on
// palette indexes past the palette. A bad CRC stays fatal.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <exception>
#include <vector>

#include "drelpixel/pixel.h"
#include "formats/handlers.h"

namespace drelgraphics {

namespace {

void OnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnPngWarning(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The stream behind libpng's read callback, and the memory a save writes
// the file into. A stream implemented by a script may throw; the exception
// is kept here, libpng is ended through png_error, and the handler throws it
// again once libpng's frames are left.
struct PngIo {
  drelres::IStream* stream = nullptr;
  drelres::IStreamManager* streams = nullptr;  // whose readers take turns at the stream
  std::vector<uint8_t>* out = nullptr;
  std::exception_ptr error;
};

// Runs one stream call for libpng; a failed call, or an exception kept in
// the PngIo, ends libpng's work through png_error.
template <class F>
void StreamCall(png_structp png, F call) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    // In the stream's turn: stream sounds may read a cached stream meanwhile.
    drelres::StreamTurnHold turn(io->streams, io->stream);
    ok = turn && call(io->stream);
  } catch (...) {
    io->error = std::current_exception();
  }
  if (!ok) png_error(png, "Read error.");
}

void ReadCallback(png_structp png, png_bytep data, png_size_t length) {
  StreamCall(png, [=](drelres::IStream* s) { return length <= UINT32_MAX && ReadExact(s, data, uint32_t(length)); });
}

void WriteCallback(png_structp png, png_bytep data, png_size_t length) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool ok = false;
  try {
    io->out->insert(io->out->end(), data, data + length);
    ok = true;
  } catch (...) {
  }
  if (!ok) png_error(png, "Write error.");
}

void FlushCallback(png_structp) {}

// Locks the image's pixel bytes, which `held` keeps (it belongs to the job,
// so no object with a destructor is left in the caller's frame).
uint8_t* LockPixels(IImage* image, InterfacePtr<drel::IByteSeq>& held) {
  held = image->imgData();
  return held ? held->Lock() : nullptr;
}

// What the header says and where the rows go.
struct ReadJob {
  PngIo io;
  IGraphicsSystem* system = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  IImage* image = nullptr;  // one reference, owned by the caller once set
  InterfacePtr<drel::IByteSeq> bytes;
  uint8_t* pixels = nullptr;
  std::vector<uint8_t>* buffer = nullptr;  // converted formats: all rows
};

PixelFormat ReadFormat(int colorType, const png_color_8* sbit) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: return PXL_LUM8;
    case PNG_COLOR_TYPE_RGB:
      if (sbit && sbit->red == 5 && sbit->green == 5 && sbit->blue == 5) return PXL_X1R5G5B5;
      if (sbit && sbit->red == 5 && sbit->green == 6 && sbit->blue == 5) return PXL_R5G6B5;
      return PXL_R8G8B8;
    case PNG_COLOR_TYPE_PALETTE: return PXL_PAL8;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return PXL_A8LUM8;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      if (sbit && sbit->red == 5 && sbit->green == 5 && sbit->blue == 5 && sbit->alpha == 1) return PXL_A1R5G5B5;
      return PXL_A8R8G8B8;
    default: return PXL_UNKNOWN;
  }
}

// The libpng part of a load; false after any libpng error or warning.
bool RunRead(ReadJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_option(job->png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  png_set_check_for_invalid_index(job->png, 0);
  png_set_read_fn(job->png, &job->io, ReadCallback);
  png_set_sig_bytes(job->png, 8);
  png_read_info(job->png, job->info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(job->png, job->info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
  png_color_8p sbit = nullptr;
  if (!png_get_sBIT(job->png, job->info, &sbit)) sbit = nullptr;
  if (depth != 8 || width > INT32_MAX || height > INT32_MAX) return false;
  const PixelFormat format = ReadFormat(colorType, sbit);
  if (format == PXL_UNKNOWN || !LoadableSize(width, height, format)) return false;
  // The rest of the file must be able to hold the rows (each with its
  // filter byte) before the image is made.
  uint64_t size = 0, pos = 0;
  {
    drelres::StreamTurnHold turn(job->io.streams, job->io.stream);
    if (!turn) return false;
    size = job->io.stream->size();
    pos = job->io.stream->pos();
  }
  const uint64_t rows = uint64_t(height) * (uint64_t(width) * png_get_channels(job->png, job->info) + 1);
  if (pos > size || rows > (size - pos) * kMaxInflateRatio) return false;
  if (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(job->png);
  const int passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  job->image = job->system->CreateImage(int32_t(width), int32_t(height), format).detach();
  if (!job->image) return false;
  job->pixels = LockPixels(job->image, job->bytes);
  const int32_t stride = job->image->stride();
  const PixelFormat rowFormat = colorType == PNG_COLOR_TYPE_RGB ? PXL_R8G8B8 : PXL_A8R8G8B8;
  const bool convert = format != PXL_R8G8B8 && format != PXL_A8R8G8B8 && rowFormat != format &&
                       (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA);
  const int32_t rowStride = ImageStride(int32_t(width), rowFormat);
  // The row bytes libpng writes must fit the row it is handed.
  const uint64_t need = uint64_t(png_get_rowbytes(job->png, job->info));
  if (need > uint64_t(convert ? rowStride : stride)) return false;
  if (convert) {
    const uint64_t total = uint64_t(rowStride) * height;
    if (total > INT32_MAX) return false;
    job->buffer->assign(size_t(total), 0);
  }
  if (height > 0 && !job->pixels) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      uint8_t* row = convert ? job->buffer->data() + size_t(y) * size_t(rowStride) : job->pixels + size_t(y) * size_t(stride);
      png_read_row(job->png, row, nullptr);
    }
  if (convert) {
    drelpixel::PixelSurface dst(format, job->pixels, int32_t(width), int32_t(height), stride, nullptr);
    drelpixel::PixelSurface src(rowFormat, job->buffer->data(), int32_t(width), int32_t(height), rowStride, nullptr);
    drelpixel::Blit(dst, src, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
  }
  png_read_end(job->png, job->end);
  return true;
}

struct WriteJob {
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  IImage* image = nullptr;
  InterfacePtr<drel::IByteSeq> bytes;
  uint8_t* pixels = nullptr;
  std::vector<uint8_t>* buffer = nullptr;
};

bool RunWrite(WriteJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  IImage* image = job->image;
  const PixelFormat format = image->pixelFmt();
  int colorType = 0;
  PixelFormat rowFormat = format;
  png_color_8 sbit{};
  bool hasSbit = false;
  switch (format) {
    case PXL_LUM8: colorType = PNG_COLOR_TYPE_GRAY; break;
    case PXL_PAL8: colorType = PNG_COLOR_TYPE_PALETTE; break;
    case PXL_A8LUM8: colorType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PXL_R5G6B5:
      colorType = PNG_COLOR_TYPE_RGB, rowFormat = PXL_R8G8B8, hasSbit = true;
      sbit.red = 5, sbit.green = 6, sbit.blue = 5;
      break;
    case PXL_X1R5G5B5:
      colorType = PNG_COLOR_TYPE_RGB, rowFormat = PXL_R8G8B8, hasSbit = true;
      sbit.red = 5, sbit.green = 5, sbit.blue = 5;
      break;
    case PXL_A1R5G5B5:
      colorType = PNG_COLOR_TYPE_RGB_ALPHA, rowFormat = PXL_A8R8G8B8, hasSbit = true;
      sbit.red = 5, sbit.green = 5, sbit.blue = 5, sbit.alpha = 1;
      break;
    case PXL_R8G8B8: colorType = PNG_COLOR_TYPE_RGB; break;
    case PXL_X8R8G8B8: colorType = PNG_COLOR_TYPE_RGB, rowFormat = PXL_R8G8B8; break;
    case PXL_A8R8G8B8: colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: return false;
  }
  const int32_t width = image->width(), height = image->height(), stride = image->stride();
  if (width <= 0 || height <= 0) return false;
  job->pixels = LockPixels(image, job->bytes);
  if (!job->pixels || !drelpixel::RowsFit(format, width, height, stride, job->bytes->Size())) return false;
  png_set_write_fn(job->png, &job->io, WriteCallback, FlushCallback);
  png_set_IHDR(job->png, job->info, png_uint_32(width), png_uint_32(height), 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (hasSbit) png_set_sBIT(job->png, job->info, &sbit);
  png_write_info(job->png, job->info);
  if (rowFormat == PXL_R8G8B8 || rowFormat == PXL_A8R8G8B8) png_set_bgr(job->png);
  if (rowFormat == format) {
    for (int32_t y = 0; y < height; ++y) png_write_row(job->png, job->pixels + size_t(y) * size_t(stride));
  } else {
    const int32_t rowStride = ImageStride(width, rowFormat);
    job->buffer->assign(size_t(rowStride), 0);
    drelpixel::PixelSurface dst(rowFormat, job->buffer->data(), width, 1, rowStride, nullptr);
    for (int32_t y = 0; y < height; ++y) {
      drelpixel::PixelSurface src(format, job->pixels + size_t(y) * size_t(stride), width, 1, stride, nullptr);
      drelpixel::Blit(dst, src, drelpixel::BLIT_COPY, 1.0f, nullptr, nullptr, false, false);
      png_write_row(job->png, job->buffer->data());
    }
  }
  png_write_end(job->png, nullptr);
  return true;
}

}  // namespace

InterfacePtr<IImage> DecodePng(IGraphicsSystem* system, drelres::IStream* stream, drelres::IStreamManager* streams) {
  if (!system || !stream) return {};
  uint8_t sig[8];
  {
    drelres::StreamTurnHold turn(streams, stream);
    if (!turn || !ReadExact(stream, sig, 8) || png_sig_cmp(sig, 0, 8) != 0) return {};
  }
  ReadJob job;
  std::vector<uint8_t> buffer;
  job.io.stream = stream;
  job.io.streams = streams;
  job.system = system;
  job.buffer = &buffer;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (!job.png) return {};
  job.info = png_create_info_struct(job.png);
  job.end = png_create_info_struct(job.png);
  bool ok = false;
  try {
    ok = job.info && job.end && RunRead(&job);
  } catch (...) {
    job.io.error = std::current_exception();
  }
  InterfacePtr<IImage> image = InterfacePtr<IImage>::adopt(job.image);
  if (job.pixels) job.bytes->Unlock();
  png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, job.end ? &job.end : nullptr);
  if (job.io.error) std::rethrow_exception(job.io.error);
  if (!ok) return {};
  return image;
}

InterfacePtr<IResource> CPngHandler::Load(const char* locator) {
  if (!locator) return {};
  InterfacePtr<drelres::IStream> stream = streams_->OpenStream(locator, drelres::OPEN_READ);
  if (!stream) return {};
  InterfacePtr<IImage> image = DecodePng(system_.get(), stream.get(), streams_.get());
  return InterfacePtr<IResource>(image.get());
}

bool CPngHandler::Save(IResource* resource, const char* locator) {
  auto image = drel::Query<IImage>(resource);
  if (!image || !locator) return false;
  // The file is made whole in memory before the locator is opened: an image
  // the writer refuses, or a libpng error, leaves the file on disk as it was.
  std::vector<uint8_t> file;
  WriteJob job;
  std::vector<uint8_t> buffer;
  job.io.out = &file;
  job.image = image.get();
  job.buffer = &buffer;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (!job.png) return false;
  job.info = png_create_info_struct(job.png);
  bool ok = false;
  try {
    ok = job.info && RunWrite(&job);
  } catch (...) {
    job.io.error = std::current_exception();
  }
  if (job.pixels) job.bytes->Unlock();
  png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
  if (job.io.error) std::rethrow_exception(job.io.error);
  return ok && SaveFile(streams_.get(), locator, file);
}

}  // namespace drelgraphics
