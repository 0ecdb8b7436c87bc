/*
 * Indexes object bounding boxes in a quadtree over the x-y plane and answers which objects sit in
 * leaves that touch a query area. Rebuild gives each object a key, which is the index of its first
 * place in the list, and copies its box. It then sets integer root bounds and splits nodes
 * recursively, copying each object into every quadrant its box touches. Query walks the nodes that
 * overlap the area and gathers keys into scratch_, using taken_ to skip repeats. It then sorts the
 * keys and clears their flags, so taken_ is all zero again between queries.
 */
#include "cl_quadtree.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tl_collision_library {

CLQuadTree::CLQuadTree(const std::vector<ICollisionObject*>& objects) { Rebuild(objects); }

// Each box minimum is truncated toward zero; an empty list gives the starting value 1000000.
int CLQuadTree::MinCoordinate(const std::vector<ICollisionObject*>& objects, int axis) {
  int r = 1000000;
  for (ICollisionObject* o : objects) r = std::min(r, TruncToInt(o->GetBoundingBox().min[axis]));
  return r;
}

// Starts at 0, so the result is never negative; an empty list gives 0.
int CLQuadTree::MaxCoordinate(const std::vector<ICollisionObject*>& objects, int axis) {
  int r = 0;
  for (ICollisionObject* o : objects) r = std::max(r, TruncToInt(o->GetBoundingBox().max[axis]));
  return r;
}

namespace {
// The root reaches the whole integers around every object: the floor of the
// lowest and the ceiling of the highest coordinate, so an object lying less
// than one unit beyond the extreme integers still overlaps the root's leaves.
int FloorExtent(const std::vector<ICollisionObject*>& objects, int axis) {
  int r = 1000000;
  // Flooring before truncation makes negative edges round down: a minimum of -0.5 gives -1, where
  // truncation alone gives 0.
  for (ICollisionObject* o : objects) r = std::min(r, TruncToInt(std::floor(double(o->GetBoundingBox().min[axis]))));
  return r;
}
int CeilExtent(const std::vector<ICollisionObject*>& objects, int axis) {
  int r = 0;
  for (ICollisionObject* o : objects) r = std::max(r, TruncToInt(std::ceil(double(o->GetBoundingBox().max[axis]))));
  return r;
}
}  // namespace

void CLQuadTree::Rebuild(const std::vector<ICollisionObject*>& objects) {
  root.reset();
  byKey_ = objects;
  std::vector<uint32_t> keys(objects.size());
  // Repeated pointers share the key of their first occurrence, so each is reported once: the list
  // A, B, A gets keys 0, 1, 0.
  std::unordered_map<ICollisionObject*, uint32_t> first;
  for (size_t i = 0; i < objects.size(); ++i)
    keys[i] = first.emplace(objects[i], static_cast<uint32_t>(i)).first->second;
  // Building and querying read only these copies, so an object that moves later changes nothing
  // until the next Rebuild.
  boxes_.resize(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) boxes_[i] = objects[i]->GetBoundingBox();
  taken_.assign(objects.size(), 0);
  CLBoundingBox b;
  b.SetMinXY(FloorExtent(objects, 0), FloorExtent(objects, 1));
  b.SetMaxXY(CeilExtent(objects, 0), CeilExtent(objects, 1));
  root = BuildNode(objects, keys, 0, b);
}

// Quadrant 0 is high-x low-y, 1 is high-x high-y, 2 is low-x high-y, and any other value is low-x
// low-y. Midpoints are truncated and siblings share edges, so a box on a split line goes to both:
// x from 0 to 5 splits into 0..2 and 2..5.
CLBoundingBox CLQuadTree::ChildBounds(const CLBoundingBox& p, int quadrant) {
  double x0 = p.min.x, x1 = p.max.x, y0 = p.min.y, y1 = p.max.y;
  double cx = (x0 + x1) / 2.0;
  int cy = TruncToInt((y0 + y1) / 2.0);
  CLBoundingBox b;
  switch (quadrant) {
    case 0: b.SetMinXY(TruncToInt(cx), TruncToInt(y0)); b.SetMaxXY(TruncToInt(x1), cy); break;
    case 1: b.SetMinXY(TruncToInt(cx), cy); b.SetMaxXY(TruncToInt(x1), TruncToInt(y1)); break;
    case 2: b.SetMinXY(TruncToInt(x0), cy); b.SetMaxXY(TruncToInt(cx), TruncToInt(y1)); break;
    default: b.SetMinXY(TruncToInt(x0), TruncToInt(y0)); b.SetMaxXY(TruncToInt(cx), cy); break;
  }
  return b;
}

