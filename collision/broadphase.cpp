#include "broadphase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>

namespace drelcollisionlib {

namespace {

// ---------------------------------------------------------------------------
// Presence and reach

// The tests compute in float and double with a rounding at most steps; a
// margin of a millionth of the magnitudes involved covers them all.
void Widen(Extent& e) {
  for (int i = 0; i < 3; ++i) {
    const double m = 1e-6 * (std::fabs(e.lo[i]) + std::fabs(e.hi[i])) + 1e-30;
    e.lo[i] -= m;
    e.hi[i] += m;
  }
}

bool Sound(const Extent& e) {
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(e.lo[i]) || !std::isfinite(e.hi[i]) || !(e.lo[i] <= e.hi[i])) return false;
  return true;
}

Extent Around(const tl::CL3DData& c, double ex, double ey, double ez) {
  return Extent{{c.x - ex, c.y - ey, c.z - ez}, {c.x + ex, c.y + ey, c.z + ez}};
}

Extent Corners(const tl::CLBoundingBox& b) { return Extent{{b.min.x, b.min.y, b.min.z}, {b.max.x, b.max.y, b.max.z}}; }

bool Finish(Extent e, Extent* out) {
  if (!Sound(e)) return false;
  Widen(e);
  *out = e;
  return true;
}

bool Overlap(const Extent& a, const Extent& b) {
  return a.lo[0] <= b.hi[0] && b.lo[0] <= a.hi[0] && a.lo[1] <= b.hi[1] && b.lo[1] <= a.hi[1] &&
         a.lo[2] <= b.hi[2] && b.lo[2] <= a.hi[2];
}

// The geometry one shape's tests read of itself and of the other: boxes
// their corners, spheres their ball, cylinders (also the rink corner) their
// radius and half their height about the centre.
bool Shape(const tl::ICollisionObject& s, Extent* out) {
  switch (s.shapeKind) {
    case tl::SHAPE_SPHERE: {
      const auto& b = static_cast<const tl::CCollisionSphere&>(s);
      return Finish(Around(b.center, b.radius, b.radius, b.radius), out);
    }
    case tl::SHAPE_BOX: return Finish(Corners(static_cast<const tl::CCollisionBox&>(s)), out);
    case tl::SHAPE_CYLINDER: {
      const auto& c = static_cast<const tl::CCollisionCylinder&>(s);
      return Finish(Around(c.center, c.radius, c.radius, c.height / 2.0), out);
    }
    case tl::SHAPE_RINK_PIECE:
      switch (s.specialType) {
        case tl::SPECIAL_RINK_CORNER: {
          const auto& c = static_cast<const tl::CCollisionCylinder&>(s);
          return Finish(Around(c.center, c.radius, c.radius, c.height / 2.0), out);
        }
        case tl::SPECIAL_BOARDS:
        case tl::SPECIAL_GOAL: return Finish(Corners(static_cast<const tl::CCollisionBox&>(s)), out);
        default: return false;
      }
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// The passes running in the process, each in a slot of its own. Passes may
// run on several threads (Python hands the interpreter to another thread
// inside any callback), so they need not end in the reverse order they
// began: a pass frees its own slot, whatever the others do.

std::mutex g_mutex;                               // the slots, serials and change lists
BroadPhase* g_running[kMaxIndexedPasses] = {};    // null: free
std::atomic<int> g_count{0};                      // slots taken
uint64_t g_serial = 0;                            // unique to each gather in the process

// Grid cells per side beyond which a box is kept in the loose list, and
// searches by cells that are always made (wider ones only when they look up
// fewer cells than there are entries still to come).
constexpr int64_t kMaxCellsPerEntry = 16;
constexpr int64_t kMaxCellsPerQuery = 256;

}  // namespace

bool PresenceOf(const tl::ICollisionObject& shape, Extent* out) { return Shape(shape, out); }

bool ReachOf(const tl::ICollisionObject& shape, Extent* out) {
  if (!Shape(shape, out)) return false;
  if (shape.shapeKind != tl::SHAPE_CYLINDER) return true;
  // The player's cylinder meets a rink corner also over the middle of its
  // step: a cylinder about centre - velocity / 2, of radius 2R + |v|.
  const auto& c = static_cast<const tl::CCollisionCylinder&>(shape);
  const tl::CLVector3D& v = c.velocity;
  const double wide = 2.0 * c.radius + std::sqrt(double(v.x) * v.x + double(v.y) * v.y);
  const tl::CL3DData mid{tl::RoundToFloat(c.center.x - v.x / 2.0), tl::RoundToFloat(c.center.y - v.y / 2.0),
                         tl::RoundToFloat(c.center.z - v.z / 2.0)};
  Extent step;
  if (!Finish(Around(mid, wide, wide, c.height / 2.0), &step)) return false;
  for (int i = 0; i < 3; ++i) {
    out->lo[i] = std::min(out->lo[i], step.lo[i]);
    out->hi[i] = std::max(out->hi[i], step.hi[i]);
  }
  return true;
}

Footprint FootprintOf(const tl::ICollisionObject& shape) {
  Footprint f;
  int n = 0;
  auto put = [&](float v) { std::memcpy(&f.bits[n++], &v, sizeof v); };
  auto put3 = [&](const tl::CL3DData& p) {
    put(p.x);
    put(p.y);
    put(p.z);
  };
  switch (shape.shapeKind) {
    case tl::SHAPE_SPHERE: {
      const auto& b = static_cast<const tl::CCollisionSphere&>(shape);
      put3(b.center);
      put(b.radius);
      break;
    }
    case tl::SHAPE_BOX: {
      const auto& b = static_cast<const tl::CCollisionBox&>(shape);
      put3(b.min);
      put3(b.max);
      break;
    }
    case tl::SHAPE_CYLINDER: {
      // The player's reach also follows its velocity.
      const auto& c = static_cast<const tl::CCollisionCylinder&>(shape);
      put3(c.center);
      put(c.radius);
      put(c.height);
      put3(c.velocity);
      break;
    }
    case tl::SHAPE_RINK_PIECE:
      if (shape.specialType == tl::SPECIAL_RINK_CORNER) {
        const auto& c = static_cast<const tl::CCollisionCylinder&>(shape);
        put3(c.center);
        put(c.radius);
        put(c.height);
      } else if (shape.specialType == tl::SPECIAL_BOARDS || shape.specialType == tl::SPECIAL_GOAL) {
        const auto& b = static_cast<const tl::CCollisionBox&>(shape);
        put3(b.min);
        put3(b.max);
      }
      break;
    default: break;
  }
  return f;
}

// ---------------------------------------------------------------------------
// BroadPhase

BroadPhase::BroadPhase(CColliderSeq* seq) : seq_(seq) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int s = 0; s < kMaxIndexedPasses; ++s)
    if (!g_running[s]) {
      slot_ = s;
      g_running[s] = this;
      g_count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
}

BroadPhase::~BroadPhase() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_running[slot_] = nullptr;
  g_count.fetch_sub(1, std::memory_order_relaxed);
}

