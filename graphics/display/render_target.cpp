// The render target base: state, window, window messages and the target's
// own events.
#include "display/render_target.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "display/pixel_formats.h"
#include "drelevents/event.h"

namespace drelgraphics::display {

using dreldisplay::Display;
using dreldisplay::Message;

namespace {
// A target is at most as wide and as high as the largest modes its device
// lists: its window and surfaces are never larger than a screen.
bool WithinDeviceModes(Display& d, int adapter, uint32_t width, uint32_t height) {
  std::vector<dreldisplay::DisplayMode> modes;
  if (!d.Modes(adapter, modes)) return false;
  uint32_t maxW = 0, maxH = 0;
  for (const dreldisplay::DisplayMode& m : modes) {
    maxW = std::max(maxW, m.width);
    maxH = std::max(maxH, m.height);
  }
  return width <= maxW && height <= maxH;
}

drelscene::Matrix Identity() {
  drelscene::Matrix m{};
  m._11 = m._22 = m._33 = m._44 = 1.0f;
  return m;
}
}  // namespace

drelscene::Matrix DefaultProjection(uint32_t width, uint32_t height) {
  const float fovY = 1.570795f, zn = 5.0f, zf = 1000.0f;
  const float aspect = static_cast<float>(height) / static_cast<float>(width);
  const float yScale = 1.0f / std::tan(fovY / 2.0f);
  const float xScale = yScale / aspect;
  drelscene::Matrix m{};
  m._11 = xScale;
  m._22 = yScale;
  m._33 = zf / (zf - zn);
  m._34 = 1.0f;
  m._43 = -zn * zf / (zf - zn);
  return m;
}

COperationGate::~COperationGate() {
  Lock* l = lock_.load();
  if (l->generation.load() == dreldisplay::ProcessGeneration()) delete l;
}

COperationGate::Lock* COperationGate::Here() {
  const uint64_t generation = dreldisplay::ProcessGeneration();
  Lock* l = lock_.load();
  for (uint64_t made = l->generation.load(); made != generation; made = l->generation.load()) {
    // The thread that forked this process holds it since before the fork
    // (the fork came from inside an operation): it is this process's.
    const std::thread::id owner = owner_.load();
    if (owner != std::thread::id() && owner == dreldisplay::ForkingThread()) {
      l->generation.compare_exchange_strong(made, generation);
      continue;
    }
    Lock* fresh = new Lock;
    if (lock_.compare_exchange_strong(l, fresh)) return fresh;
    delete fresh;  // another thread of this process made one first: l is it
  }
  return l;
}

bool COperationGate::Enter() {
  const std::thread::id me = std::this_thread::get_id();
  if (owner_.load() == me) return false;
  // A lock found before a fork is left behind: the child's own is taken.
  for (;;) {
    Lock* l = Here();
    LockOutside(l->mu);
    if (l == lock_.load()) {
      held_ = l;
      break;
    }
    l->mu.unlock();
  }
  owner_.store(me);
  return true;
}

void COperationGate::Leave() {
  Lock* l = held_;
  owner_.store(std::thread::id());
  l->mu.unlock();
}

CRenderTarget::CRenderTarget() : world_(Identity()), view_(Identity()), projection_(Identity()), textureXf_(Identity()) {}

CRenderTarget::~CRenderTarget() = default;

void CRenderTarget::StoreMatrix(drelscene::Matrix& to, const drelscene::Matrix* m) { to = m ? *m : Identity(); }

void CRenderTarget::viewport(const Rect* r) {
  viewport_ = r ? *r : Rect{0, 0, static_cast<int32_t>(mode_.width), static_cast<int32_t>(mode_.height)};
}

bool CRenderTarget::Create(int adapter, const VideoMode* mode, TargetType type) {
  if (!mode) return false;
  adapter_ = adapter;
  windowed_.store(type == TARGET_WINDOWED);
  mode_ = *mode;
  viewport_ = Rect{0, 0, static_cast<int32_t>(mode_.width), static_cast<int32_t>(mode_.height)};
  projection_ = DefaultProjection(mode_.width, mode_.height);
  token_ = drel::IdentityToken(static_cast<IRenderTarget*>(this));

  // The window and its surfaces, made on the display thread; the send is
  // the ready handshake.
  Display& d = Display::Get();
  bool ok = false;
  d.Send([this, &d, &ok] {
    if (!WithinDeviceModes(d, adapter_, mode_.width, mode_.height)) return;
    window_ = d.CreateWindow(Spec(false), this);
    if (window_ == 0) return;
    if (CreateSurfaces()) {
      ApplyWindowStyle(false);
      input_ = CreateInputDevices(window_);
      ok = true;
    } else {
      d.DestroyWindow(window_);
      window_ = 0;
    }
  });
  if (!ok) return false;

  eventManager_ = drel::CreateInstance<drelevents::IEventManager>("drelevents.EventManager");
  if (eventManager_) {
    eventManager_->RegisterEventSource(static_cast<drelevents::IEventSource*>(this));
    if (input_) input_->Register(eventManager_.get());
  }

  d.Send([this] {
    ApplyWindowStyle(true);
    SetWindowCursor();
  });

  auto system = drel::CreateInstance<drel::ISystem>("drel.System");
  if (!system) return false;
  profiler_ = system->profiler();
  return true;
}

void CRenderTarget::Shutdown() {
  if (shutDown_.load()) return;
  shutDown_.store(true);
  Display& d = Display::Get();
  if (window_ != 0) {
    const dreldisplay::WindowId id = window_;
    // A display that is stopping destroys the window itself, and its
    // messages reach this target until then.
    if (!d.Send([&d, id] { d.DestroyWindow(id); })) d.AwaitStop();
  }
  if (eventManager_) {
    eventManager_->UnregisterEventSource(static_cast<drelevents::IEventSource*>(this));
    if (input_) input_->Unregister(eventManager_.get());
  }
  input_.reset();
  eventManager_ = nullptr;
}

dreldisplay::WindowSpec CRenderTarget::Spec(bool show) {
  dreldisplay::WindowSpec s;
  s.title = title_;
  s.width = static_cast<int32_t>(mode_.width);
  s.height = static_cast<int32_t>(mode_.height);
  s.fullScreen = !windowed_.load();
  PixelFormatToDDPixelFormat(&s.format, mode_.format);
  if (!s.fullScreen) {
    s.x = windowX_;
    s.y = windowY_;
  }
  s.show = show;
  return s;
}

void CRenderTarget::ApplyWindowStyle(bool show) {
  Display& d = Display::Get();
  if (windowed_.load() && windowX_ == dreldisplay::kPosDefault && windowY_ == dreldisplay::kPosDefault) {
    // Centred on the screen the first time.
    dreldisplay::DisplayMode screen;
    if (d.CurrentMode(adapter_, screen)) {
      windowX_ = static_cast<int32_t>((int64_t(screen.width) - int64_t(mode_.width)) / 2);
      windowY_ = static_cast<int32_t>((int64_t(screen.height) - int64_t(mode_.height)) / 2);
    }
  }
  d.ApplySpec(window_, Spec(show));
}

void CRenderTarget::title(const char* t) {
  title_ = t ? t : "";
  const dreldisplay::WindowId id = window_;
  if (id == 0) return;
  Display& d = Display::Get();
  d.Post([&d, id, text = title_] { d.SetTitle(id, text.c_str()); });
}

void CRenderTarget::mode(TargetType type) {
  // Never while a frame is composed into the surfaces this replaces.
  const COperationGate::Scope scope(gate_);
  if (!scope.entered()) return;
  const bool windowed = type == TARGET_WINDOWED;
  if (windowed == windowed_.load()) return;
  windowed_.store(windowed);
  Display::Get().Send([this] {
    if (restorePending_.load()) return;
    ReleaseSurfaces();
    CreateSurfaces();
    ApplyWindowStyle(true);
    SetWindowCursor();
  });
}

void CRenderTarget::cursorVisible(bool visible) {
  cursorVisible_ = visible;
  Display::Get().Send([this] { SetWindowCursor(); });
}

uint32_t CRenderTarget::eventClass() { return drelevents::CLASS_RENDER_TARGET; }

void CRenderTarget::handled(bool h) {
  if (h)
    requests_.fetch_or(kHandled);
  else
    requests_.store(0);
}

void CRenderTarget::Request(uint32_t request) {
  uint32_t now = requests_.load();
  while ((now & kHandled) && !requests_.compare_exchange_weak(now, now | request)) {
  }
}

uint32_t CRenderTarget::QueueBufferedEvents() {
  if (!(requests_.load() & kHandled) || !eventManager_) return 0;
  const uint32_t taken = requests_.fetch_and(kHandled);
  uint32_t n = 0;
  auto post = [&](uint32_t type, float value) {
    drelevents::Event e{drelevents::CLASS_RENDER_TARGET, type, value, token_, 0};
    eventManager_->QueueEvent(&e);
    ++n;
  };
  if (taken & kCloseRequested) post(drelevents::IEVENT_RT_CLOSE, 0.0f);
  if (taken & kActivationChanged) post(drelevents::IEVENT_RT_ACTIVATED, active_.load() ? 1.0f : 0.0f);
  if (taken & kModeToggleRequested) post(drelevents::IEVENT_RT_MODE_TOGGLE, 0.0f);
  return n;
}

void CRenderTarget::OnMessage(const Message& m) {
  ServiceSurfaceRestore();
  if (input_ && input_->HandleWindowMessage(m)) return;
  switch (m.message) {
    case dreldisplay::kMsgDestroy: {
      // A display that stops destroys the windows itself: the surfaces go
      // once no frame or mode operation of a script thread uses them. (A
      // target destroying its window is in none.)
      std::optional<COperationGate::Scope> scope;
      if (!shutDown_.load()) scope.emplace(gate_);
      ReleaseSurfaces();
      break;
    }
    case dreldisplay::kMsgMove:
      if (windowed_.load() && windowX_ != dreldisplay::kPosDefault && windowY_ != dreldisplay::kPosDefault) {
        windowX_ = dreldisplay::PointX(m.lParam);
        windowY_ = dreldisplay::PointY(m.lParam);
      }
      break;
    case dreldisplay::kMsgSize:
      OnSurfaceLost();
      break;
    case dreldisplay::kMsgActivate: {
      const bool active = (m.wParam & 0xFFFF) != dreldisplay::kActivateInactive;
      if (input_) input_->SetActive(active);
      active_.store(active);
      Request(kActivationChanged);
      break;
    }
    case dreldisplay::kMsgPaint:
      // A repaint shows only whole frames (BlitDirtyRect sees to it): it
      // runs also while a frame is begun, but not while a restore is due.
      if (!restorePending_.load()) {
        const Rect r{m.rect.x, m.rect.y, m.rect.w, m.rect.h};
        BlitDirtyRect(&r);
      }
      break;
    case dreldisplay::kMsgClose:
      Request(kCloseRequested);
      break;
    case dreldisplay::kMsgCommand:
      if ((m.wParam & 0xFFFF) == dreldisplay::kCommandClose) {
        Message close = m;
        close.message = dreldisplay::kMsgClose;
        close.wParam = 0;
        OnMessage(close);
      } else if ((m.wParam & 0xFFFF) == dreldisplay::kCommandModeToggle) {
        Request(kModeToggleRequested);
      }
      break;
    case dreldisplay::kMsgSysCommand:
      if ((m.wParam & 0xFFF0) == dreldisplay::kSysCommandMaximize) Request(kModeToggleRequested);
      break;
    default:
      break;
  }
}

}  // namespace drelgraphics::display
