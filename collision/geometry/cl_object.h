// Shapes of the collision geometry and their double dispatch: every
// operation comes as three overloads (other shape as cylinder, box, sphere)
// and a dispatcher on the other shape's kind.
#pragma once

#include <vector>

#include "cl_types.h"

namespace tl_collision_library {

// These values drive every dispatcher's static_cast. SHAPE_RINK_PIECE is handled only by classes
// that override the dispatchers.
enum ShapeKind { SHAPE_NONE = 0, SHAPE_SPHERE = 1, SHAPE_BOX = 2, SHAPE_CYLINDER = 3, SHAPE_RINK_PIECE = 4 };
// Rink pieces all share one shape kind and are told apart by this value.
enum SpecialType { SPECIAL_NONE = 0, SPECIAL_RINK_CORNER = 1001, SPECIAL_BOARDS = 1002, SPECIAL_GOAL = 1003 };
enum MovementMode { MOVEMENT_STRAIGHT = 0, MOVEMENT_CIRCULAR = 1 };
// These values are held in the signal fields of CCollisionGoal and CCollisionCylinderExt.
enum CollisionSignal { CS_NO_SIGNAL = 0, CS_GOAL_SCORED = 1, CS_DIRECT_COLLISION = 2 };

class ICollisionObject;
class CCollisionCylinder;
class CCollisionBox;
class CCollisionSphere;

struct ContactInfo {
  // FillContactInfo writes this normal, and the sphere averages normals across its contacts.
  CLVector3D normal;
};

// The contacts of one step: not owned.
using ContactList = std::vector<ICollisionObject*>;

// Copying is deleted: contact lists hold plain pointers, and orbitPartner is compared by address.
class ICollisionObject {
 public:
  ICollisionObject(int kind, int special) : shapeKind(kind), specialType(special) {}
  ICollisionObject(const ICollisionObject&) = delete;
  ICollisionObject& operator=(const ICollisionObject&) = delete;

  // Must match the object's real class, because dispatchers static_cast on it.
  const int shapeKind;
  const int specialType;
  // Together with shapeKind, these decide IsSameObject.
  int objectType = 0;
  int objectId = 0;
  // The per-unit-of-time displacement: shown code moves centres by velocity·time, and PushOut
  // steps back by velocity·e.
  CLVector3D velocity;

  virtual bool Intersects(CCollisionCylinder& o, CLDistance3D& d);
  virtual bool Intersects(CCollisionBox& o, CLDistance3D& d);
  virtual bool Intersects(CCollisionSphere& o, CLDistance3D& d);
  // The typed overloads hold the pair logic; this untyped one only forwards by the other shape's
  // kind.
  virtual bool Intersects(ICollisionObject& o, CLDistance3D& d);

  virtual bool IsApproaching(CCollisionCylinder& o, CLDistance3D& d);
  virtual bool IsApproaching(CCollisionBox& o, CLDistance3D& d);
  virtual bool IsApproaching(CCollisionSphere& o, CLDistance3D& d);
  virtual bool IsApproaching(ICollisionObject& o, CLDistance3D& d);

  virtual bool Respond(CCollisionCylinder& o, CLDistance3D& d, float& time);
  virtual bool Respond(CCollisionBox& o, CLDistance3D& d, float& time);
  virtual bool Respond(CCollisionSphere& o, CLDistance3D& d, float& time);
  virtual bool Respond(ICollisionObject& o, CLDistance3D& d, float& time);

  virtual bool RewindToContact(CCollisionCylinder& o, CLDistance3D& d, float& time);
  virtual bool RewindToContact(CCollisionBox& o, CLDistance3D& d, float& time);
  virtual bool RewindToContact(CCollisionSphere& o, CLDistance3D& d, float& time);
  // The dispatcher returns true without dispatching when velocity or time is zero.
  virtual bool RewindToContact(ICollisionObject& o, CLDistance3D& d, float& time);

