// Fuzz target: sequences of calls on a sprite and a talking sprite over
// animations that change under them: frames inserted and erased (the
// current one included), layers replaced, renamed, moved, given other
// images (palettised, run-length compressed, none) or other image flags,
// frame rates of any value (zero, negative, NaN), palettes; meanwhile the
// sprites are moved, flipped, masked, seeked, run and stopped, rendered
// through a camera, hit-tested with a point collider, their layer flags
// set, and the talking sprite speaks lines with cue tokens, blinks on a
// random source of the input and follows a mouth playback added as a child.
// Every image queued lies in the animation; nothing reads outside an image.
//
// Input: operations, each an opcode byte and its arguments (see below).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../events/manager.h"
#include "../events/streamdata.h"
#include "fuzz_reader.h"
#include "helpers.h"

namespace {

using namespace spritetest;
using drelsprite::ITalkieSprite;

struct Pools {
  std::vector<InterfacePtr<IImageBase>> images;
  InterfacePtr<IPalette> palette;
};
Pools* g = nullptr;

const char* const kNames[] = {"BODY", "BLINK1", "BLINK2", "BLINKMASK", "MOUTH", "", "BLINK20", "BLINK0"};

uint32_t g_seed = 1;
uint32_t NextRandom() {
  g_seed = g_seed * 1103515245u + 12345u;
  return (g_seed >> 8) & 0x7fffffff;
}

void SetUp() {
  if (g) return;
  RegisterModules();
  drelsprite::SetRandomSource(&NextRandom);
  g = new Pools;
  g->palette = Palette({0x00000000u, 0xFF112233u, 0x80FFFFFFu, 0xFF00FF00u});
  auto opaque = Solid(8, 6, 0xFF00FF00u);
  auto half = Solid(5, 9, 0x80FF0000u);
  auto wide = Solid(40, 2, 0xFF0000FFu);
  auto pal = MakeImage(7, 7, PXL_PAL8);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 7; ++x) PutPixel(pal.get(), x, y, uint32_t(x + y) % 6);  // indices past the palette too
  auto rgb565 = MakeImage(3, 4, PXL_R5G6B5);
  for (auto& img : {opaque, half, wide, pal, rgb565}) g->images.push_back(InterfacePtr<IImageBase>(img.get()));
  if (auto rle = half->Compress(COMPRESS_DRLE)) g->images.push_back(InterfacePtr<IImageBase>(rle.get()));
  pal->palette(g->palette.get());
}

float AnyFloat(fuzzinput::Reader& in) {
  const uint8_t b = in.Byte();
  switch (b % 8) {
    case 0: return std::nanf("");
    case 1: return INFINITY;
    case 2: return -1.0f;
    case 3: return 0.0f;
    case 4: return 1e9f;
    default: return float(int8_t(in.Byte())) / 8.0f;
  }
}

InterfacePtr<IImageFrame> NewFrame(fuzzinput::Reader& in) {
  std::vector<LayerSpec> layers;
  const uint8_t n = in.Byte() % 4;
  for (uint8_t i = 0; i < n; ++i) {
    const uint8_t b = in.Byte();
    layers.push_back({kNames[b % std::size(kNames)], float(int8_t(in.Byte())), float(int8_t(in.Byte())),
                      b & 0x80 ? int32_t(1) << (b >> 3 & 15) : 0,
                      b % 7 == 6 ? nullptr : g->images[in.Byte() % g->images.size()]});
  }
  auto anim = Anim({layers});
  return anim->frames()->GetItem(0);
}

