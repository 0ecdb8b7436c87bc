// The font manager and the module's component factory.
#include "drel/core.h"
#include "fontimpl.h"

namespace drelfont {

namespace {

// Equal ignoring the case of the ASCII letters A to Z.
bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

const drel::ComponentEntry kComponents[] = {
    {"FontManager", &drel::MakeSingletonComponent<CFontManager>},
};

}  // namespace

CFontManager::CFontManager()
    : graphicsSystem_(drel::CreateInstance<drelgraphics::IGraphicsSystem>("drelgraphics.GraphicsSystem")) {}

CFontManager::~CFontManager() = default;

InterfacePtr<IFont> CFontManager::GetFont(const char* id) {
  const char* name = id ? id : "";
  for (const InterfacePtr<IFont>& f : fonts_) {
    const char* fid = f->id();
    if (SameName(fid ? fid : "", name)) return f;
  }
  return {};
}

// The first font made under a name wins; an empty name never matches, so
// every call with it makes a new font.
InterfacePtr<IFont> CFontManager::CreateFontFromImage(IImage* image, const char* id, const AsciiData* asciiData) {
  const char* name = id ? id : "";
  if (*name)
    if (InterfacePtr<IFont> known = GetFont(name)) return known;
  InterfacePtr<CFont> font = drel::DrelObject<CFont>::Create();
  if (!font || !font->InitFromImage(image, name, asciiData)) return {};
  // A script's image, read by the scan, may have made a font under the
  // same name meanwhile: that one came first.
  if (*name)
    if (InterfacePtr<IFont> known = GetFont(name)) return known;
  fonts_.emplace_back(font.get());
  return InterfacePtr<IFont>(font.get());
}

InterfacePtr<IImageString> CFontManager::CreateImageString() {
  return InterfacePtr<IImageString>(drel::DrelObject<CImageString>::Create().get());
}

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelfont
