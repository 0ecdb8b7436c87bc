// Resources, format handlers, notification sinks, preload handles and the
// resource manager.
#pragma once

#include <cstdint>

#include "drel/core.h"
#include "drelres/stream.h"

namespace drelres {

enum CloneType : int32_t {
  CLONE_STATE = 0,  // shares the loaded data, has its own state
  CLONE_DATA = 1,   // has its own copy of the data
};

enum ResourcePriority : int32_t {
  PRIORITY_LOWEST = 0,
  PRIORITY_LOW = 1,
  PRIORITY_DEFAULT = 2,
  PRIORITY_HIGH = 3,
  PRIORITY_HIGHEST = 4,
};

enum ResourceFlags : int32_t {
  RESFLAG_MODIFIED = 1,
  RESFLAG_SUBOBJECT = 2,
};

// Code of a notification, and the event type of a resource event.
enum ResourceNotification : int32_t {
  RES_CREATED = 0,
  RES_PRIORITY_CHANGED = 1,
  RES_MODIFIED = 2,
  RES_STORAGE_MODIFIED = 3,
  RES_FREED = 4,
};

// How a resource announces itself, in every module that makes resources:
// - its creator takes the first reference before sending RES_CREATED through
//   IResourceManager::Notify, so that a sink that takes and drops a reference
//   (any sink written in Python) cannot destroy it under its creator;
// - RES_FREED is sent from the final Release (a class's OnLastReference, the
//   count held at one); the object is destroyed afterwards only if no sink
//   kept a reference during the announcement;
// - its locator stays the same from RES_CREATED to RES_FREED.
struct IResource : drel::IObject {
  DREL_INTERFACE("drelres.IResource");
  // The name it was loaded under; empty for a resource made in memory.
  virtual const char* locator() = 0;
  virtual int32_t size() = 0;
  virtual void priority(ResourcePriority p) = 0;
  virtual ResourcePriority priority() = 0;
  virtual drel::InterfacePtr<IResource> Clone(CloneType type) = 0;
};

struct IResourceFormatHandler : drel::IObject {
  DREL_INTERFACE("drelres.IResourceFormatHandler");
  virtual drel::InterfacePtr<IResource> Load(const char* locator) = 0;
  virtual drel::InterfacePtr<IResource> LoadStream(const char* locator) = 0;
  virtual bool Save(IResource* resource, const char* locator) = 0;
  // The file extension served, without its dot ("png").
  virtual const char* format() = 0;
};

struct IResourceNotificationSink : drel::IObject {
  DREL_INTERFACE("drelres.IResourceNotificationSink");
  virtual void Notify(IResource* resource, ResourceNotification code) = 0;
};

struct IPreloadHandle : drel::IObject {
  DREL_INTERFACE("drelres.IPreloadHandle");
  virtual bool isLoaded() = 0;
  virtual drel::InterfacePtr<IResource> GetResource() = 0;
};

// What the resource manager's preload handles answer besides (scripts read
// it as the handle's `failed`).
struct IPreloadOutcome : drel::IObject {
  DREL_INTERFACE("drelres.IPreloadOutcome");
  // True once the preload ended without a resource: its stream did not
  // deliver its bytes or failed, no handler made a resource of them, or the
  // queue was flushed. It never becomes loaded then.
  virtual bool failed() = 0;
};

// "drelres.ResourceManager".
struct IResourceManager : drel::IObject {
  DREL_INTERFACE("drelres.IResourceManager");
  virtual drel::InterfacePtr<IResource> Load(const char* locator) = 0;
  virtual drel::InterfacePtr<IResource> LoadStream(const char* locator) = 0;
  virtual drel::InterfacePtr<IPreloadHandle> Preload(const char* locator) = 0;
  virtual void FlushPreloadQueue() = 0;
  virtual bool Save(IResource* resource, const char* locator) = 0;
  virtual void Advise(IResourceNotificationSink* sink) = 0;
  virtual void Unadvise(IResourceNotificationSink* sink) = 0;
  virtual void Notify(IResource* resource, ResourceNotification code) = 0;
  virtual bool RegisterFormatHandler(IResourceFormatHandler* handler) = 0;
  virtual bool UnregisterFormatHandler(const char* format) = 0;
  // Sum of the cached resources' sizes, saturated at INT32_MAX.
  virtual int32_t cacheBytes() = 0;
  virtual int32_t NumPreloadElements() = 0;
  virtual void ProcessPreloading() = 0;
  virtual void verboseOutput(bool on) = 0;
  virtual bool verboseOutput() = 0;
};

}  // namespace drelres
