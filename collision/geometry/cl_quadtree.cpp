#include "cl_quadtree.h"

#include <algorithm>

namespace tl_collision_library {

CLQuadTree::CLQuadTree(const std::vector<ICollisionObject*>& objects) { Rebuild(objects); }

int CLQuadTree::MinCoordinate(const std::vector<ICollisionObject*>& objects, int axis) {
  int r = 1000000;
  for (ICollisionObject* o : objects) r = std::min(r, TruncToInt(o->GetBoundingBox().min[axis]));
  return r;
}

int CLQuadTree::MaxCoordinate(const std::vector<ICollisionObject*>& objects, int axis) {
  int r = 0;
  for (ICollisionObject* o : objects) r = std::max(r, TruncToInt(o->GetBoundingBox().max[axis]));
  return r;
}

void CLQuadTree::Rebuild(const std::vector<ICollisionObject*>& objects) {
  root.reset();
  CLBoundingBox b;
  b.SetMinXY(MinCoordinate(objects, 0), MinCoordinate(objects, 1));
  b.SetMaxXY(MaxCoordinate(objects, 0), MaxCoordinate(objects, 1));
  root = BuildNode(objects, 0, b);
}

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

std::unique_ptr<CLQuadTreeNode> CLQuadTree::BuildNode(const std::vector<ICollisionObject*>& objects, int depth,
                                                      const CLBoundingBox& bounds) {
  auto n = std::make_unique<CLQuadTreeNode>();
  n->objects = objects;
  n->bounds = bounds;
  if (depth != maxDepth && static_cast<int>(objects.size()) > maxObjectsPerLeaf) {
    n->leaf = false;
    CLBoundingBox cb[4];
    std::vector<ICollisionObject*> lists[4];
    for (int i = 0; i < 4; ++i) cb[i] = ChildBounds(bounds, i);
    for (ICollisionObject* o : objects) {
      CLBoundingBox ob = o->GetBoundingBox();
      for (int i = 0; i < 4; ++i)
        if (cb[i].Overlaps2D(ob)) lists[i].push_back(o);
    }
    // When every quadrant would hold all of the node's objects, splitting
    // changes no query answer (the quadrants cover the node), so the node
    // stays a leaf instead of growing four full copies per level.
    bool all = true;
    for (const auto& l : lists) all = all && l.size() == objects.size();
    if (all) {
      n->leaf = true;
      return n;
    }
    for (int i = 0; i < 4; ++i) n->children[i] = BuildNode(lists[i], depth + 1, cb[i]);
  }
  return n;
}

void CLQuadTree::QueryNode(const CLQuadTreeNode* n, const CLBoundingBox& area, std::vector<ICollisionObject*>& out) {
  if (!n || !area.Overlaps2D(n->bounds)) return;
  if (!n->leaf) {
    for (const auto& c : n->children) QueryNode(c.get(), area, out);
    return;
  }
  out.insert(out.end(), n->objects.begin(), n->objects.end());
}

void CLQuadTree::Query(const CLBoundingBox& area, std::vector<ICollisionObject*>& out) const {
  QueryNode(root.get(), area, out);
  std::sort(out.begin(), out.end(), std::less<ICollisionObject*>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace tl_collision_library
