// The display thread and the script thread under ThreadSanitizer: requests
// sent and posted from several threads while messages are routed, and a
// render target whose frames the script thread composes and hands over
// (into a lent window surface too) while the display thread presents them,
// repaints, replaces the surface and restores lost surfaces; the target's
// requests, its keyboard, mouse and controller switched and polled by the
// script thread while the display thread feeds them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "display/render_target.h"
#include "dreldisplay/fake.h"
#include "fake_events.h"
#include "fake_res.h"
#include "objects.h"

namespace {

using namespace drelgraphics;
using namespace drelgraphics::display;
using dreldisplay::Display;
using dreldisplay::FakeBackend;

struct Counter : dreldisplay::WindowClient {
  int messages = 0;  // display thread only
  void OnMessage(const dreldisplay::Message&) override { ++messages; }
};

// A 64x48 X8R8G8B8 window of the device.
drel::InterfacePtr<IRenderTarget> WindowedTarget(IVideoDevice* device) {
  VideoMode mode{64, 48, PXL_X8R8G8B8};
  return device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
}

TEST(DisplayThreads, RequestsFromManyThreads) {
  for (int round = 0; round < 3; ++round) {
    auto f = std::make_unique<FakeBackend>();
    FakeBackend* fake = f.get();
    ASSERT_TRUE(Display::Get().Start(std::move(f)));
    Display& d = Display::Get();
    Counter client;
    dreldisplay::WindowId id = 0;
    dreldisplay::WindowSpec spec;
    spec.width = spec.height = 8;
    d.Send([&] { id = d.CreateWindow(spec, &client); });
    const uint32_t handle = fake->lastWindow();
    std::atomic<int> ran{0};
    int plain = 0;  // written on the display thread, read after a send
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          if (i % 3 == 0) d.Post([&] { ++plain; });
          else d.Send([&] { ++plain; });
          if (t == 0) fake->Inject(handle, dreldisplay::kMsgMouseMove, 0, i);
          ran.fetch_add(1);
        }
      });
    for (auto& th : threads) th.join();
    d.Sync();
    int seen = 0, messages = 0;
    d.Send([&] {
      seen = plain;
      messages = client.messages;
    });
    EXPECT_EQ(seen, 800);
    EXPECT_EQ(messages, 200);
    EXPECT_EQ(ran.load(), 800);
    d.Stop();
    EXPECT_EQ(client.messages, 201);  // and the destroy message at Stop
  }
}

TEST(DisplayThreads, BackBufferHandOver) {
  gfxtest::Install();
  gfxtest::InstallEvents();
  auto f = std::make_unique<FakeBackend>();
  FakeBackend* fake = f.get();
  ASSERT_TRUE(Display::Get().Start(std::move(f)));
  {
    auto graphics = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
    auto device = graphics->primaryVideoDev();
    ASSERT_TRUE(device);
    auto target = WindowedTarget(device.get());
    ASSERT_TRUE(target);
    auto* t = static_cast<CDirectDrawRenderTarget*>(target.get());
    t->restoreRetry = std::chrono::milliseconds(1);
    const uint32_t handle = fake->lastWindow();
    auto sprite = graphics->CreateImage(16, 16, PXL_A8R8G8B8);
    auto opaque = graphics->CreateImage(64, 48, PXL_X8R8G8B8);
    Color c{0.5f, 0.25f, 1.0f, 0.5f};
    sprite->Fill(&c, nullptr);

    // The other side: repaints, resizes (lost surfaces) and focus changes
    // arrive while frames are drawn.
    std::atomic<bool> stop{false};
    std::thread window([&] {
      for (int i = 0; !stop.load(); ++i) {
        while (fake->PendingMessages() > 256 && !stop.load()) std::this_thread::yield();
        fake->Inject(handle, dreldisplay::kMsgPaint, 0, 0, dreldisplay::Rect{i % 64, i % 48, 8, 8});
        if (i % 50 == 0) fake->Inject(handle, dreldisplay::kMsgSize);
        if (i % 30 == 0) fake->Inject(handle, dreldisplay::kMsgActivate, uint64_t(i & 1));
        if (i % 70 == 0) fake->FailSurfaces(1);
        std::this_thread::yield();
      }
    });
    auto* source = drel::Query<drelevents::IEventSource>(target).get();
    source->handled(true);
    for (int frame = 0; frame < 300; ++frame) {
      if (!target->RenderBegin(frame % 2 ? CLEAR_BACK : 0)) continue;
      target->RenderImage(opaque.get(), 1.0f, nullptr, nullptr);
      Rect at{frame % 48, frame % 32, 16, 16};
      target->RenderImage(sprite.get(), 1.0f, &at, nullptr);
      target->RenderEnd();
      if (frame % 40 == 0) source->QueueBufferedEvents();
      if (frame % 100 == 99) target->cursorVisible(frame % 200 == 99);
    }
    stop.store(true);
    window.join();
    Display::Get().Sync();
  }
  Display::Get().Stop();
}

