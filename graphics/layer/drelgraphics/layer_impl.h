// CImageLayer and CImageLayerSeq: one image placed at a position under an
// upper-cased name, and the plain sequence of layers. Shared code: every
// module that makes layers compiles its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "drel/object.h"
#include "drel/seq.h"
#include "drelgraphics/graphics.h"

namespace drelgraphics {

class CImageLayerSeq : public drel::CInterfaceSeqImpl<CImageLayerSeq, IImageLayerSeq, IImageLayer> {};

class CImageLayer : public IImageLayer {
 public:
  using Interfaces = drel::Interfaces<IImageLayer, drelres::IResource>;
  const char* locator() override { return ""; }
  int32_t size() override;
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  drel::InterfacePtr<drelres::IResource> Clone(drelres::CloneType type) override;
  void image(IImageBase* img) override { image_ = img; }
  drel::InterfacePtr<IImageBase> image() override { return image_; }
  void pos(const Point* p) override {
    if (p) pos_ = *p;
  }
  const Point* pos() override { return &pos_; }
  void imageFlags(int32_t f) override { flags_ = f; }
  int32_t imageFlags() override { return flags_; }
  void name(const char* n) override;
  const char* name() override { return name_.c_str(); }

 private:
  drel::InterfacePtr<IImageBase> image_;
  Point pos_{0, 0, 0};
  std::string name_;
  int32_t flags_ = 0;
};

}  // namespace drelgraphics