// The images a render target got must be images of the pool.
void CheckQueued(Screen& screen) {
  for (const auto& r : screen.images()) {
    bool known = false;
    for (const auto& img : g->images) known |= img.get() == r.image.get();
    if (!known) __builtin_trap();
  }
  screen.images().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  fuzzinput::Reader in{data, size};
  g_seed = in.Byte();
  // Two animations the sprites share, a sprite and a talking sprite.
  std::vector<InterfacePtr<IImageAnim>> anims;
  for (int i = 0; i < 2; ++i) {
    anims.push_back(Anim({}, 10.0f));
    for (int f = 0; f < 3; ++f) anims[i]->frames()->Insert(f, NewFrame(in).get());
  }
  auto sprite = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  auto talkie = drel::CreateInstance<ITalkieSprite>("drelsprite.TalkieSprite");
  auto events = drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
  if (!sprite || !talkie || !events) __builtin_trap();
  ISprite* sprites[] = {sprite.get(), talkie.get()};
  Screen screen;
  auto collider = drel::DrelObject<PointCollider>::Create();
  std::vector<InterfacePtr<Line>> lines;
  std::vector<InterfacePtr<drelevents::IEventStreamPlayback>> playbacks;

  for (int op = 0; op < 250 && !in.empty(); ++op) {
    const uint8_t code = in.Byte();
    ISprite* s = sprites[code >> 7];
    IImageAnim* a = anims[(code >> 6) & 1].get();
    switch (code % 32) {
      // ---- the animations change ----
      case 0: a->frames()->Insert(int32_t(int8_t(in.Byte())), NewFrame(in).get()); break;
      case 1: a->frames()->Erase(int32_t(int8_t(in.Byte()))); break;
      case 2:
        if (auto f = a->frames()->GetItem(int32_t(in.Byte() % 4))) f->layers(NewFrame(in)->layers().get());
        break;
      case 3:
        if (auto f = a->frames()->GetItem(int32_t(in.Byte() % 4)))
          if (auto l = f->layers()->GetItem(int32_t(in.Byte() % 4))) {
            const uint8_t b = in.Byte();
            switch (b % 4) {
              case 0: l->image(b & 4 ? nullptr : g->images[(b >> 3) % g->images.size()].get()); break;
              case 1: l->name(kNames[(b >> 2) % std::size(kNames)]); break;
              case 2: l->imageFlags(int32_t(in.Word())); break;
              case 3: {
                const drelscene::Point p{AnyFloat(in), AnyFloat(in), 0};
                l->pos(&p);
                break;
              }
            }
          }
        break;
      case 4: a->framesPerSecond(AnyFloat(in)); break;
      case 5: a->palette(in.Byte() & 1 ? g->palette.get() : nullptr); break;
      case 6:
        if (auto f = a->frames()->GetItem(int32_t(in.Byte() % 4))) {
          const drelscene::Point p{AnyFloat(in), AnyFloat(in), 0};
          f->pos(&p);
        }
        break;
      // ---- the sprites ----
      case 7: {
        const uint8_t b = in.Byte();
        s->anim(b % 3 == 2 ? nullptr : anims[b % 3].get());
        break;
      }
      case 8: s->currentFrame(in.Byte() < 200 ? in.Byte() % 5 : in.Word()); break;
      case 9: s->time(AnyFloat(in)); break;
      case 10: s->Seek(AnyFloat(in)); break;
      case 11: s->Run(nullptr); break;
      case 12: s->Stop(nullptr); break;
      case 13: s->Pause(); break;
      case 14: s->loopCount(int32_t(in.Byte() % 4)); break;
      case 15: s->rate(AnyFloat(in)); break;
      case 16: {
        const drelscene::Point p{AnyFloat(in), AnyFloat(in), AnyFloat(in)};
        s->position(&p);
        break;
      }
      case 17: {
        const uint8_t b = in.Byte();
        s->hFlip(b & 1);
        s->vFlip(b & 2);
        s->opacity(b & 4 ? AnyFloat(in) : 1.0f);
        break;
      }
      case 18: s->renderMask(int32_t(in.Word())); break;
      case 19: {
        const uint8_t b = in.Byte();
        s->SetLayerFlag(kNames[b % std::size(kNames)], int32_t(in.Byte()), b & 0x80);
        s->GetLayerFlag(kNames[b % std::size(kNames)], drelsprite::LF_LAYER_ON);
        break;
      }
      case 20:
        s->Render(screen.cam());
        s->renderRect();
        CheckQueued(screen);
        break;
      case 21: {
        collider->kind = drelscene::ColliderType(in.Byte() % 3);
        collider->at = drelscene::Point{AnyFloat(in), AnyFloat(in), 0};
        collider->limit = AnyFloat(in);
        s->Intersect(collider.get());
        collider->hits.clear();
        break;
      }
      case 22:
        s->GetFrame(int32_t(int8_t(in.Byte())));
        s->frameCount();
        s->duration();
        break;
      // ---- the talking sprite ----
      case 23: {
        auto line = drel::DrelObject<Line>::Create();
        line->token = int32_t(int8_t(in.Byte()));
        lines.push_back(line);
        auto series = talkie->talkies();
        series->sounds()->Insert(int32_t(series->sounds()->Size()), line.get());
        if (in.Byte() & 1) series->Run(nullptr);
        break;
      }
      case 24:
        if (!lines.empty()) {
          Line* l = lines[in.Byte() % lines.size()].get();
          const uint8_t b = in.Byte();
          l->playing = b & 1;
          l->token = int32_t(int8_t(in.Byte()));
          l->t = AnyFloat(in);
          if (b & 2) l->Stop(nullptr);
        }
        break;
      case 25: talkie->blinkEnabled(in.Byte() & 1); break;
      case 26: {
        // A mouth playback of a few events, added as a child.
        auto seq = drel::NewSeq<drelevents::IStreamEventSeq>();
        const uint8_t n = in.Byte() % 4;
        for (uint8_t i = 0; i < n; ++i) {
          auto e = drel::DrelObject<drelevents::CStreamEvent>::Create();
          e->timestamp_ = float(in.Byte()) / 16.0f;
          e->event_ = drelevents::Event{drelsprite::CLASS_TALKIE_MOUTH, uint32_t(1) << (in.Byte() % 16), 0.0f, 0, 0};
          seq->Insert(int32_t(seq->Size()), e.get());
        }
        auto pb = events->CreateEventStreamPlayback("mouth");
        if (!pb) break;
        pb->stream(drel::DrelObject<drelevents::CEventStream>::Create(seq, "mouth").get());
        playbacks.push_back(pb);
        talkie->AddChild(pb.get());
        pb->Run(nullptr);
        break;
      }
      case 27:
        if (!playbacks.empty()) {
          auto& pb = playbacks[in.Byte() % playbacks.size()];
          const uint8_t b = in.Byte();
          if (b & 1) talkie->RemoveChild(pb.get());
          else if (b & 2) pb->Stop(nullptr);
          else pb->Seek(float(b >> 2) / 16.0f);
        }
        break;
      case 28: {
        // The main loop's drain: every queued event to its receivers.
        auto* m = static_cast<drelevents::CEventManager*>(events.get());
        drelevents::Event e{};
        for (int i = 0; i < 64 && m->DequeueEvent(&e); ++i) m->DispatchEvent(e);
        break;
      }
      case 29: {
        // A sprite as the talking sprite's child, or taken away.
        if (in.Byte() & 1) talkie->AddChild(sprite.get());
        else talkie->RemoveChild(sprite.get());
        break;
      }
      case 30: talkie->talkies()->Clear(); break;
      case 31:
        if (auto f = s->GetFrame(int32_t(s->currentFrame())))
          if (auto seq = f->layers()) seq->Erase(int32_t(in.Byte() % 4));
        break;
    }
  }
  // Everything this input made goes away, events and children included.
  talkie->RemoveChild(sprite.get());
  for (auto& pb : playbacks) {
    talkie->RemoveChild(pb.get());
    pb->Stop(nullptr);
  }
  talkie->talkies()->Clear();
  events->FlushEventQueue();
  return 0;
}
