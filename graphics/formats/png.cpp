// PNG handler over libpng 1.6. libpng's errors and warnings both abort a load
// or save: they return through png_jmpbuf into the function that started the
// libpng work, which owns no object with a destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "drelpixel/pixel.h"
#include "formats/handlers.h"

namespace drelgraphics {

namespace {

void OnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnPngWarning(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ReadCallback(png_structp png, png_bytep data, png_size_t length) {
  auto* stream = static_cast<drelres::IStream*>(png_get_io_ptr(png));
  if (length > UINT32_MAX || !ReadExact(stream, data, uint32_t(length))) png_error(png, "Read error.");
}

void WriteCallback(png_structp png, png_bytep data, png_size_t length) {
  auto* stream = static_cast<drelres::IStream*>(png_get_io_ptr(png));
  if (length > UINT32_MAX || !WriteAll(stream, data, uint32_t(length))) png_error(png, "Read error.");
}

void FlushCallback(png_structp) {}

// The image's pixel bytes, locked (the image keeps them alive); no object
// with a destructor is left in the caller's frame.
uint8_t* LockPixels(IImage* image, uint64_t* size) {
  InterfacePtr<drel::IByteSeq> bytes = image->imgData();
  if (size) *size = bytes ? bytes->Size() : 0;
  return bytes ? bytes->Lock() : nullptr;
}

// What the header says and where the rows go.
struct ReadJob {
  drelres::IStream* stream = nullptr;
  IGraphicsSystem* system = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  IImage* image = nullptr;  // one reference, owned by the caller once set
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
  png_set_read_fn(job->png, job->stream, ReadCallback);
  png_set_sig_bytes(job->png, 8);
  png_read_info(job->png, job->info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(job->png, job->info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
  png_color_8p sbit = nullptr;
  if (!png_get_sBIT(job->png, job->info, &sbit)) sbit = nullptr;
  if (depth != 8 || width > INT32_MAX || height > INT32_MAX) return false;
  const PixelFormat format = ReadFormat(colorType, sbit);
  if (format == PXL_UNKNOWN) return false;
  if (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(job->png);
  const int passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  job->image = job->system->CreateImage(int32_t(width), int32_t(height), format).detach();
  if (!job->image) return false;
  job->pixels = LockPixels(job->image, nullptr);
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
  drelres::IStream* stream = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  IImage* image = nullptr;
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
  uint64_t have = 0;
  job->pixels = LockPixels(image, &have);
  if (!job->pixels || uint64_t(stride) * uint64_t(height) > have) return false;
  png_set_write_fn(job->png, job->stream, WriteCallback, FlushCallback);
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

InterfacePtr<IImage> DecodePng(IGraphicsSystem* system, drelres::IStream* stream) {
  if (!system || !stream) return {};
  uint8_t sig[8];
  if (!ReadExact(stream, sig, 8) || png_sig_cmp(sig, 0, 8) != 0) return {};
  ReadJob job;
  std::vector<uint8_t> buffer;
  job.stream = stream;
  job.system = system;
  job.buffer = &buffer;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (!job.png) return {};
  job.info = png_create_info_struct(job.png);
  job.end = png_create_info_struct(job.png);
  const bool ok = job.info && job.end && RunRead(&job);
  InterfacePtr<IImage> image = InterfacePtr<IImage>::adopt(job.image);
  if (image && job.pixels)
    if (auto bytes = image->imgData()) bytes->Unlock();
  png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, job.end ? &job.end : nullptr);
  if (!ok) return {};
  return image;
}

InterfacePtr<IResource> CPngHandler::Load(const char* locator) {
  if (!locator) return {};
  InterfacePtr<drelres::IStream> stream = streams_->OpenStream(locator, drelres::OPEN_READ);
  if (!stream) return {};
  InterfacePtr<IImage> image = DecodePng(system_.get(), stream.get());
  return InterfacePtr<IResource>(image.get());
}

bool CPngHandler::Save(IResource* resource, const char* locator) {
  auto image = drel::Query<IImage>(resource);
  if (!image || !locator) return false;
  InterfacePtr<drelres::IStream> stream = streams_->OpenStream(locator, drelres::OPEN_WRITE);
  if (!stream) return false;
  WriteJob job;
  std::vector<uint8_t> buffer;
  job.stream = stream.get();
  job.image = image.get();
  job.buffer = &buffer;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (!job.png) return false;
  job.info = png_create_info_struct(job.png);
  const bool ok = job.info && RunWrite(&job);
  if (job.pixels)
    if (auto bytes = image->imgData()) bytes->Unlock();
  png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
  return ok;
}

}  // namespace drelgraphics
