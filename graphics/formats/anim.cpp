// Animation XML handler: layered animations described in XML whose layers
// load their images through the resource manager. The XML module's parser
// is reached through the core only.
//
// A "resource" element loads its file only while a layer is current. An
// animation file may name another (or itself), directly or through other
// handlers: loads of animation files nest at most kMaxNesting deep, and one
// outermost load makes at most kMaxNestedLoads nested ones; past either
// limit a nested load gives null.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drel/latin1.h"
#include "drelxml/xml.h"
#include "formats/handlers.h"

namespace drelgraphics {

namespace {

constexpr int kMaxNesting = 8;
constexpr int kMaxNestedLoads = 64;

// Loads of animation files in progress on this thread, and the nested loads
// made under the outermost one.
thread_local int t_depth = 0;
thread_local int t_nestedLoads = 0;

class NestingScope {
 public:
  NestingScope() {
    if (t_depth == 0) t_nestedLoads = 0;
    else ++t_nestedLoads;
    ++t_depth;
  }
  ~NestingScope() { --t_depth; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
  bool allowed() const { return t_depth <= kMaxNesting && t_nestedLoads <= kMaxNestedLoads; }
};

class CAnimContentHandler : public drelxml::IContentHandler {
 public:
  using Interfaces = drel::Interfaces<drelxml::IContentHandler>;
  explicit CAnimContentHandler(const char* locator)
      : resources_(drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager")),
        locator_(locator ? locator : "") {}

  void StartElement(const char* name, drelxml::IAttrSeq* attrs) override;
  void EndElement(const char*) override {}
  void Text(const char*) override {}
  void Comment(const char*) override {}

  InterfacePtr<CImageAnim> anim() { return anim_; }

 private:
  // The value of the first attribute called `name`, or null.
  static const char* First(drelxml::IAttrSeq* attrs, const char* name) {
    const uint32_t n = attrs ? attrs->Size() : 0;
    for (uint32_t i = 0; i < n; ++i) {
      auto a = attrs->GetItem(int32_t(i));
      if (a && a->name() && std::strcmp(a->name(), name) == 0) return a->value();
    }
    return nullptr;
  }

  // The parser hands UTF-8; layers keep Latin-1 names. A name beyond
  // Latin-1 is refused: the layer keeps the name it had, and the rest of
  // the file loads.
  void SetLayerName(const char* utf8);

  InterfacePtr<drelres::IResourceManager> resources_;
  InterfacePtr<CImageAnim> anim_;
  InterfacePtr<IImageFrame> frame_;
  InterfacePtr<IImageLayer> layer_;
  std::string locator_;
};

void CAnimContentHandler::SetLayerName(const char* utf8) {
  std::string latin1;
  drel::NotLatin1 bad;
  if (drel::Utf8ToLatin1(utf8, latin1, &bad)) {
    layer_->name(latin1.c_str());
    return;
  }
  if (resources_ && resources_->verboseOutput()) {
    const std::string why = drel::Latin1RefusalText(("\"" + std::string(utf8) + "\"").c_str(), bad);
    std::fprintf(stderr, "Anim file %s: layer name refused: %s\n", locator_.c_str(), why.c_str());
    std::fflush(stderr);
  }
}

void CAnimContentHandler::StartElement(const char* name, drelxml::IAttrSeq* attrs) {
  if (!name) return;
  if (std::strcmp(name, "anim") == 0) {
    anim_ = NewAnnouncedAnim(locator_.c_str());
    if (anim_) anim_->frames(drel::DrelObject<CImageFrameSeq>::Create().get());
    frame_ = nullptr;
    layer_ = nullptr;
  } else if (std::strcmp(name, "frame") == 0) {
    auto frames = anim_ ? anim_->frames() : nullptr;
    if (!frames) return;
    InterfacePtr<CImageFrame> f = drel::DrelObject<CImageFrame>::Create();
    if (!f || !frames->Insert(int32_t(frames->Size()), f.get())) return;
    frame_ = f.get();
    layer_ = nullptr;
  } else if (std::strcmp(name, "layer") == 0) {
    auto layers = frame_ ? frame_->layers() : nullptr;
    if (!layers) return;
    InterfacePtr<CImageLayer> l = drel::DrelObject<CImageLayer>::Create();
    if (!l || !layers->Insert(int32_t(layers->Size()), l.get())) return;
    layer_ = l.get();
  } else if (std::strcmp(name, "name") == 0) {
    const char* v = First(attrs, "value");
    if (v && layer_) SetLayerName(v);
  } else if (std::strcmp(name, "offset") == 0) {
    long x = 0, y = 0;
    const uint32_t n = attrs ? attrs->Size() : 0;
    for (uint32_t i = 0; i < n; ++i) {
      auto a = attrs->GetItem(int32_t(i));
      if (!a || !a->name() || !a->value()) continue;
      if (std::strcmp(a->name(), "x") == 0) x = std::strtol(a->value(), nullptr, 10);
      if (std::strcmp(a->name(), "y") == 0) y = std::strtol(a->value(), nullptr, 10);
    }
    const Point p{float(x), float(y), 0.0f};
    if (layer_)
      layer_->pos(&p);
    else if (frame_)
      frame_->pos(&p);
  } else if (std::strcmp(name, "resource") == 0) {
    const char* file = First(attrs, "filename");
    if (!file || !resources_ || !layer_) return;
    InterfacePtr<IResource> r = resources_->Load(file);
    if (auto image = drel::Query<IImage>(r)) layer_->image(image.get());
  }
}

}  // namespace

bool CAnimHandler::Init() {
  if (!CHandlerBase::Init()) return false;
  resources_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  return bool(resources_);
}

InterfacePtr<IResource> CAnimHandler::Load(const char* locator) {
  if (!locator) return {};
  NestingScope nesting;
  if (!nesting.allowed()) return {};
  auto parser = drel::CreateInstance<drelxml::IParser>("drelxml.Parser");
  if (!parser) return {};
  InterfacePtr<CAnimContentHandler> handler = drel::DrelObject<CAnimContentHandler>::Create(locator);
  if (!handler) return {};
  parser->contentHandler(handler.get());
  const bool ok = parser->ParseFile(locator);
  parser->contentHandler(nullptr);
  InterfacePtr<CImageAnim> anim = handler->anim();
  if (!ok || !anim) return {};
  return InterfacePtr<IResource>(static_cast<IImageAnim*>(anim.get()));
}

}  // namespace drelgraphics
