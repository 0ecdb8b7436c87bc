// Geometries, layers, frames and animations.
#include "display/frame.h"
#include "drel/failures.h"
#include "objects.h"

namespace drelgraphics {

namespace {
int32_t Saturate(int64_t n) { return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int32_t(n); }
}  // namespace

// ---- CGeometry ----

bool CGeometry::AllocateGeometry(int32_t flags) {
  if ((flags & GEOMFLAG_TEX1D) && (flags & GEOMFLAG_TEX2D)) return false;
  InterfacePtr<IPointSeq> vertices = vertices_;
  InterfacePtr<IVectorSeq> normals = normals_;
  InterfacePtr<IColorSeq> diffuse = diffuse_;
  InterfacePtr<IColorSeq> specular = specular_;
  InterfacePtr<drel::IFloatSeq> tex = texCoords_;
  if ((flags & GEOMFLAG_XYZ) && !vertices && !(vertices = drel::NewSeq<IPointSeq>())) return false;
  if ((flags & GEOMFLAG_NORMALS) && !normals && !(normals = drel::NewSeq<IVectorSeq>())) return false;
  if ((flags & GEOMFLAG_DIFFUSE) && !diffuse && !(diffuse = drel::DrelObject<CColorSeq>::Create())) return false;
  if ((flags & GEOMFLAG_SPECULAR) && !specular && !(specular = drel::DrelObject<CColorSeq>::Create())) return false;
  if ((flags & (GEOMFLAG_TEX1D | GEOMFLAG_TEX2D)) && !tex && !(tex = drel::NewSeq<drel::IFloatSeq>())) return false;
  flags_ = flags;
  vertices_ = (flags & GEOMFLAG_XYZ) ? vertices : nullptr;
  normals_ = (flags & GEOMFLAG_NORMALS) ? normals : nullptr;
  diffuse_ = (flags & GEOMFLAG_DIFFUSE) ? diffuse : nullptr;
  specular_ = (flags & GEOMFLAG_SPECULAR) ? specular : nullptr;
  texCoords_ = (flags & (GEOMFLAG_TEX1D | GEOMFLAG_TEX2D)) ? tex : nullptr;
  return true;
}

int32_t CGeometry::size() {
  int64_t n = 64;
  if (vertices_) n += 12 * int64_t(vertices_->Size());
  if (diffuse_) n += 16 * int64_t(diffuse_->Size());
  if (specular_) n += 16 * int64_t(specular_->Size());
  return Saturate(n);
}

// ---- CImageFrame ----

CImageFrame::CImageFrame() : layers_(drel::DrelObject<CImageLayerSeq>::Create()) {}

int32_t CImageFrame::size() {
  int64_t n = 20;
  if (layers_) {
    const uint32_t count = layers_->Size();
    for (uint32_t i = 0; i < count; ++i)
      if (auto layer = layers_->GetItem(int32_t(i))) n += layer->size();
  }
  return Saturate(n);
}

void CImageFrame::layers(IImageLayerSeq* s) {
  if (!layers_ || s == layers_.get()) return;
  layers_->ReplaceRange(0, layers_->Size(), s);
}

InterfacePtr<IImageBase> CImageFrame::GetLayer(const char* name) {
  if (!name || !layers_) return {};
  const uint32_t count = layers_->Size();
  for (uint32_t i = 0; i < count; ++i) {
    auto layer = layers_->GetItem(int32_t(i));
    if (layer && std::string(layer->name()) == name) return layer->image();
  }
  return {};
}

InterfacePtr<IResource> CImageFrame::Clone(CloneType type) {
  InterfacePtr<CImageFrame> copy = drel::DrelObject<CImageFrame>::Create();
  if (!copy || !copy->layers_) return {};
  copy->pos_ = pos_;
  const uint32_t count = layers_->Size();
  for (uint32_t i = 0; i < count; ++i) {
    auto layer = layers_->GetItem(int32_t(i));
    InterfacePtr<IImageLayer> c = layer ? drel::Query<IImageLayer>(layer->Clone(type)) : nullptr;
    if (!c || !copy->layers_->Insert(int32_t(i), c.get())) return {};
  }
  return InterfacePtr<IResource>(copy.get());
}

// ---- CImageAnim ----

InterfacePtr<CImageAnim> NewAnnouncedAnim(const char* locator) {
  InterfacePtr<Announced<CImageAnim>> a = drel::DrelObject<Announced<CImageAnim>>::Create();
  if (!a) return {};
  a->SetLocator(locator);
  AnnounceResource(a.get(), drelres::RES_CREATED);
  return InterfacePtr<CImageAnim>(a.get());
}

// The palette and the frames are held while they are asked: a script's
// frame or palette may set others, and a palette's clone is announced to
// listeners, which may too.
int32_t CImageAnim::size() {
  int64_t n = 48;
  if (const InterfacePtr<IPalette> palette = palette_) n += palette->size();
  if (const InterfacePtr<IImageFrameSeq> frames = frames_) {
    const uint32_t count = frames->Size();
    for (uint32_t i = 0; i < count; ++i)
      if (auto f = frames->GetItem(int32_t(i))) n += f->size();
  }
  return Saturate(n);
}

InterfacePtr<IResource> CImageAnim::Clone(CloneType type) {
  InterfacePtr<CImageAnim> copy = drel::DrelObject<CImageAnim>::Create();
  if (!copy) return {};
  if (const InterfacePtr<IPalette> palette = palette_)
    copy->palette_ = drel::Query<IPalette>(palette->Clone(drelres::CLONE_DATA));
  if (frames_) {
    if (type != drelres::CLONE_STATE) return {};
    copy->frames_ = frames_;
  }
  return InterfacePtr<IResource>(copy.get());
}

namespace {
// Compresses one layer's image, lending `lend` for the time of the call to
// a palettised image without a palette of its own (the compression reads
// the entries of a palette only for such images). The palette goes back
// however the compression ends.
void CompressLayer(IImageLayer* layer, IPalette* lend, CompressionType type) {
  const auto image = drel::Query<IImage>(layer->image());
  if (!image) return;
  const InterfacePtr<IPalette> own = image->palette();
  InterfacePtr<ICompressedImage> c;
  if (own) {
    c = image->Compress(type);
    if (c) c->palette(own.get());
  } else {
    display::WithLentPalette(image.get(), lend, [&] { c = image->Compress(type); });
  }
  if (c) layer->image(c.get());
}

// Compresses every layer of every frame. The caller holds the frames and
// the palette: a script's layer or palette reached on the way may replace
// the animation's own. A layer whose script fails does not keep the others
// from being compressed: the first failure is raised once all were tried.
void CompressLayers(IImageFrameSeq* frames, IPalette* lend, CompressionType type) {
  if (!frames) return;
  drel::FailureCollector failures;
  const uint32_t nf = frames->Size();
  for (uint32_t f = 0; f < nf; ++f) {
    auto frame = frames->GetItem(int32_t(f));
    if (!frame) continue;
    InterfacePtr<IImageLayerSeq> layers;
    failures.Run([&] { layers = frame->layers(); }, frame.get());
    if (!layers) continue;
    const uint32_t nl = layers->Size();
    for (uint32_t l = 0; l < nl; ++l) {
      auto layer = layers->GetItem(int32_t(l));
      if (layer) failures.Run([&] { CompressLayer(layer.get(), lend, type); }, layer.get());
    }
  }
  failures.Rethrow();
}
}  // namespace

InterfacePtr<IImageAnim> CImageAnim::Compress(CompressionType type, bool inPlace) {
  if (inPlace) {
    if (!compressed_) {
      // Set during the walk, so that a script's part asking again finds it
      // under way. A walk that failed leaves the animation not compressed:
      // the next call compresses what is left (compressed layers are no
      // longer images, and are passed over).
      compressed_ = true;
      const InterfacePtr<IImageFrameSeq> frames = frames_;
      const InterfacePtr<IPalette> palette = palette_;
      try {
        CompressLayers(frames.get(), palette.get(), type);
      } catch (...) {
        compressed_ = false;
        throw;
      }
    }
    return InterfacePtr<IImageAnim>(this);
  }
  InterfacePtr<CImageAnim> copy = drel::DrelObject<CImageAnim>::Create();
  if (!copy) return {};
  if (const InterfacePtr<IPalette> palette = palette_)
    copy->palette_ = drel::Query<IPalette>(palette->Clone(drelres::CLONE_DATA));
  if (const InterfacePtr<IImageFrameSeq> frames = frames_) {
    InterfacePtr<CImageFrameSeq> seq = drel::DrelObject<CImageFrameSeq>::Create();
    if (!seq) return {};
    const uint32_t n = frames->Size();
    for (uint32_t i = 0; i < n; ++i) {
      auto frame = frames->GetItem(int32_t(i));
      InterfacePtr<IImageFrame> c = frame ? drel::Query<IImageFrame>(frame->Clone(drelres::CLONE_STATE)) : nullptr;
      if (!c || !seq->Insert(int32_t(i), c.get())) return {};
    }
    CompressLayers(seq.get(), copy->palette_.get(), type);
    copy->frames_ = seq.get();
  }
  return InterfacePtr<IImageAnim>(copy.get());
}

}  // namespace drelgraphics