void BroadPhase::NoteChanged(CCollider* c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (BroadPhase* b : g_running)
    if (b) {
      b->dirty_.push_back(c);
      b->dirtyNoted_.store(true, std::memory_order_release);
    }
}

int BroadPhase::Running() { return g_count.load(std::memory_order_relaxed); }

void BroadPhase::NoteFlags(CCollider* c) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int s = 0; s < kMaxIndexedPasses; ++s)
    if (g_running[s]) c->KeepFlagsFor(s, g_running[s]->serial_);
}

bool BroadPhase::CellsOf(const Extent& e, int level, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) const {
  const double size = cell_ * double(int64_t(1) << (4 * level));
  const double a = std::floor(e.lo[0] / size), b = std::floor(e.lo[1] / size);
  const double c = std::floor(e.hi[0] / size), d = std::floor(e.hi[1] / size);
  constexpr double kLimit = 1e9;
  if (!(std::fabs(a) < kLimit && std::fabs(b) < kLimit && std::fabs(c) < kLimit && std::fabs(d) < kLimit))
    return false;
  *x0 = int32_t(a);
  *y0 = int32_t(b);
  *x1 = int32_t(c);
  *y1 = int32_t(d);
  return true;
}

void BroadPhase::Index(uint32_t pos) {
  Entry& e = entries_[pos];
  if (!PresenceOf(*e.common->Shape(), &e.box)) {
    e.place = Place::kAlways;
    loose_.push_back(pos);
    return;
  }
  for (int level = 0; level < kLevels; ++level) {
    if (!CellsOf(e.box, level, &e.x0, &e.y0, &e.x1, &e.y1) || int64_t(e.x1) - e.x0 >= kMaxCellsPerEntry ||
        int64_t(e.y1) - e.y0 >= kMaxCellsPerEntry)
      continue;
    e.place = Place::kCells;
    e.level = uint8_t(level);
    for (int32_t x = e.x0; x <= e.x1; ++x)
      for (int32_t y = e.y0; y <= e.y1; ++y) cells_[level][Key(x, y)].push_back(pos);
    return;
  }
  e.place = Place::kLoose;
  loose_.push_back(pos);
}

