// Image layers.
#include "drelgraphics/layer_impl.h"

#include "drel/numeric.h"

namespace drelgraphics {

// Forty plus the image's size, if any, through drel::SaturatingAdd.
int32_t CImageLayer::size() { return drel::SaturatingAdd(40, image_ ? image_->size() : 0); }

// Null stores an empty name; only a to z are raised: "hero_2" gives "HERO_2".
void CImageLayer::name(const char* n) {
  name_ = n ? n : "";
  for (char& c : name_)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
}

// The image is cloned with the same type and kept only if the clone answers IImage.
drel::InterfacePtr<drelres::IResource> CImageLayer::Clone(drelres::CloneType type) {
  drel::InterfacePtr<CImageLayer> copy = drel::DrelObject<CImageLayer>::Create();
  if (!copy) return {};
  copy->pos_ = pos_;
  copy->name_ = name_;
  copy->flags_ = flags_;
  if (image_) {
    drel::InterfacePtr<drelres::IResource> img = image_->Clone(type);
    if (auto asImage = drel::Query<IImage>(img)) copy->image_ = asImage.get();
  }
  return drel::InterfacePtr<drelres::IResource>(copy.get());
}

}  // namespace drelgraphics
