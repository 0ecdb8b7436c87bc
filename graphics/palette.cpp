// Palettes, their announcing packed entries and the float view.
#include "objects.h"

namespace drelgraphics {

// ---- CPackedColorSeq ----

CPackedColorSeq::CPackedColorSeq()
    : seq_(drel::DrelObject<CUInt32Seq>::Create()),
      manager_(drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager")) {}

// Announces only when a resource manager was found at construction and an owner is set; the
// palette clears owner as it dies.
void CPackedColorSeq::Modified() {
  if (manager_ && owner) manager_->Notify(owner, drelres::RES_MODIFIED);
}

// The change is announced whether or not the plain sequence accepted it, and its result is
// returned afterwards; Insert, Erase and ReplaceRange do the same.
bool CPackedColorSeq::SetItem(int32_t i, uint32_t v) {
  const bool r = seq_->SetItem(i, v);
  Modified();
  return r;
}

bool CPackedColorSeq::Insert(int32_t i, uint32_t v) {
  const bool r = seq_->Insert(i, v);
  Modified();
  return r;
}

bool CPackedColorSeq::Erase(int32_t i) {
  const bool r = seq_->Erase(i);
  Modified();
  return r;
}

bool CPackedColorSeq::ReplaceRange(uint32_t b, uint32_t e, drel::IUInt32Seq* other) {
  const bool r = seq_->ReplaceRange(b, e, other);
  Modified();
  return r;
}

// Writes made through the pointer from Lock are seen only here, so unlocking announces a change.
void CPackedColorSeq::Unlock() {
  seq_->Unlock();
  Modified();
}

// ---- CPalette ----

CPalette::~CPalette() {
  // From now on changes of the entries announce no palette.
  if (auto* entries = dynamic_cast<CPackedColorSeq*>(packed_.get()); entries && entries->owner == this)
    entries->owner = nullptr;
}

// Until Init the palette has no entries: size counts none and colors() gives null. The owner
// pointer holds no reference.
bool CPalette::Init() {
  InterfacePtr<CPackedColorSeq> seq = drel::DrelObject<CPackedColorSeq>::Create();
  if (!seq) return false;
  seq->owner = this;
  packed_ = seq;
  return true;
}

// Counted in 64 bits and capped at INT32_MAX: 256 entries give 40 + 1024 = 1064.
int32_t CPalette::size() {
  const int64_t n = 40 + 4 * int64_t(packed_ ? packed_->Size() : 0);
  return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

// CLONE_STATE shares the very entries object, whose owner pointer is left as it was; CLONE_DATA
// copies them through Slice over the whole range; any other type, or CLONE_DATA without entries,
// gives null.
InterfacePtr<IResource> CPalette::Clone(CloneType type) {
  auto clone = CreateAnnounced<CPalette>();
  if (!clone) return {};
  if (type == drelres::CLONE_STATE) {
    clone->SetEntries(packed_.get());
  } else if (type == drelres::CLONE_DATA && packed_) {
    InterfacePtr<drel::IUInt32Seq> copy = packed_->Slice(0, int32_t(packed_->Size()));
    if (!copy) return {};
    clone->SetEntries(copy.get());
  } else {
    return {};
  }
  return InterfacePtr<IResource>(clone.get());
}

// Each call makes a new view over the same entries.
InterfacePtr<IColorSeq> CPalette::colors() {
  if (!packed_) return {};
  return drel::DrelObject<CPaletteColorSeq>::Create(packed_.get());
}

// Resize may stop short, so the size is checked; count 0 gives a palette with no entries.
InterfacePtr<CPalette> NewPlainPalette(uint32_t count) {
  InterfacePtr<CPalette> p = drel::DrelObject<CPalette>::Create();
  if (!p || !p->Init()) return {};
  p->packedColors()->Resize(count);
  if (p->packedColors()->Size() != count) return {};
  return p;
}

InterfacePtr<IPalette> NewAnnouncedPalette(uint32_t count) {
  auto p = CreateAnnounced<CPalette>();
  if (!p || !p->Init()) return {};
  p->packedColors()->Resize(count);
  if (p->packedColors()->Size() != count) return {};
  return InterfacePtr<IPalette>(p.get());
}

// ---- CPaletteColorSeq ----

bool CPaletteColorSeq::UnpackAll() {
  const uint32_t n = packed_->Size();
  try {
    cache_.resize(n);
  } catch (...) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) cache_[i] = UnpackColor(packed_->GetItem(int32_t(i)));
  return true;
}

// Only entry i is refreshed; the pointer lies in the cache, which a later call may resize.
const Color* CPaletteColorSeq::GetItem(int32_t i) {
  const uint32_t n = packed_->Size();
  if (i < 0 || uint32_t(i) >= n) return nullptr;
  try {
    cache_.resize(n);
  } catch (...) {
    return nullptr;
  }
  cache_[i] = UnpackColor(packed_->GetItem(i));
  return &cache_[i];
}

bool CPaletteColorSeq::SetItem(int32_t i, const Color* c) { return c && packed_->SetItem(i, PackColor(*c)); }

bool CPaletteColorSeq::Insert(int32_t i, const Color* c) { return c && packed_->Insert(i, PackColor(*c)); }

// Returns a copy, not a view: b 2, e 5 copies entries 2 to 4 into a new CColorSeq.
InterfacePtr<IColorSeq> CPaletteColorSeq::Slice(int32_t b, int32_t e) {
  if (!UnpackAll()) return {};
  if (b < 0 || b > e || uint32_t(e) > cache_.size()) return {};
  InterfacePtr<CColorSeq> copy = drel::DrelObject<CColorSeq>::Create();
  if (!copy) return {};
  copy->Resize(uint32_t(e - b));
  if (copy->Size() != uint32_t(e - b)) return {};
  for (int32_t i = b; i < e; ++i) copy->SetItem(i - b, &cache_[i]);
  return copy;
}

// Packs other's colours into a fresh sequence first; other is unlocked even when Lock gave null,
// and then only an empty other goes on.
bool CPaletteColorSeq::ReplaceRange(uint32_t b, uint32_t e, IColorSeq* other) {
  if (!other) return packed_->ReplaceRange(b, e, nullptr);
  InterfacePtr<CUInt32Seq> packed = drel::DrelObject<CUInt32Seq>::Create();
  if (!packed) return false;
  const uint32_t n = other->Size();
  packed->Resize(n);
  if (packed->Size() != n) return false;
  const Color* colors = other->Lock();
  if (colors)
    for (uint32_t i = 0; i < n; ++i) packed->SetItem(int32_t(i), PackColor(colors[i]));
  other->Unlock();
  if (!colors && n) return false;
  return packed_->ReplaceRange(b, e, packed.get());
}

Color* CPaletteColorSeq::Lock() {
  UnpackAll();
  locked_ = true;
  return cache_.empty() ? nullptr : cache_.data();
}

}  // namespace drelgraphics
