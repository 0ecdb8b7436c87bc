// The core library as the modules use it: component creation by id, the
// module registry, identity tokens, exit hooks and the system component.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drel/object.h"
#include "drel/seq.h"

extern "C" {

// A module's component factory: short name and interface id to one reference
// of that interface, or null.
typedef drel::IObject* (*DrelCreateComponentFn)(const char* short_name, const drel::InterfaceId* iid);
// A module's type lookup: short type name to its Python type object, or null.
typedef void* (*DrelGetPyTypeFn)(const char* short_name);
// Makes a module known to the core by importing it; 0 on success.
typedef int (*DrelModuleImporterFn)(const char* module);

// Component id ("drelscene.Transform") and interface id to one reference
// owned by the caller, or null.
DREL_EXPORT drel::IObject* DrelCreateInstance(const char* component_id, const drel::InterfaceId* iid);

// Registers (or replaces) a module's two entry points. Either may be null.
DREL_EXPORT void DrelRegisterModule(const char* module, DrelCreateComponentFn create, DrelGetPyTypeFn get_type);
DREL_EXPORT void DrelUnregisterModule(const char* module);
DREL_EXPORT int DrelIsModuleRegistered(const char* module);

// Qualified type name ("drelscene.Point") to the type object, or null.
DREL_EXPORT void* DrelFindPyType(const char* qualified_name);

// Set by the Python side of the core: imports modules on demand.
DREL_EXPORT void DrelSetModuleImporter(DrelModuleImporterFn importer);

// A 32-bit token for an object identity, stable while the object lives and
// not reused soon after it dies. Tokens start above every event class.
DREL_EXPORT uint32_t DrelIdentityToken(const void* identity);
// The identity a live token stands for, or null.
DREL_EXPORT const void* DrelIdentityFromToken(uint32_t token);
// How many identities holding a token have died so far. While it is
// unchanged, every identity found alive by DrelIdentityFromToken is alive
// still, so holders of several tokens can skip checking them again.
DREL_EXPORT uint64_t DrelIdentityForgetCount(void);

// Runs the exit hooks (last registered first); later calls do nothing until
// new hooks are registered.
DREL_EXPORT void DrelRunExitHooks(void);

// A per-thread pointer shared by every module (each module has its own copy
// of the code that uses it, the scene element base among them), null until
// set; null for a slot past the last.
enum { DREL_SLOT_SCENE_WALK, DREL_SLOT_SCENE_RELEASE, DREL_THREAD_SLOTS };
DREL_EXPORT void** DrelThreadSlot(int slot);

// A pointer of the whole process shared by every module, null until set;
// null for a slot past the last. Read and written only under the shared
// lock, which nothing holds while it waits on anything but memory (a fork
// waits until it is free).
enum { DREL_SHARED_SCENE_EDITS, DREL_SHARED_SLOTS };
DREL_EXPORT void** DrelSharedSlot(int slot);
DREL_EXPORT void DrelSharedLock(void);
DREL_EXPORT void DrelSharedUnlock(void);

// Results that scripts' operations hand native callers by pointer (a text,
// a struct) are kept in counted blocks of bytes (DrelKept), each held by the
// result scope of the thread that asked for it: by the innermost scope open
// when it was asked, until that scope ends. Every way into native code opens
// a scope: a script's call (the binding kit does it), a wrapper's release, a
// run no caller waits for, an exit hook, a native thread's call into a
// script; native code that runs for a long time opens its own and recycles
// it (drel::ResultScope). What native code running outside all of these
// asks for is held until its thread ends.
typedef struct DrelKept DrelKept;
// A new block holding a copy of the bytes and a zero byte after them, with
// one reference (the caller's); null when memory is short.
DREL_EXPORT DrelKept* DrelKept_New(const void* bytes, size_t size);
DREL_EXPORT void DrelKept_Release(DrelKept* kept);
// The bytes, aligned for any struct; they never change.
DREL_EXPORT const void* DrelKept_Data(const DrelKept* kept);
DREL_EXPORT size_t DrelKept_Size(const DrelKept* kept);
// The innermost scope of this thread holds one reference to the block (once
// however often it is asked). 0 when memory is short.
DREL_EXPORT int DrelKept_Hold(DrelKept* kept);
// The bytes as a block held by the innermost scope of this thread: the block
// that scope holds for the same `key` (a place in a server) when its bytes
// are the same, else a new one. Null when memory is short.
DREL_EXPORT const void* DrelKept_HoldBytes(const void* key, const void* bytes, size_t size);
// Blocks alive in the process (for tests).
DREL_EXPORT size_t DrelKept_LiveCount(void);

// The result scopes open on this thread: `depth` scopes, of which those up
// to `held` may hold blocks (level 0 stands for no scope).
typedef struct DrelResultScopes {
  uint32_t depth;
  uint32_t held;
} DrelResultScopes;
DREL_EXPORT DrelResultScopes* DrelResultScopes_Current(void);
// Releases what the scopes from `level` up hold (level > 0).
DREL_EXPORT void DrelResultScopes_Drop(DrelResultScopes* scopes, uint32_t level);
}