void BroadPhase::Unindex(uint32_t pos) {
  Entry& e = entries_[pos];
  if (e.place == Place::kCells) {
    auto& cells = cells_[e.level];
    for (int32_t x = e.x0; x <= e.x1; ++x)
      for (int32_t y = e.y0; y <= e.y1; ++y) {
        auto it = cells.find(Key(x, y));
        if (it == cells.end()) continue;
        auto& v = it->second;
        v.erase(std::find(v.begin(), v.end(), pos));
      }
  } else if (e.place != Place::kNone) {
    loose_.erase(std::find(loose_.begin(), loose_.end(), pos));
  }
  e.place = Place::kNone;
}

void BroadPhase::Rebuild() {
  version_ = seq_->Version();
  entries_.clear();
  firstPos_.clear();
  for (auto& cells : cells_) cells.clear();
  loose_.clear();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    dirty_.clear();
    dirtyNoted_.store(false, std::memory_order_relaxed);
  }
  usable_ = true;
  const std::vector<ICollider*>& items = seq_->Items();
  entries_.resize(items.size());
  std::vector<double> sizes;
  sizes.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    ICollider* c = items[i];
    if (!c) continue;
    auto* native = dynamic_cast<NativeCollider*>(c);
    if (!native) {
      // A script's collider: its attributes are script code, which may do
      // anything when read, so the pass reads them as the direct one does.
      usable_ = false;
      entries_.clear();
      return;
    }
    Entry& e = entries_[i];
    e.ref = c;
    e.common = native->Common();
    auto [it, first] = firstPos_.emplace(e.common, uint32_t(i));
    if (!first) {
      // Chain the repeated positions of one collider.
      uint32_t p = it->second;
      while (entries_[p].nextSame >= 0) p = uint32_t(entries_[p].nextSame);
      entries_[p].nextSame = int32_t(i);
    }
    Extent box;
    if (PresenceOf(*e.common->Shape(), &box)) sizes.push_back(std::max(box.hi[0] - box.lo[0], box.hi[1] - box.lo[1]));
  }
  // Cells about twice the middle size of the shapes.
  cell_ = 0.0;
  if (!sizes.empty()) {
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    cell_ = 2.0 * sizes[sizes.size() / 2];
  }
  if (!(cell_ > 1e-20) || !std::isfinite(cell_)) cell_ = 1.0;
  cells_[0].reserve(items.size() * 2);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].common) Index(uint32_t(i));
}

bool BroadPhase::Begin(CCollider* handler, IColliderSeq* others, int32_t handlerFlags) {
  if (slot_ < 0 || others != static_cast<IColliderSeq*>(seq_)) return false;
  if (seq_->Version() != version_) Rebuild();
  if (!usable_) return false;
  handler_ = handler;
  handlerFlags_ = handlerFlags;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    serial_ = ++g_serial;
  }
  needGather_ = true;
  from_ = 0;
  pending_.clear();
  pendingAt_ = 0;
  late_.clear();
  return true;
}

