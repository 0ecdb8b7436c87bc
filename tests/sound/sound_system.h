// The sound system as the sound tests run it: over the manual back end
// (the tests pull the mixed frames), with the real resource module and the
// CD drive a factory makes.
#pragma once

#include <cstdint>
#include <vector>

#include "drel/module.h"
#include "internal.h"
#include "stream_manager.h"

namespace drelsound_test {

class RunningSoundSystem {
 public:
  // Both are null when it did not start.
  void Start(drelsound::CdDriveFactory cd) {
    DrelRegisterModule("drelres", &drelres::CreateComponent, nullptr);
    DrelRegisterModule("drelsound", &drelsound::CreateComponent, nullptr);
    drelsound::SetBackendFactory([] { return drelaudio::CreateBackend("manual"); });
    drelsound::SetCdDriveFactory(cd);
    system = drel::CreateInstance<drelsound::ISoundSystem>("drelsound.SoundSystem");
    if (system) rm = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  }
  void Stop() {
    rm.reset();
    if (system) static_cast<drelsound::CSoundSystem*>(system.get())->Shutdown();
    system.reset();
    drelsound::SetCdDriveFactory(nullptr);
    drelsound::SetBackendFactory(nullptr);
  }
  // Mixes the next frames of the output (2 samples each).
  static std::vector<int16_t> Pull(uint32_t frames) {
    return static_cast<drelaudio::ManualBackend*>(drelsound::ActiveMixer()->backend())->Pull(frames);
  }

  drel::InterfacePtr<drelsound::ISoundSystem> system;
  drel::InterfacePtr<drelres::IResourceManager> rm;
};

}  // namespace drelsound_test