namespace drel {

constexpr uint32_t kFirstIdentityToken = 0x01000000u;

template <class I>
InterfacePtr<I> CreateInstance(const char* component_id) {
  return InterfacePtr<I>::adopt(static_cast<I*>(DrelCreateInstance(component_id, &I::kIid)));
}

inline uint32_t IdentityToken(IObject* o) { return o ? DrelIdentityToken(o->GetIdentity()) : 0; }

// A result scope for its lifetime (see DrelKept above). A native loop that
// runs scripts again and again (the event loop) opens one and recycles it
// between its rounds, where none of its own code holds a result any more.
class ResultScope {
 public:
  ResultScope() : scopes_(DrelResultScopes_Current()), level_(++scopes_->depth) {}
  ~ResultScope() {
    if (scopes_->held >= level_) DrelResultScopes_Drop(scopes_, level_);
    scopes_->depth = level_ - 1;
  }
  ResultScope(const ResultScope&) = delete;
  ResultScope& operator=(const ResultScope&) = delete;

  // Lets go of the results asked for in this scope so far. Only where no
  // code of the scope still uses one, and not from a scope opened inside.
  void Recycle() {
    if (scopes_->depth == level_ && scopes_->held >= level_) DrelResultScopes_Drop(scopes_, level_);
  }

 private:
  DrelResultScopes* scopes_;
  uint32_t level_;
};

// Timing of one profile entry; entries are kept in milliseconds.
struct ProfileInfo {
  double time;     // time in the last frame
  double average;  // running average over frames
  double peak;     // largest time of one frame since the entry was added
};

struct IProfileEntry : IObject {
  DREL_INTERFACE("drel.IProfileEntry");
  // Stays at one address for the entry's life.
  virtual const char* name() = 0;
  virtual const ProfileInfo* info() = 0;
};

struct IProfileEntrySeq : IInterfaceSeq<IProfileEntrySeq, IProfileEntry> {
  DREL_INTERFACE("drel.IProfileEntrySeq");
};

struct IProfiler : IObject {
  DREL_INTERFACE("drel.IProfiler");
  // Length of the last frame in milliseconds; never 0.
  virtual double frameTime() = 0;
  virtual void AddEntry(const char* name) = 0;
  virtual void RemoveEntry(const char* name) = 0;
  virtual void StartTiming(const char* name) = 0;
  // Stopping "Render time" ends the frame.
  virtual void StopTiming(const char* name) = 0;
  virtual InterfacePtr<IProfileEntrySeq> entries() = 0;
};

struct ISystem : IObject {
  DREL_INTERFACE("drel.ISystem");
  virtual InterfacePtr<IProfiler> profiler() = 0;
  virtual InterfacePtr<IUInt32Seq> CreateUInt32Seq() = 0;
  virtual InterfacePtr<IByteSeq> CreateByteSeq() = 0;
  virtual InterfacePtr<IFloatSeq> CreateFloatSeq() = 0;
};

// Names of the profile entries the modules time.
namespace profile {
constexpr const char* kPreloading = "z Preloading";
constexpr const char* k8888Images = "8888 images";
constexpr const char* k565Images = "565 images";
constexpr const char* k555Images = "555 images";
constexpr const char* kAPal8Images = "APAL8 images";
constexpr const char* kFinalBlit = "Final blit";
constexpr const char* kEmptyBuffer = "Empty buffer";
constexpr const char* kProfileGraph = "Profile graph";
constexpr const char* kRenderTime = "Render time";
}  // namespace profile

}  // namespace drel