  // With advance set, implementations move by the remaining time and set it to 0.
  virtual void ResolveContacts(ContactList& contacts, float& time, bool advance);
  virtual void ResolveContact(CCollisionCylinder& o, float& time, CLDistance3D& d, bool advance);
  virtual void ResolveContact(CCollisionBox& o, float& time, CLDistance3D& d, bool advance);
  virtual void ResolveContact(CCollisionSphere& o, float& time, CLDistance3D& d, bool advance);

  virtual bool IsRestingOn(CCollisionCylinder& o, CLDistance3D& d);
  virtual bool IsRestingOn(CCollisionBox& o, CLDistance3D& d);
  virtual bool IsRestingOn(CCollisionSphere& o, CLDistance3D& d);
  virtual bool IsRestingOn(ICollisionObject& o, CLDistance3D& d);

  // Returns the shape's point nearest p; the base returns p unchanged.
  virtual CLPoint3D GetPosition(const CLPoint3D& p);
  virtual CLBoundingBox GetBoundingBox() = 0;
  virtual CLBoundingBox GetSweptBoundingBox() = 0;
  virtual ~ICollisionObject() = default;

  // Axis 0, 1 or 2: the time along velocity that the offset on that axis needs to reach contact.
  virtual float GetPenetration(CCollisionCylinder& o, CLDistance3D& d, int axis);
  virtual float GetPenetration(CCollisionBox& o, CLDistance3D& d, int axis);
  virtual float GetPenetration(CCollisionSphere& o, CLDistance3D& d, int axis);
  virtual float GetPenetration(ICollisionObject& o, CLDistance3D& d, int axis);

  virtual void FillContactInfo(CCollisionCylinder& o, CLDistance3D& d, ContactInfo& c);
  virtual void FillContactInfo(CCollisionBox& o, CLDistance3D& d, ContactInfo& c);
  virtual void FillContactInfo(CCollisionSphere& o, CLDistance3D& d, ContactInfo& c);
  virtual void FillContactInfo(ICollisionObject& o, CLDistance3D& d, ContactInfo& c);

 protected:
  // The push-out loop shared by the sphere and the cylinder: step back along
  // the velocity by penetration times until the shapes no longer intersect.
  bool PushOut(ICollisionObject& o, CLDistance3D& d, float& time, CLPoint3D& center);
};

bool IsSameObject(const ICollisionObject& a, const ICollisionObject& b);
bool ContainsSameObject(const ContactList& contacts, const ICollisionObject& x);

// Brings every base overload into scope, so overriding one overload doesn't hide the others of the
// same name.
#define TL_USING_COLLISION_OPS(Base)    \
  using Base::Intersects;               \
  using Base::IsApproaching;            \
  using Base::Respond;                  \
  using Base::RewindToContact;          \
  using Base::ResolveContact;           \
  using Base::IsRestingOn;              \
  using Base::GetPenetration;           \
  using Base::FillContactInfo

// The box's geometry is the min and max inherited from CLBoundingBox.
class CCollisionBox : public ICollisionObject, public CLBoundingBox {
 public:
  CCollisionBox() : ICollisionObject(SHAPE_BOX, SPECIAL_NONE) {}
  TL_USING_COLLISION_OPS(ICollisionObject);

  bool Intersects(CCollisionBox& o, CLDistance3D& d) override;
  CLPoint3D GetPosition(const CLPoint3D& p) override;
  CLBoundingBox GetBoundingBox() override;
  CLBoundingBox GetSweptBoundingBox() override;

 protected:
  // Lets rink pieces reuse box geometry under their own kind and special type.
  CCollisionBox(int kind, int special) : ICollisionObject(kind, special) {}
};

class CCollisionSphere : public ICollisionObject, public CLSphere {
 public:
  CCollisionSphere() : ICollisionObject(SHAPE_SPHERE, SPECIAL_NONE) {}
  TL_USING_COLLISION_OPS(ICollisionObject);