std::unique_ptr<CLQuadTreeNode> CLQuadTree::BuildNode(const std::vector<ICollisionObject*>& objects,
                                                      const std::vector<uint32_t>& keys, int depth,
                                                      const CLBoundingBox& bounds) {
  auto n = std::make_unique<CLQuadTreeNode>();
  n->objects = objects;
  n->keys = keys;
  n->bounds = bounds;
  n->depth = depth;
  if (depth != maxDepth && static_cast<int>(objects.size()) > maxObjectsPerLeaf) {
    n->leaf = false;
    CLBoundingBox cb[4];
    std::vector<ICollisionObject*> lists[4];
    std::vector<uint32_t> keyLists[4];
    for (int i = 0; i < 4; ++i) cb[i] = ChildBounds(bounds, i);
    for (size_t k = 0; k < objects.size(); ++k) {
      const CLBoundingBox& ob = boxes_[keys[k]];
      for (int i = 0; i < 4; ++i)
        if (cb[i].Overlaps2D(ob)) {
          lists[i].push_back(objects[k]);
          keyLists[i].push_back(keys[k]);
        }
    }
    bool all = true;
    for (const auto& l : lists) all = all && l.size() == objects.size();
    // No quadrant would separate anything. The node keeps leaf false but has no children, which is
    // why QueryNode tests unfolded first.
    if (all) {
      n->unfolded = true;
      return n;
    }
    for (int i = 0; i < 4; ++i) n->children[i] = BuildNode(lists[i], keyLists[i], depth + 1, cb[i]);
  }
  return n;
}

void CLQuadTree::Take(const std::vector<uint32_t>& keys) const {
  for (uint32_t k : keys)
    if (!taken_[k]) {
      taken_[k] = 1;
      scratch_.push_back(k);
    }
}

void CLQuadTree::QueryNode(const CLQuadTreeNode* n, const CLBoundingBox& area) const {
  if (!n || !area.Overlaps2D(n->bounds)) return;
  if (n->unfolded) {
    QueryUnfolded(n->keys, n->depth, n->bounds, area);
    return;
  }
  if (!n->leaf) {
    for (const auto& c : n->children) QueryNode(c.get(), area);
    return;
  }
  Take(n->keys);
}

// The subtree of a node that was not stored, split as the build would split
// it. Leaves below a node list only objects of that node, so a node whose
// objects are all in the answer already adds nothing and is passed over.
void CLQuadTree::QueryUnfolded(const std::vector<uint32_t>& keys, int depth, const CLBoundingBox& bounds,
                               const CLBoundingBox& area) const {
  if (!area.Overlaps2D(bounds)) return;
  if (std::all_of(keys.begin(), keys.end(), [this](uint32_t k) { return taken_[k] != 0; })) return;
  // This is the same stop rule as BuildNode, but the all-quadrants test is not repeated here.
  if (depth == maxDepth || static_cast<int>(keys.size()) <= maxObjectsPerLeaf) {
    Take(keys);
    return;
  }
  for (int i = 0; i < 4; ++i) {
    CLBoundingBox cb = ChildBounds(bounds, i);
    if (!area.Overlaps2D(cb)) continue;
    std::vector<uint32_t> sub;
    for (uint32_t k : keys)
      if (cb.Overlaps2D(boxes_[k])) sub.push_back(k);
    QueryUnfolded(sub, depth + 1, cb, area);
  }
}

void CLQuadTree::Query(const CLBoundingBox& area, std::vector<ICollisionObject*>& out) const {
  scratch_.clear();
  QueryNode(root.get(), area);
  // Keys index the build list, so sorting gives build-list order whatever order the tree was
  // walked in.
  std::sort(scratch_.begin(), scratch_.end());
  for (uint32_t k : scratch_) {
    out.push_back(byKey_[k]);
    // Clearing each flag restores the all-zero taken_ that the next Query needs. out is only
    // appended to, never cleared.
    taken_[k] = 0;
  }
}

}  // namespace tl_collision_library
