// The font module as other modules and scripts use it: bitmap fonts cut out
// of one image, text drawn into images or per-character layers, image
// strings (text as a scene element) and the font manager
// "drelfont.FontManager".
//
// Text is bytes: every character is one byte 0 to 255 and looked up as an
// unsigned code; a zero byte ends the text.
#pragma once

#include <cstdint>

#include "drel/object.h"
#include "drelgraphics/graphics.h"
#include "drelgraphics/image.h"
#include "drelscene/scene.h"

namespace drelfont {

using drelgraphics::Rect;

// Which characters a font image holds, and which glyphs stand for the space
// and give the baseline.
struct AsciiData {
  uint8_t minChar;       // code of the first glyph
  uint8_t maxChar;       // end of the range: glyphs for minChar .. maxChar - 1
  uint8_t spaceChar;     // its glyph gives the width of a space (0x20)
  uint8_t baselineChar;  // its glyph's lowest opaque row gives the baseline
};
static_assert(sizeof(AsciiData) == 4);

enum HorizontalJustification : int32_t {
  HJUSTIFY_CENTER = 0,
  HJUSTIFY_LEFT = 1,
  HJUSTIFY_RIGHT = 2,
};

enum VerticalJustification : int32_t {
  VJUSTIFY_CENTER = 0,
  VJUSTIFY_TOP = 1,
  VJUSTIFY_BOTTOM = 2,
};

// Bits of the flags of CreateImageString and of image strings.
enum ImageStringFlags : int32_t {
  IMGSTR_MULTI_IMAGE = 1,  // one image layer per character instead of one image
  IMGSTR_CLIP = 2,         // draw text that does not fit its box, cut at the box
};

struct IFont : drel::IObject {
  DREL_INTERFACE("drelfont.IFont");
  virtual const char* id() = 0;
  // The row one above the lowest opaque pixel of the baseline glyph; -1
  // when the font has none.
  virtual int32_t baselineY() = 0;
  virtual const AsciiData* asciiData() = 0;
  // The glyph of c inside the font image (a space has the spaceChar glyph),
  // or null. Points into the font.
  virtual const Rect* GetCharRect(uint8_t c) = 0;
  // The size of the text on one line, or null for a font without image.
  // Overwritten by the next call.
  virtual const Rect* GetStringRect(const char* text) = 0;
  // The text drawn into a new IImage, or into an IImageLayerSeq with
  // IMGSTR_MULTI_IMAGE; both sizes non-zero make a box to wrap into. Null
  // when nothing could be drawn.
  virtual drel::InterfacePtr<drel::IObject> CreateImageString(const char* text, int32_t constrainedWidth,
                                                              int32_t constrainedHeight,
                                                              HorizontalJustification hJustify,
                                                              VerticalJustification vJustify, int32_t flags) = 0;

 protected:
  virtual ~IFont() = default;
};

// A text in a scene: rendered with its font whenever the text, the font or
// the layout changes, and drawn through the camera's render target at its
// position, anchored by its justifications.
struct IImageString : drelscene::ISceneElement {
  DREL_INTERFACE("drelfont.IImageString");
  virtual void font(IFont* font) = 0;
  virtual drel::InterfacePtr<IFont> font() = 0;
  virtual void position(const drelscene::Point* p) = 0;
  virtual const drelscene::Point* position() = 0;
  virtual void opacity(float alpha) = 0;
  virtual float opacity() = 0;
  virtual void hJustify(HorizontalJustification j) = 0;
  virtual HorizontalJustification hJustify() = 0;
  virtual void vJustify(VerticalJustification j) = 0;
  virtual VerticalJustification vJustify() = 0;
  virtual void constrainedWidth(int32_t w) = 0;
  virtual int32_t constrainedWidth() = 0;
  virtual void constrainedHeight(int32_t h) = 0;
  virtual int32_t constrainedHeight() = 0;
  virtual void flags(int32_t flags) = 0;
  virtual int32_t flags() = 0;
  virtual int32_t width() = 0;
  virtual int32_t height() = 0;
  // Where Render draws; overwritten by the next call.
  virtual const Rect* renderRect() = 0;
  virtual const char* text() = 0;
  // False (and the text emptied) when no image could be made of it.
  virtual bool SetText(const char* text) = 0;

 protected:
  virtual ~IImageString() = default;
};

// "drelfont.FontManager": makes fonts from images and keeps them by name
// (compared ignoring the case of ASCII letters) while the module is loaded.
struct IFontManager : drel::IObject {
  DREL_INTERFACE("drelfont.IFontManager");
  virtual drel::InterfacePtr<IFont> GetFont(const char* id) = 0;
  // The font already made under a non-empty id, else a new font scanned
  // from the image; null when the image does not scan.
  virtual drel::InterfacePtr<IFont> CreateFontFromImage(drelgraphics::IImage* image, const char* id,
                                                        const AsciiData* asciiData) = 0;
  virtual drel::InterfacePtr<IImageString> CreateImageString() = 0;

 protected:
  virtual ~IFontManager() = default;
};

}  // namespace drelfont