  bool Intersects(CCollisionCylinder& o, CLDistance3D& d) override;
  bool Intersects(CCollisionBox& o, CLDistance3D& d) override;
  bool IsApproaching(CCollisionCylinder& o, CLDistance3D& d) override;
  bool IsApproaching(CCollisionBox& o, CLDistance3D& d) override;
  bool Respond(CCollisionCylinder& o, CLDistance3D& d, float& time) override;
  bool Respond(CCollisionBox& o, CLDistance3D& d, float& time) override;
  bool RewindToContact(CCollisionCylinder& o, CLDistance3D& d, float& time) override;
  bool RewindToContact(CCollisionBox& o, CLDistance3D& d, float& time) override;
  void ResolveContacts(ContactList& contacts, float& time, bool advance) override;
  bool IsRestingOn(CCollisionCylinder& o, CLDistance3D& d) override;
  bool IsRestingOn(CCollisionBox& o, CLDistance3D& d) override;
  CLBoundingBox GetBoundingBox() override;
  CLBoundingBox GetSweptBoundingBox() override;
  float GetPenetration(CCollisionCylinder& o, CLDistance3D& d, int axis) override;
  float GetPenetration(CCollisionBox& o, CLDistance3D& d, int axis) override;
  void FillContactInfo(CCollisionCylinder& o, CLDistance3D& d, ContactInfo& c) override;
  void FillContactInfo(CCollisionBox& o, CLDistance3D& d, ContactInfo& c) override;
};

// With only a protected constructor, a cylinder is made through derived classes such as
// CCollisionCylinderExt or CCollisionRinkCorner.
class CCollisionCylinder : public ICollisionObject, public CLCylinder {
 public:
  TL_USING_COLLISION_OPS(ICollisionObject);

  // MOVEMENT_CIRCULAR keeps the cylinder orbiting a partner. Straight responses set it back.
  int movementMode = MOVEMENT_STRAIGHT;
  // Not owned; compared by address in Respond to spot contacts with a different cylinder.
  ICollisionObject* orbitPartner = nullptr;
  // The partner's horizontal centre, recorded when the orbit starts; RevolutionDirection and
  // CircularRespond measure against it.
  CLPoint2D orbitCenter;

  bool Intersects(CCollisionCylinder& o, CLDistance3D& d) override;
  bool Intersects(CCollisionBox& o, CLDistance3D& d) override;
  bool Intersects(CCollisionSphere& o, CLDistance3D& d) override;
  bool IsApproaching(CCollisionCylinder& o, CLDistance3D& d) override;
  bool Respond(CCollisionCylinder& o, CLDistance3D& d, float& time) override;
  bool Respond(CCollisionBox& o, CLDistance3D& d, float& time) override;
  bool RewindToContact(CCollisionCylinder& o, CLDistance3D& d, float& time) override;
  bool RewindToContact(CCollisionBox& o, CLDistance3D& d, float& time) override;
  void ResolveContacts(ContactList& contacts, float& time, bool advance) override;
  void ResolveContact(CCollisionCylinder& o, float& time, CLDistance3D& d, bool advance) override;
  void ResolveContact(CCollisionBox& o, float& time, CLDistance3D& d, bool advance) override;
  CLBoundingBox GetBoundingBox() override;
  CLBoundingBox GetSweptBoundingBox() override;
  float GetPenetration(CCollisionCylinder& o, CLDistance3D& d, int axis) override;
  float GetPenetration(CCollisionBox& o, CLDistance3D& d, int axis) override;

  // PlaceOutside moves only x and y and refreshes d. RevolutionDirection returns −1, 0 or 1.
  void PlaceOutside(ICollisionObject& o, CLDistance3D& d);
  int RevolutionDirection() const;
  bool CircularRespond(CCollisionCylinder& o, CLDistance3D& d, float& time);
  bool CircularRespond(CCollisionBox& o, CLDistance3D& d, float& time);
  bool OrbitCorner(CCollisionBox& o, CLDistance3D& d, CLPoint2D& p);

