// A two-dimensional index over shapes that do not move: built once from a
// list of shapes, asked for the shapes near an area.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cl_object.h"

namespace tl_collision_library {

class CLQuadTreeNode {
 public:
  std::unique_ptr<CLQuadTreeNode> children[4];
  std::vector<ICollisionObject*> objects;  // not owned
  // For each object, the place where the build list first named it: the
  // order answers are given in.
  std::vector<uint32_t> keys;
  CLBoundingBox bounds;
  bool leaf = true;
  // An inner node whose four quadrants would each hold all of its objects:
  // its subtree is worked out by the queries that reach it, instead of being
  // stored as up to 4^10 copies of the same list. Answers are those of the
  // stored subtree.
  bool unfolded = false;
  int depth = 0;
};

class CLQuadTree {
 public:
  explicit CLQuadTree(const std::vector<ICollisionObject*>& objects);
  void Rebuild(const std::vector<ICollisionObject*>& objects);
  // Appends the objects of every leaf that overlaps the area, each once, in
  // the order of the build list (never by address, so every run gives the
  // same order).
  void Query(const CLBoundingBox& area, std::vector<ICollisionObject*>& out) const;
  const CLQuadTreeNode* Root() const { return root.get(); }

  static int MinCoordinate(const std::vector<ICollisionObject*>& objects, int axis);
  static int MaxCoordinate(const std::vector<ICollisionObject*>& objects, int axis);
  static CLBoundingBox ChildBounds(const CLBoundingBox& parent, int quadrant);

  int maxDepth = 10;
  int maxObjectsPerLeaf = 5;

 private:
  std::unique_ptr<CLQuadTreeNode> BuildNode(const std::vector<ICollisionObject*>& objects,
                                            const std::vector<uint32_t>& keys, int depth, const CLBoundingBox& bounds);
  void QueryNode(const CLQuadTreeNode* n, const CLBoundingBox& area) const;
  void QueryUnfolded(const std::vector<uint32_t>& keys, int depth, const CLBoundingBox& bounds,
                     const CLBoundingBox& area) const;
  void Take(const std::vector<uint32_t>& keys) const;
  std::unique_ptr<CLQuadTreeNode> root;
  std::vector<ICollisionObject*> byKey_;  // the build list
  std::vector<CLBoundingBox> boxes_;      // by key: the objects' boxes when built
  mutable std::vector<uint32_t> scratch_;
  mutable std::vector<uint8_t> taken_;  // by key: already in scratch_
};

}  // namespace tl_collision_library
