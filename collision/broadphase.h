// The broad phase of a collision pass: an index of the pass's sequence that
// hands each handling collider the candidates whose shapes can meet its own
// now, in sequence order. A candidate left out is one whose examination
// would end at the intersection test without any effect, so the pass gives
// the same pairs, in the same order, with the same responses as one that
// examines the whole sequence.
//
// The index follows every change while the pass runs: shapes moved by
// responses and by scripts (the colliders tell it, and a step that moved
// nothing tells nothing), flags changed after a handler gathered its
// candidates (the colliders keep the old value), and the sequence itself
// (rebuilt when its change count moved). A change costs the update of what
// changed, never a search of the whole sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "colliders.h"

namespace drelcollisionlib {

// An axis-aligned box in double precision, closed on every side.
struct Extent {
  double lo[3], hi[3];
};

// Where a shape can be met by another's intersection test (its presence) and
// where its own tests can meet another (its reach), widened by a margin for
// rounding. False when the shape's numbers make no box (NaN, infinities,
// negative sizes) or the kind is unknown: such shapes are never left out.
bool PresenceOf(const tl::ICollisionObject& shape, Extent* out);
bool ReachOf(const tl::ICollisionObject& shape, Extent* out);

// Every number of a shape that its presence and reach are made of (its
// geometry and velocity), bit for bit: a step of the pass that leaves them
// as they were changes nothing the index holds.
struct Footprint {
  uint32_t bits[10] = {};
  bool operator==(const Footprint&) const = default;
};
Footprint FootprintOf(const tl::ICollisionObject& shape);

class BroadPhase {
 public:
  explicit BroadPhase(CColliderSeq* seq);
  ~BroadPhase();
  BroadPhase(const BroadPhase&) = delete;
  BroadPhase& operator=(const BroadPhase&) = delete;

  // At a handler's gather: true when the candidates of `others` come from
  // Next (others is the indexed sequence and holds only the module's
  // colliders); the handler's flags are those of the gather.
  bool Begin(CCollider* handler, IColliderSeq* others, int32_t handlerFlags);
  // The next candidate in sequence order, or null: those the gather's flags
  // drop and those whose shapes cannot meet the handler's are passed over.
  ICollider* Next();

  // Told by colliders while passes run, on any thread: the passes of every
  // thread hear it, since a collider may be in several of them.
  static void NoteChanged(CCollider* c);
  // How many passes keep a broad phase now, on all threads.
  static int Running();
  // Before a collider's flags change: each running pass keeps the value its
  // last gather saw.
  static void NoteFlags(CCollider* c);

 private:
  enum class Place : uint8_t { kNone, kCells, kLoose, kAlways };
  struct Entry {
    InterfacePtr<ICollider> ref;  // null for a null element
    CCollider* common = nullptr;
    Extent box{};
    Place place = Place::kNone;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // cells, when in cells
    uint8_t level = 0;                       // of the grid whose cells hold it
    int32_t nextSame = -1;                   // the next position of the same collider
    uint64_t queued = 0;                     // the gather that queued it last
  };

  void Rebuild();
  void Index(uint32_t pos);
  void Unindex(uint32_t pos);
  // Takes the colliders noted as changed since the last call; false when
  // none was.
  bool TakeDirty(std::vector<CCollider*>& out);
  // Re-indexes the changed colliders' entries and brings the turn's queue
  // up to date with them: each costs its own entries, and a handler that
  // moved costs a search only where it now reaches beyond what was searched.
  void Update(std::vector<CCollider*>& dirty);
  // The handler's first search of its turn.
  void Gather();
  // Queues the entries still to come that can meet `area`; false (nothing
  // queued) when walking every entry still to come costs less.
  bool Collect(const Extent& area, std::vector<uint32_t>& into);
  void Queue(uint32_t pos);
  bool Wanted(const Entry& e) const;
  bool CellsOf(const Extent& e, int level, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1) const;
  static uint64_t Key(int32_t x, int32_t y) { return (uint64_t(uint32_t(x)) << 32) | uint32_t(y); }

  CColliderSeq* seq_;
  int slot_ = -1;  // among the passes running; -1: none was free, no index
  uint64_t version_ = ~uint64_t(0);
  bool usable_ = false;
  std::vector<Entry> entries_;
  std::unordered_map<CCollider*, uint32_t> firstPos_;
  // Grids of cells 1, 16 and 256 times the size: a box too large for the
  // cells of one is held by the next, so that long walls and floors cost a
  // search only the cells they lie in.
  static constexpr int kLevels = 3;
  std::unordered_map<uint64_t, std::vector<uint32_t>> cells_[kLevels];
  std::vector<uint32_t> loose_;  // larger or out-of-grid boxes, and those that make no box
  double cell_ = 1.0;

  // The handler's turn. Every entry still to come whose box meets
  // `covered_` is queued (in `pending_`, in order, or in the heap `late_`),
  // unless `walkAll_`, when every entry still to come is looked at in turn.
  // Entries queued are tested against the handler's reach when their turn
  // comes, so the handler may move within `covered_` without a search.
  CCollider* handler_ = nullptr;
  int32_t handlerFlags_ = 0;
  uint64_t serial_ = 0;
  bool needGather_ = false;
  bool walkAll_ = false;
  bool reachSound_ = false;
  Extent reach_{};
  Extent covered_{};
  uint32_t from_ = 0;  // positions below were handed out or passed over
  std::vector<uint32_t> pending_;
  size_t pendingAt_ = 0;
  std::vector<uint32_t> late_;
  std::vector<CCollider*> changed_;  // taken from dirty_, being refreshed
  // Noted by NoteChanged, from any thread; under the passes' lock.
  std::vector<CCollider*> dirty_;
  std::atomic<bool> dirtyNoted_{false};
};

}  // namespace drelcollisionlib