// Frames copied into the lent window surface of a window that is seen, and
// composed straight into that of a window nobody sees, while the display
// thread replaces that surface (resizes from outside, the mode toggled by
// another thread), repaints and presents it; the last frame, once the
// window is the target's size again, shows exactly.
class LentSurfaceThreads : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Windows, LentSurfaceThreads, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Seen" : "Unseen"; });

TEST_P(LentSurfaceThreads, WindowSurfaceTakenBackWhileComposing) {
  gfxtest::Install();
  gfxtest::InstallEvents();
  auto f = std::make_unique<FakeBackend>();
  FakeBackend* fake = f.get();
  const dreldisplay::FormatDesc x8r8g8b8{dreldisplay::kPfRgb, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  fake->SetModes({dreldisplay::DisplayMode{640, 480, x8r8g8b8}, dreldisplay::DisplayMode{64, 48, x8r8g8b8}});
  fake->LendSurfaces(true);
  fake->SeeWindows(GetParam());
  ASSERT_TRUE(Display::Get().Start(std::move(f)));
  Display& d = Display::Get();
  {
    auto graphics = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
    auto device = graphics->primaryVideoDev();
    ASSERT_TRUE(device);
    auto target = WindowedTarget(device.get());
    ASSERT_TRUE(target);
    auto* t = static_cast<CDirectDrawRenderTarget*>(target.get());
    t->restoreRetry = std::chrono::milliseconds(1);
    const uint32_t handle = fake->lastWindow();
    auto sprite = graphics->CreateImage(16, 16, PXL_A8R8G8B8);
    auto opaque = graphics->CreateImage(24, 24, PXL_X8R8G8B8);
    Color c{0.5f, 0.25f, 1.0f, 0.5f}, red{1, 0, 0, 1};
    sprite->Fill(&c, nullptr);
    opaque->Fill(&red, nullptr);
    auto resize = [&](int32_t w, int32_t h) {
      d.Send([&] {
        dreldisplay::WindowSpec spec;
        spec.width = w;
        spec.height = h;
        d.ApplySpec(t->window(), spec);
      });
      fake->Inject(handle, dreldisplay::kMsgSize, 0, dreldisplay::PackPoint(w, h));
    };

    std::atomic<bool> stop{false};
    std::thread window([&] {
      for (int i = 0; !stop.load(); ++i) {
        while (fake->PendingMessages() > 256 && !stop.load()) std::this_thread::yield();
        fake->Inject(handle, dreldisplay::kMsgPaint, 0, 0, dreldisplay::Rect{i % 64, i % 48, 8, 8});
        if (i % 20 == 0) resize(i % 40 ? 80 : 64, i % 40 ? 60 : 48);
        if (i % 20 == 10) resize(64, 48);
        std::this_thread::yield();
      }
    });
    std::thread toggler([&] {
      for (int i = 0; !stop.load(); ++i) {
        target->mode(i % 2 ? TARGET_WINDOWED : TARGET_FULL_SCREEN);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    int lent = 0;
    for (int frame = 0; frame < 400; ++frame) {
      if (!target->RenderBegin(frame % 3 ? CLEAR_BACK : 0)) continue;
      Rect at{frame % 48, frame % 32, 16, 16}, at2{(frame * 7) % 40, (frame * 3) % 24, 24, 24};
      target->RenderImage(opaque.get(), 1.0f, &at2, nullptr);
      target->RenderImage(sprite.get(), 1.0f, &at, nullptr);
      target->RenderEnd();
      lent += t->windowSurfaceLent() ? 1 : 0;
    }
    stop.store(true);
    window.join();
    toggler.join();
    EXPECT_GT(lent, 0);
    target->mode(TARGET_WINDOWED);
    resize(64, 48);
    d.Sync();
    Color blue{0, 0, 1, 1};
    target->clearColor(&blue);
    ASSERT_TRUE(target->RenderBegin(CLEAR_BACK));
    Rect at{8, 8, 24, 24};
    target->RenderImage(opaque.get(), 1.0f, &at, nullptr);
    ASSERT_TRUE(target->RenderEnd());
    EXPECT_TRUE(t->windowSurfaceLent());
    d.Sync();
    FakeBackend::FakeWindow w;
    ASSERT_TRUE(fake->GetWindow(handle, w));
    ASSERT_EQ(w.shown.size(), 64u * 48u);
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        const bool in = x >= 8 && x < 32 && y >= 8 && y < 32;
        ASSERT_EQ(w.shown[size_t(y) * 64 + size_t(x)], in ? 0xFFFF0000u : 0xFF0000FFu) << x << "," << y;
      }
  }
  d.Stop();
}

TEST(DisplayThreads, InputDevicesFedAndPolled) {
  gfxtest::Install();
  gfxtest::InstallEvents();
  gfxtest::FakeEvents()->sources.clear();
  auto f = std::make_unique<FakeBackend>();
  FakeBackend* fake = f.get();
  const uint32_t pad = fake->AddJoystick("Pad");
  fake->SetJoystickBackground(true);
  ASSERT_TRUE(Display::Get().Start(std::move(f)));
  {
    auto device = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem")->primaryVideoDev();
    VideoMode mode{32, 32, PXL_X8R8G8B8};
    auto target = device->CreateRenderTarget(&mode, 0, TARGET_WINDOWED);
    ASSERT_TRUE(target);
    auto& em = *gfxtest::FakeEvents();
    ASSERT_EQ(em.sources.size(), 4u);  // target, mouse, keyboard, controller
    const uint32_t handle = fake->lastWindow();
    std::atomic<bool> stop{false};
    std::thread window([&] {
      for (int i = 0; !stop.load(); ++i) {
        // Injected faster than the display thread routes them, messages
        // would pile up without end and starve its requests.
        while (fake->PendingMessages() > 256 && !stop.load()) std::this_thread::yield();
        fake->Inject(handle, dreldisplay::kMsgKeyDown, 'A' + i % 26, (i & 1) ? dreldisplay::kKeyRepeat : 0);
        fake->Inject(handle, dreldisplay::kMsgChar, 'a' + i % 26);
        fake->Inject(handle, dreldisplay::kMsgMouseMove, 0, dreldisplay::PackPoint(i % 32, i % 17));
        fake->Inject(handle, dreldisplay::kMsgMouseWheel, uint64_t(120) << 16);
        if (i % 20 == 0) fake->Inject(handle, dreldisplay::kMsgActivate, uint64_t(i / 20 % 2));
        if (i % 20 == 10) fake->Inject(handle, dreldisplay::kMsgClose);
        fake->InjectJoystick(pad, dreldisplay::kMsgJoyAxis, uint64_t(i % 3), i * 97 % 65536 - 32768);
        fake->InjectJoystick(pad, dreldisplay::kMsgJoyButton, uint64_t(i % 32), i & 1);
        std::this_thread::yield();
      }
    });
    size_t events = 0;
    // Some rounds wait for the display thread, so that messages meet
    // switched-on devices however the threads are scheduled.
    for (int round = 0; round < 400 || (events == 0 && round < 100000); ++round) {
      if (round % 25 == 0) Display::Get().Sync();
      for (size_t s = 0; s < 4; ++s) {
        em.sources[s]->handled(round % 7 != 3);
        em.sources[s]->flags(uint32_t(round % 8));
      }
      em.events.clear();
      em.Poll();
      events += em.events.size();
      if (round % 50 == 0) {
        auto mouse = drel::Query<drelevents::IMouseInputDevice>(static_cast<drel::IObject*>(em.sources[1]));
        mouse->SetPosition(round % 32, 1);
      }
    }
    stop.store(true);
    window.join();
    Display::Get().Sync();
    EXPECT_GT(events, 0u);
  }
  Display::Get().Stop();
}

// The display stops (as at exit) while one thread draws frames into a
// target and another makes targets and drops them: the surfaces of the
// drawn target go only between its frames, and a target dropped during the
// stop lives until the display has destroyed its window.
TEST(DisplayThreads, StopWhileTargetsAreInUse) {
  gfxtest::Install();
  gfxtest::InstallEvents();
  ASSERT_TRUE(Display::Get().Start(std::make_unique<FakeBackend>()));
  {
    auto graphics = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
    auto device = graphics->primaryVideoDev();
    ASSERT_TRUE(device);
    auto target = WindowedTarget(device.get());
    ASSERT_TRUE(target);
    auto sprite = graphics->CreateImage(64, 48, PXL_A8R8G8B8);
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0}, made{0};
    std::thread drawer([&] {
      while (!stop.load()) {
        if (target->RenderBegin(CLEAR_BACK)) {
          target->RenderImage(sprite.get(), 0.5f, nullptr, nullptr);
          target->RenderEnd();
        }
        frames.fetch_add(1);
      }
    });
    std::thread maker([&] {
      VideoMode small{16, 16, PXL_R5G6B5};
      while (!stop.load()) {
        auto other = device->CreateRenderTarget(&small, 0, TARGET_WINDOWED);
        made.fetch_add(1);
        if (!other) break;  // the display has stopped
        other->cursorVisible(true);
      }
    });
    while (frames.load() < 20 || made.load() < 5) std::this_thread::yield();
    Display::Get().Stop();
    const int after = frames.load() + 20;
    while (frames.load() < after) std::this_thread::yield();  // frames go on without surfaces
    stop.store(true);
    drawer.join();
    maker.join();
    EXPECT_FALSE(target->RenderBegin(0));
  }
  Display::Get().Stop();
}

}  // namespace