 protected:
  CCollisionCylinder(int kind, int special) : ICollisionObject(kind, special) {}
  // The horizontal contact search shared with the sphere.
  friend class CCollisionSphere;
};

class CCollisionBoards : public CCollisionBox {
 public:
  CCollisionBoards() : CCollisionBox(SHAPE_RINK_PIECE, SPECIAL_BOARDS) {}
  int orientation = 0;
};

class CCollisionGoal : public CCollisionBox {
 public:
  CCollisionGoal() : CCollisionBox(SHAPE_RINK_PIECE, SPECIAL_GOAL) {}
  CLPoint3D internalMin;
  CLPoint3D internalMax;
  int orientation = 0;
  int signal = CS_NO_SIGNAL;
};

// Its kind is SHAPE_RINK_PIECE, so the base dispatchers don't treat it as a cylinder.
class CCollisionRinkCorner : public CCollisionCylinder {
 public:
  CCollisionRinkCorner() : CCollisionCylinder(SHAPE_RINK_PIECE, SPECIAL_RINK_CORNER) {}
  int orientation = 0;
};

// The cylinder of the moving players: it also meets the rink pieces and
// raises collision signals.
class CCollisionCylinderExt : public CCollisionCylinder {
 public:
  CCollisionCylinderExt() : CCollisionCylinder(SHAPE_CYLINDER, SPECIAL_NONE) {}
  // Base name here is CCollisionCylinder, so the cylinder's overrides stay visible next to the new
  // overloads.
  TL_USING_COLLISION_OPS(CCollisionCylinder);

  int signal = CS_NO_SIGNAL;

  // These dispatchers are overridden so the rink-piece overloads below can be reached.
  bool Intersects(ICollisionObject& o, CLDistance3D& d) override;
  bool IsApproaching(ICollisionObject& o, CLDistance3D& d) override;
  bool Respond(CCollisionCylinder& o, CLDistance3D& d, float& time) override;
  bool Respond(CCollisionBox& o, CLDistance3D& d, float& time) override;
  bool Respond(ICollisionObject& o, CLDistance3D& d, float& time) override;
  bool RewindToContact(ICollisionObject& o, CLDistance3D& d, float& time) override;
  void ResolveContacts(ContactList& contacts, float& time, bool advance) override;

  virtual bool Intersects(CCollisionGoal& o, CLDistance3D& d);
  virtual bool Intersects(CCollisionBoards& o, CLDistance3D& d);
  virtual bool Intersects(CCollisionRinkCorner& o, CLDistance3D& d);
  virtual bool IsApproaching(CCollisionGoal& o, CLDistance3D& d);
  virtual bool IsApproaching(CCollisionBoards& o, CLDistance3D& d);
  virtual bool IsApproaching(CCollisionRinkCorner& o, CLDistance3D& d);
  virtual bool Respond(CCollisionGoal& o, CLDistance3D& d, float& time);
  virtual bool Respond(CCollisionBoards& o, CLDistance3D& d, float& time);
  virtual bool Respond(CCollisionRinkCorner& o, CLDistance3D& d, float& time);
  virtual void ResolveContact(CCollisionBoards& o, float& time, CLDistance3D& d, bool advance);
  virtual void ResolveContact(CCollisionRinkCorner& o, float& time, CLDistance3D& d, bool advance);

 private:
  bool RespondBoxOrGoal(CCollisionBox& b, CCollisionGoal* goal);
};

// Direction from (ax, ay) to (bx, by) in degrees in [0, 360): 0 east (+x),
// 90 north (-y).
double HeadingDegrees(double ax, double ay, double bx, double by);

}  // namespace tl_collision_library
