// The sound manager and the module's component table.
#include <algorithm>

#include "drel/module.h"
#include "internal.h"

namespace drelsound {

CSoundManager::~CSoundManager() {
  std::vector<PlayingSound> all = std::move(playing_);
  all.clear();
  resourceManager_.reset();
}

bool CSoundManager::Init() {
  resourceManager_ = drel::CreateInstance<drelres::IResourceManager>("drelres.ResourceManager");
  return true;
}

drel::InterfacePtr<ISound> CSoundManager::LoadSound(const char* name, bool streamed) {
  if (!resourceManager_ || !name) return {};
  auto res = streamed ? resourceManager_->LoadStream(name) : resourceManager_->Load(name);
  return drel::Query<ISound>(res);
}

drel::InterfacePtr<ISound> CSoundManager::PlaySound(const char* name, bool streamed, int32_t id) {
  auto s = LoadSound(name, streamed);
  if (!s) return {};
  playing_.push_back({s, id, ++lastSerial_});
  s->Run(nullptr);
  return s;
}

void CSoundManager::StopAllSounds(int32_t id) {
  std::vector<PlayingSound> dropped;
  for (auto it = playing_.begin(); it != playing_.end();) {
    if (id == -1 || it->id == id) {
      dropped.push_back(std::move(*it));
      it = playing_.erase(it);
    } else {
      ++it;
    }
  }
}  // the sounds are released once the list no longer holds them

void CSoundManager::Seek(float) {
  // A sink of an end handed over on the way, or a sound that cannot say
  // whether it plays, that raises ends nothing: every record is looked at
  // (one whose sound did not answer stays), and the first failure is
  // raised once the walk is done.
  drel::FailureCollector failures;
  {
    CollectorScope ends(CollectFor::kEnds, &failures);
    DispatchEndNotices();
  }
  // Asking a sound whether it plays can run scripts (sinks of ends handed
  // over meanwhile) that play or stop sounds here: the walk goes over the
  // records as they were, skips those that left meanwhile, and drops the
  // records of the silent sounds that are still listed at its end.
  std::vector<PlayingSound> records = playing_;
  std::vector<PlayingSound> dropped;
  // Records stay in the order of their serials (a new one comes last), so
  // one is found again without a walk.
  auto listed = [this](uint64_t serial) {
    auto it = std::lower_bound(playing_.begin(), playing_.end(), serial,
                               [](const PlayingSound& p, uint64_t s) { return p.serial < s; });
    return it != playing_.end() && it->serial == serial ? it : playing_.end();
  };
  std::vector<uint64_t> silent;  // rising, as the records are
  for (const PlayingSound& r : records) {
    if (listed(r.serial) == playing_.end()) continue;
    bool playing = true;
    if (!AskCollectingEnds(failures, [&] { playing = r.sound->isPlaying(); }, r.sound.get()) || playing) continue;
    silent.push_back(r.serial);
  }
  // The silent records still listed leave in one pass; the rest keep their
  // order.
  dropped.reserve(silent.size());  // nothing below throws
  auto next = silent.begin();
  auto kept = playing_.begin();
  for (auto it = playing_.begin(); it != playing_.end(); ++it) {
    while (next != silent.end() && *next < it->serial) ++next;
    if (next != silent.end() && *next == it->serial) {
      dropped.push_back(std::move(*it));
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  playing_.erase(kept, playing_.end());
  // Let go of before an error is current again.
  records.clear();
  dropped.clear();
  failures.Rethrow();
}

namespace {
template <class T>
drel::InterfacePtr<drel::IObject> MakeHandler() {
  return drel::MakeComponent<T>();
}
const drel::ComponentEntry kComponents[] = {
    {"SoundSystem", &drel::MakeSingletonComponent<CSoundSystem>},
    {"SoundManager", &drel::MakeSingletonComponent<CSoundManager>},
    {"WavHandler", &MakeHandler<CWavHandler>},
    {"Mp3Handler", &MakeHandler<CMp3Handler>},
};
}  // namespace

drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, short_name, iid);
}

}  // namespace drelsound