bool BroadPhase::TakeDirty(std::vector<CCollider*>& out) {
  if (!dirtyNoted_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  out.swap(dirty_);
  dirty_.clear();
  dirtyNoted_.store(false, std::memory_order_relaxed);
  return !out.empty();
}

bool BroadPhase::Wanted(const Entry& e) const {
  return e.place == Place::kAlways || !reachSound_ || Overlap(e.box, reach_);
}

void BroadPhase::Queue(uint32_t pos) {
  entries_[pos].queued = serial_;
  late_.push_back(pos);
  std::push_heap(late_.begin(), late_.end(), std::greater<uint32_t>());
}

bool BroadPhase::Collect(const Extent& area, std::vector<uint32_t>& into) {
  int32_t x0, y0, x1, y1;
  if (!CellsOf(area, 0, &x0, &y0, &x1, &y1)) return false;
  // Cells cost a look-up each: beyond the entries still to come, walking
  // them is the cheaper search.
  const int64_t cells = (int64_t(x1) - x0 + 1) * (int64_t(y1) - y0 + 1);
  if (cells > kMaxCellsPerQuery && cells > int64_t(entries_.size()) - from_) return false;
  auto take = [&](uint32_t p) {
    Entry& e = entries_[p];
    if (p < from_ || e.queued == serial_) return;
    if (e.place != Place::kAlways && !Overlap(e.box, area)) return;
    e.queued = serial_;
    into.push_back(p);
  };
  // The larger grids' cells are fewer: the area lies in their range too.
  for (int level = 0; level < kLevels; ++level) {
    const auto& grid = cells_[level];
    if (grid.empty() || (level > 0 && !CellsOf(area, level, &x0, &y0, &x1, &y1))) continue;
    for (int32_t x = x0; x <= x1; ++x)
      for (int32_t y = y0; y <= y1; ++y) {
        auto it = grid.find(Key(x, y));
        if (it == grid.end()) continue;
        for (uint32_t p : it->second) take(p);
      }
  }
  for (uint32_t p : loose_) take(p);
  return true;
}

void BroadPhase::Gather() {
  pending_.clear();
  pendingAt_ = 0;
  late_.clear();
  reachSound_ = ReachOf(*handler_->Shape(), &reach_);
  // The handler's numbers make no box: every collider is examined.
  walkAll_ = !reachSound_;
  if (walkAll_) return;
  covered_ = reach_;
  walkAll_ = !Collect(covered_, pending_);
  if (walkAll_) {
    // Marked entries are walked all the same.
    pending_.clear();
    return;
  }
  std::sort(pending_.begin(), pending_.end());
}

void BroadPhase::Update(std::vector<CCollider*>& dirty) {
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  bool handlerMoved = false;
  for (CCollider* c : dirty) {
    if (c == handler_) handlerMoved = true;
    // Only the key is compared: a collider that died is in no entry.
    auto it = firstPos_.find(c);
    if (it == firstPos_.end()) continue;
    for (int32_t p = int32_t(it->second); p >= 0; p = entries_[p].nextSame) {
      Unindex(uint32_t(p));
      Index(uint32_t(p));
    }
  }
  if (!needGather_) {
    if (handlerMoved) reachSound_ = ReachOf(*handler_->Shape(), &reach_);
    bool within = reachSound_;
    for (int i = 0; within && i < 3; ++i) within = covered_.lo[i] <= reach_.lo[i] && reach_.hi[i] <= covered_.hi[i];
    if (walkAll_) {
      // Every entry still to come is looked at anyway.
    } else if (!reachSound_) {
      walkAll_ = true;
    } else if (!within) {
      // Searched with room around it, so that the small moves of its
      // responses that follow need no search of their own.
      for (int i = 0; i < 3; ++i) {
        const double room = std::max(0.5 * (reach_.hi[i] - reach_.lo[i]), 0.5 * cell_);
        covered_.lo[i] = reach_.lo[i] - room;
        covered_.hi[i] = reach_.hi[i] + room;
      }
      const size_t before = late_.size();
      if (!Collect(covered_, late_)) {
        walkAll_ = true;
      } else {
        for (size_t i = before; i < late_.size(); ++i)
          std::push_heap(late_.begin(), late_.begin() + std::ptrdiff_t(i) + 1, std::greater<uint32_t>());
      }
    }
    // A collider moved into the searched room is queued by itself.
    if (!walkAll_)
      for (CCollider* c : dirty) {
        auto it = firstPos_.find(c);
        if (it == firstPos_.end()) continue;
        for (int32_t p = int32_t(it->second); p >= 0; p = entries_[p].nextSame) {
          const Entry& e = entries_[p];
          if (uint32_t(p) >= from_ && e.queued != serial_ && (e.place == Place::kAlways || Overlap(e.box, covered_)))
            Queue(uint32_t(p));
        }
      }
    if (walkAll_) {
      pending_.clear();
      pendingAt_ = 0;
      late_.clear();
    }
  }
  dirty.clear();
}

ICollider* BroadPhase::Next() {
  const uint32_t n = uint32_t(entries_.size());
  for (;;) {
    if (TakeDirty(changed_)) Update(changed_);
    if (needGather_) {
      needGather_ = false;
      Gather();
    }
    uint32_t p;
    if (walkAll_) {
      while (from_ < n && !(entries_[from_].common && Wanted(entries_[from_]))) ++from_;
      if (from_ == n) return nullptr;
      p = from_;
    } else {
      const bool early = pendingAt_ < pending_.size();
      if (!early && late_.empty()) return nullptr;
      if (early && (late_.empty() || pending_[pendingAt_] < late_.front())) {
        p = pending_[pendingAt_++];
      } else {
        p = late_.front();
        std::pop_heap(late_.begin(), late_.end(), std::greater<uint32_t>());
        late_.pop_back();
      }
      // Queued where the handler could reach once: met only if it still
      // can, now that its turn has come.
      if (!Wanted(entries_[p])) {
        from_ = p + 1;
        continue;
      }
    }
    from_ = p + 1;
    const Entry& e = entries_[p];
    if ((e.common->FlagsAtGather(slot_, serial_) & CF_IGNORE_THIS_OBJECT) &&
        (handlerFlags_ & CF_IGNORE_FLAGGED_OBJECTS))
      continue;
    return e.ref.get();
  }
}

}  // namespace drelcollisionlib
