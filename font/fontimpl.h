// Classes of the font module: the font cut out of an image, the image string
// and the font manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drel/module.h"
#include "drel/object.h"
#include "drelfont/font.h"
#include "drelgraphics/graphics.h"
#include "drelscene/element_impl.h"

namespace drelfont {

using drel::InterfacePtr;
using drelgraphics::IImage;
using drelgraphics::IImageLayerSeq;

// The lines of a wrapped text: views into the text, with the width and
// height GetStringRect gives for each.
struct Line {
  std::string_view text;
  int32_t width;
  int32_t height;
};

// The most glyph-image pixels one text drawn into layers may make (64 MiB
// of A8R8G8B8): a longer text gives no layers at all.
constexpr uint64_t kMaxLayeredPixels = uint64_t(1) << 24;

// True when rows of `width` A8R8G8B8 pixels, `stride` bytes apart, lie
// inside `bytes` bytes (always for an image without pixels).
bool RowsFit(int32_t width, int32_t height, int64_t stride, uint64_t bytes);

class CFont : public IFont {
 public:
  using Interfaces = drel::Interfaces<IFont>;
  CFont();
  ~CFont() override;

  // Scans the image; on success the font keeps it, its name and the ascii
  // data. False for a null image or ascii data and for an image that does
  // not scan.
  bool InitFromImage(IImage* image, const char* name, const AsciiData* asciiData);

  const char* id() override { return id_.c_str(); }
  int32_t baselineY() override { return baselineY_; }
  const AsciiData* asciiData() override { return &asciiData_; }
  const Rect* GetCharRect(uint8_t c) override { return Glyph(c); }
  const Rect* GetStringRect(const char* text) override;
  InterfacePtr<drel::IObject> CreateImageString(const char* text, int32_t constrainedWidth,
                                                int32_t constrainedHeight, HorizontalJustification hJustify,
                                                VerticalJustification vJustify, int32_t flags) override;

  // Greedy wrap at single spaces. The lines hold at least one entry; false
  // when a word is wider than `width` or the lines are higher than `height`
  // (the lines are made all the same).
  bool WrapText(std::string_view text, int32_t width, int32_t height, std::vector<Line>& lines);
  InterfacePtr<IImage> RenderToImage(std::string_view text, int32_t constrainedWidth, int32_t constrainedHeight,
                                     HorizontalJustification hJustify, VerticalJustification vJustify,
                                     int32_t flags);
  InterfacePtr<IImageLayerSeq> RenderToLayers(std::string_view text, int32_t constrainedWidth,
                                              int32_t constrainedHeight, HorizontalJustification hJustify,
                                              VerticalJustification vJustify, int32_t flags);

 private:
  bool ScanGlyphs(IImage* image, const AsciiData* ad);
  // GetCharRect without the virtual call.
  const Rect* Glyph(uint8_t c) const {
    if (c == 0x20) c = asciiData_.spaceChar;
    if (!image_) return nullptr;
    const uint32_t i = uint32_t(c) - asciiData_.minChar;
    return i < glyphs_.size() ? &glyphs_[i] : nullptr;
  }
  // Width (saturated) and height of a text on one line.
  void Measure(std::string_view text, int32_t& width, int32_t& height) const;

  std::vector<Rect> glyphs_;
  std::string id_;
  InterfacePtr<IImage> image_;
  Rect stringRect_{};
  InterfacePtr<drelgraphics::IGraphicsSystem> graphicsSystem_;
  int32_t baselineY_ = -1;
  AsciiData asciiData_{0, 255, 0x22, 0x61};
};

class CImageString : public drelscene::CSceneElementImpl<IImageString> {
 public:
  using Interfaces = drel::Interfaces<IImageString, drelscene::ISceneElement>;
  ~CImageString() override;

  void Render(drelgraphics::ICamera* camera) override;

  void font(IFont* f) override;
  InterfacePtr<IFont> font() override { return font_; }
  void position(const drelscene::Point* p) override {
    if (p) position_ = *p;
  }
  const drelscene::Point* position() override { return &position_; }
  void opacity(float a) override { opacity_ = a; }
  float opacity() override { return opacity_; }
  void hJustify(HorizontalJustification j) override;
  HorizontalJustification hJustify() override { return hJustify_; }
  void vJustify(VerticalJustification j) override;
  VerticalJustification vJustify() override { return vJustify_; }
  void constrainedWidth(int32_t w) override;
  int32_t constrainedWidth() override { return constrainedWidth_; }
  void constrainedHeight(int32_t h) override;
  int32_t constrainedHeight() override { return constrainedHeight_; }
  void flags(int32_t f) override;
  int32_t flags() override { return flags_; }
  int32_t width() override;
  int32_t height() override;
  const Rect* renderRect() override;
  const char* text() override { return text_.c_str(); }
  bool SetText(const char* text) override;

 private:
  // Renders the text again; false leaves neither image nor layers. A
  // rendering that another, begun from inside it, replaced gives what that
  // one left.
  bool Update();
  // Stores a layout value and renders again when it differs.
  template <class T>
  void Change(T& field, T value) {
    if (value == field) return;
    field = value;
    Update();
  }

  std::string text_;
  InterfacePtr<IFont> font_;
  drelscene::Point position_{0, 0, 0};
  float opacity_ = 1.0f;
  HorizontalJustification hJustify_ = HJUSTIFY_CENTER;
  VerticalJustification vJustify_ = VJUSTIFY_CENTER;
  int32_t constrainedWidth_ = 0;
  int32_t constrainedHeight_ = 0;
  int32_t flags_ = 0;
  InterfacePtr<IImage> image_;
  InterfacePtr<IImageLayerSeq> layers_;
  Rect renderRect_{};
  uint64_t updates_ = 0;  // renderings begun
  uint64_t texts_ = 0;    // texts set
};

class CFontManager : public IFontManager {
 public:
  using Interfaces = drel::Interfaces<IFontManager>;
  CFontManager();
  ~CFontManager() override;

  InterfacePtr<IFont> GetFont(const char* id) override;
  InterfacePtr<IFont> CreateFontFromImage(IImage* image, const char* id, const AsciiData* asciiData) override;
  InterfacePtr<IImageString> CreateImageString() override;

 private:
  std::vector<InterfacePtr<IFont>> fonts_;
  InterfacePtr<drelgraphics::IGraphicsSystem> graphicsSystem_;
};

// The module's component factory: "FontManager" only.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelfont
