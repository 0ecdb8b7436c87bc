// The SDL2 back end: displays and modes, windows with software surfaces,
// presentation by pixel conversion into the window surface, cursors, message
// boxes, and SDL's events turned into the layer's window and input messages.
// SDL_VIDEODRIVER picks SDL's driver (dummy and offscreen run headless).
#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "dreldisplay/display.h"
#include "dreldisplay/fake.h"
#include "dreldisplay/sdl_keys.h"

namespace dreldisplay {
namespace {

FormatDesc DescFromSdl(Uint32 sdlFormat) {
  int bpp = 0;
  Uint32 r = 0, g = 0, b = 0, a = 0;
  FormatDesc d;
  if (SDL_ISPIXELFORMAT_INDEXED(sdlFormat)) {
    d.flags = kPfPaletteIndexed8;
    d.bitCount = SDL_BITSPERPIXEL(sdlFormat);
    return d;
  }
  if (!SDL_PixelFormatEnumToMasks(sdlFormat, &bpp, &r, &g, &b, &a) || r == 0) return d;
  d.flags = kPfRgb | (a ? kPfAlphaPixels : 0);
  d.bitCount = SDL_BYTESPERPIXEL(sdlFormat) * 8;
  d.rMask = r;
  d.gMask = g;
  d.bMask = b;
  d.aMask = a;
  return d;
}

Uint32 SdlFromDesc(const FormatDesc& d) {
  if (!(d.flags & kPfRgb)) return SDL_PIXELFORMAT_UNKNOWN;
  return SDL_MasksToPixelFormatEnum(int(d.bitCount), d.rMask, d.gMask, d.bMask, d.aMask);
}

// Decodes one UTF-8 sequence; advances p. Malformed bytes give U+FFFD.
uint32_t NextCodePoint(const unsigned char*& p) {
  const unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  uint32_t cp = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if ((*p & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (*p++ & 0x3F);
  }
  return cp;
}

class SdlBackend final : public Backend {
 public:
  ~SdlBackend() override { Quit(); }
  const char* name() const override { return "sdl"; }

  bool Init() override {
    if (inited_) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The window surface is the driver's own framebuffer, never a hidden
    // renderer, so presented pixels land in the window as converted.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    inited_ = true;
    SDL_StartTextInput();
    // Without controllers the display works as before.
    joysticksInited_ = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
    return true;
  }

  void Quit() override {
    if (inited_) {
      for (auto& c : cursors_) SDL_FreeCursor(c.second);
      cursors_.clear();
      if (arrow_) SDL_FreeCursor(arrow_);
      arrow_ = nullptr;
      for (auto& w : windows_) SDL_DestroyWindow(w.second);
      windows_.clear();
      for (auto& j : joysticks_)
        for (int i = 0; i < j.second.opens; ++i) SDL_JoystickClose(j.second.joystick);
      joysticks_.clear();
      if (joysticksInited_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
      joysticksInited_ = false;
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
      inited_ = false;
    }
    // SDL keeps per-thread data (its error text) that it frees only for
    // threads it started itself; the display thread ends after this.
    SDL_TLSCleanup();
  }

  int AdapterCount() override { return SDL_GetNumVideoDisplays(); }
  std::string AdapterName(int adapter) override {
    const char* n = SDL_GetDisplayName(adapter);
    return n ? n : "";
  }
  bool Modes(int adapter, std::vector<DisplayMode>& out) override {
    const int n = SDL_GetNumDisplayModes(adapter);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
      SDL_DisplayMode m;
      if (SDL_GetDisplayMode(adapter, i, &m) == 0 && m.w > 0 && m.h > 0)
        out.push_back(DisplayMode{uint32_t(m.w), uint32_t(m.h), DescFromSdl(m.format)});
    }
    return true;
  }
  bool CurrentMode(int adapter, DisplayMode& out) override {
    SDL_DisplayMode m;
    if (SDL_GetCurrentDisplayMode(adapter, &m) != 0 || m.w <= 0 || m.h <= 0) return false;
    out = DisplayMode{uint32_t(m.w), uint32_t(m.h), DescFromSdl(m.format)};
    return true;
  }

  uint32_t CreateWindow(const WindowSpec& spec) override {
    int x = spec.x == kPosDefault ? int(SDL_WINDOWPOS_CENTERED) : spec.x;
    int y = spec.y == kPosDefault ? int(SDL_WINDOWPOS_CENTERED) : spec.y;
    SDL_Window* w = SDL_CreateWindow(spec.title.c_str(), x, y, spec.width, spec.height, SDL_WINDOW_HIDDEN);
    if (!w) return 0;
    const uint32_t id = SDL_GetWindowID(w);
    windows_[id] = w;
    return id;
  }
  void DestroyWindow(uint32_t window) override {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    SDL_DestroyWindow(it->second);
    windows_.erase(it);
  }
  void SetTitle(uint32_t window, const char* title) override {
    if (SDL_Window* w = Of(window)) SDL_SetWindowTitle(w, title);
  }
  bool ApplySpec(uint32_t window, const WindowSpec& spec) override {
    SDL_Window* w = Of(window);
    if (!w) return false;
    if (spec.fullScreen) {
      // The size decides; frames are converted to the screen's format when
      // they are presented.
      SDL_DisplayMode want{}, got{};
      want.w = spec.width;
      want.h = spec.height;
      if (!SDL_GetClosestDisplayMode(SDL_GetWindowDisplayIndex(w), &want, &got)) return false;
      if (SDL_SetWindowDisplayMode(w, &got) != 0) return false;
      SDL_SetWindowSize(w, spec.width, spec.height);
      if (SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN) != 0) return false;
    } else {
      if (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) SDL_SetWindowFullscreen(w, 0);
      SDL_SetWindowSize(w, spec.width, spec.height);
      const int x = spec.x == kPosDefault ? int(SDL_WINDOWPOS_CENTERED) : spec.x;
      const int y = spec.y == kPosDefault ? int(SDL_WINDOWPOS_CENTERED) : spec.y;
      SDL_SetWindowPosition(w, x, y);
    }
    if (spec.show) {
      SDL_ShowWindow(w);
      SDL_RaiseWindow(w);
    }
    return true;
  }
  bool HasFocus(uint32_t window) override {
    SDL_Window* w = Of(window);
    return w && SDL_GetKeyboardFocus() == w;
  }
  bool AcquireSurface(uint32_t window) override {
    SDL_Window* w = Of(window);
    return w && SDL_GetWindowSurface(w) != nullptr;
  }
  bool FillSurface(uint32_t window, uint32_t argb) override {
    SDL_Window* w = Of(window);
    SDL_Surface* s = w ? SDL_GetWindowSurface(w) : nullptr;
    if (!s) return false;
    const Uint32 c = SDL_MapRGBA(s->format, Uint8(argb >> 16), Uint8(argb >> 8), Uint8(argb), Uint8(argb >> 24));
    return SDL_FillRect(s, nullptr, c) == 0;
  }
  bool Present(uint32_t window, const PixelView& frame, const Rect* rects, size_t count, bool onlyChanges) override {
    SDL_Window* w = Of(window);
    SDL_Surface* s = w ? SDL_GetWindowSurface(w) : nullptr;
    const Uint32 srcFormat = SdlFromDesc(frame.format);
    if (!s || srcFormat == SDL_PIXELFORMAT_UNKNOWN) return false;
    const int bytes = int(frame.format.bitCount / 8);
    const bool same = onlyChanges && srcFormat == s->format->format;
    std::vector<SDL_Rect> shown;
    bool ok = true;
    if (SDL_MUSTLOCK(s)) SDL_LockSurface(s);
    for (size_t i = 0; i < count && ok; ++i) {
      Rect r = rects[i];
      if (int64_t(r.x) + r.w > s->w) r.w = s->w - r.x;
      if (int64_t(r.y) + r.h > s->h) r.h = s->h - r.y;
      if (r.w <= 0 || r.h <= 0) continue;
      const uint8_t* src = frame.data + ptrdiff_t(r.y) * frame.stride + ptrdiff_t(r.x) * bytes;
      uint8_t* dst = static_cast<uint8_t*>(s->pixels) + ptrdiff_t(r.y) * s->pitch +
                     ptrdiff_t(r.x) * s->format->BytesPerPixel;
      SDL_Rect changed{r.x, r.y, r.w, r.h};
      if (same) {
        // Same layout: only the spans that differ from what the window
        // shows are copied, and only their bounds are shown again.
        if (!CopyChanges(src, frame.stride, dst, s->pitch, r, bytes, changed)) continue;
      } else if (SDL_ConvertPixels(r.w, r.h, srcFormat, src, frame.stride, s->format->format, dst, s->pitch) != 0) {
        ok = false;
      }
      shown.push_back(changed);
    }
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    if (!ok) return false;
    return ShowWhole(w, shown);
  }
  bool SurfaceMemoryOf(uint32_t window, SurfaceMemory& out) override {
    SDL_Window* w = Of(window);
    SDL_Surface* s = w ? SDL_GetWindowSurface(w) : nullptr;
    if (!s || SDL_MUSTLOCK(s) || !s->pixels) return false;
    // SDL makes a new surface, with no user data, whenever it replaces the
    // window's: the serial given to a surface stays in its user data.
    if (!s->userdata) s->userdata = reinterpret_cast<void*>(uintptr_t(++lastSerial_));
    out.format = DescFromSdl(s->format->format);
    out.data = static_cast<uint8_t*>(s->pixels);
    out.width = s->w;
    out.height = s->h;
    out.stride = s->pitch;
    out.serial = uint64_t(reinterpret_cast<uintptr_t>(s->userdata));
    return true;
  }
  bool ShowSurface(uint32_t window, const Rect* rects, size_t count) override {
    SDL_Window* w = Of(window);
    if (!w) return false;
    // Refused once a resize made the surface invalid.
    std::vector<SDL_Rect> shown(count);
    for (size_t i = 0; i < count; ++i) shown[i] = SDL_Rect{rects[i].x, rects[i].y, rects[i].w, rects[i].h};
    return ShowWhole(w, shown);
  }
  bool ReadBack(uint32_t window, std::vector<uint32_t>& argb, int32_t& width, int32_t& height) override {
    SDL_Window* w = Of(window);
    SDL_Surface* s = w ? SDL_GetWindowSurface(w) : nullptr;
    if (!s) return false;
    width = s->w;
    height = s->h;
    argb.assign(size_t(s->w) * size_t(s->h), 0);
    if (SDL_MUSTLOCK(s)) SDL_LockSurface(s);
    const int ok = SDL_ConvertPixels(s->w, s->h, s->format->format, s->pixels, s->pitch, SDL_PIXELFORMAT_ARGB8888,
                                     argb.data(), s->w * 4);
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
    return ok == 0;
  }
  uint64_t NativeHandle(uint32_t window) override {
    SDL_Window* w = Of(window);
    if (!w) return 0;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info)) return 0;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) return uint64_t(info.info.x11.window);
#endif
    return 0;
  }

  void Pump(std::vector<Message>& out) override {
    SDL_Event e;
    while (SDL_PollEvent(&e)) Translate(e, out);
  }

  uint32_t CreateCursor(const uint32_t* argb, int32_t width, int32_t height, int32_t hotX, int32_t hotY) override {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(argb), width, height, 32, width * 4,
                                                        SDL_PIXELFORMAT_ARGB8888);
    if (!s) return 0;
    SDL_Cursor* c = SDL_CreateColorCursor(s, hotX, hotY);
    SDL_FreeSurface(s);
    if (!c) return 0;
    const uint32_t id = nextCursor_++;
    cursors_[id] = c;
    return id;
  }
  void FreeCursor(uint32_t cursor) override {
    auto it = cursors_.find(cursor);
    if (it == cursors_.end()) return;
    if (SDL_GetCursor() == it->second) SDL_SetCursor(Arrow());
    SDL_FreeCursor(it->second);
    cursors_.erase(it);
  }
  void ShowCursor(uint32_t cursor, bool visible) override {
    if (!visible) {
      SDL_ShowCursor(SDL_DISABLE);
      return;
    }
    auto it = cursors_.find(cursor);
    SDL_Cursor* c = it == cursors_.end() ? Arrow() : it->second;
    if (c) SDL_SetCursor(c);
    SDL_ShowCursor(SDL_ENABLE);
  }
  uint32_t WindowUnderPointer() override {
    SDL_Window* w = SDL_GetMouseFocus();
    return w ? SDL_GetWindowID(w) : 0;
  }
  void SetMouseRect(uint32_t window, const Rect* rect) override {
    SDL_Window* w = Of(window);
    if (!w) return;
    if (!rect) {
      SDL_SetWindowMouseRect(w, nullptr);
      return;
    }
    SDL_Rect r{rect->x, rect->y, rect->w, rect->h};
    SDL_SetWindowMouseRect(w, &r);
  }
  void WarpMouse(uint32_t window, int32_t x, int32_t y) override {
    if (SDL_Window* w = Of(window)) SDL_WarpMouseInWindow(w, x, y);
  }
  void ReleaseMouseButtons(uint32_t window, uint32_t buttons) override {
    // SDL holds a button from its press until it sees the release, which
    // the window system delivers to the window pressed; once that window
    // is gone SDL never sees it, and takes the next press for no change.
    // SDL offers no call that lets a button go: the release is handed to
    // SDL's X11 driver as the window's own, while the window is there.
    SDL_Window* w = Of(window);
    if (!w) return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(w, &info)) return;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display) return;
    struct Pair {
      uint32_t bit;
      int sdl;
      unsigned int x11;
    };
    // X11 numbers the extra buttons after the four wheel directions.
    const Pair pairs[] = {{kMouseLeft, SDL_BUTTON_LEFT, 1},
                          {kMouseMiddle, SDL_BUTTON_MIDDLE, 2},
                          {kMouseRight, SDL_BUTTON_RIGHT, 3},
                          {kMouseX1, SDL_BUTTON_X1, 8},
                          {kMouseX2, SDL_BUTTON_X2, 9}};
    // The pump that hands SDL the releases also reads what else the window
    // system has for it: a press over this window that came meanwhile is
    // held by SDL then and never routed, the window being gone by then.
    // Such presses are let go too, until a pump brings no new one.
    for (int round = 0; buttons && round < 8; ++round) {
      const Uint32 held = SDL_GetMouseState(nullptr, nullptr);
      bool released = false;
      for (const Pair& p : pairs) {
        if (!(buttons & p.bit) || !(held & SDL_BUTTON(p.sdl))) continue;
        XEvent e{};
        e.xbutton.type = ButtonRelease;
        e.xbutton.send_event = True;
        e.xbutton.display = info.info.x11.display;
        e.xbutton.window = info.info.x11.window;
        e.xbutton.root = DefaultRootWindow(info.info.x11.display);
        e.xbutton.button = p.x11;
        e.xbutton.same_screen = True;
        XPutBackEvent(info.info.x11.display, &e);
        released = true;
      }
      if (!released) break;
      // SDL reads it at once, as the window's; the release it reports for
      // the window is not routed, the window being gone by then.
      SDL_PumpEvents();
      buttons = 0;
      for (const Pair& p : pairs)
        if (HeldIn(w, p.sdl)) buttons |= p.bit;
    }
#else
    (void)buttons;
#endif
  }
  bool ClientSize(uint32_t window, int32_t& width, int32_t& height) override {
    SDL_Window* w = Of(window);
    if (!w) return false;
    SDL_GetWindowSize(w, &width, &height);
    return true;
  }

  int JoystickCount() override { return joysticksInited_ ? std::max(SDL_NumJoysticks(), 0) : 0; }
  uint32_t OpenJoystick(int index, std::string& name) override {
    if (!joysticksInited_) return 0;
    SDL_Joystick* j = SDL_JoystickOpen(index);
    if (!j) return 0;
    const SDL_JoystickID instance = SDL_JoystickInstanceID(j);
    if (instance < 0) {
      SDL_JoystickClose(j);
      return 0;
    }
    const char* n = SDL_JoystickName(j);
    name = n ? n : "";
    const uint32_t handle = uint32_t(instance) + 1;
    OpenJoystickEntry& e = joysticks_[handle];
    e.joystick = j;
    ++e.opens;
    return handle;
  }
  void CloseJoystick(uint32_t handle) override {
    auto it = joysticks_.find(handle);
    if (it == joysticks_.end()) return;
    SDL_JoystickClose(it->second.joystick);
    if (--it->second.opens <= 0) joysticks_.erase(it);
  }
  bool JoystickBackgroundEvents() override {
    return SDL_GetHintBoolean(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, SDL_FALSE) == SDL_TRUE;
  }

  void MessageBox(const char* caption, const char* text) override {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, text, nullptr);
  }
  bool CanShowBoxes() override { return WindowsSeen(); }
  bool WindowsSeen() override {
    const char* d = SDL_GetCurrentVideoDriver();
    return d && std::strcmp(d, "dummy") != 0 && std::strcmp(d, "offscreen") != 0;
  }

 private:
  // Copies the spans of rows that differ; `changed` gets their bounds. False
  // when nothing differed.
  // A frame reaches the window in one update: SDL shows each rectangle by a
  // request of its own, and whoever reads the window between two of them
  // (the X server's other clients: a compositor, a screen grab) would see
  // half of one frame and half of the last. The bounds of what changed are
  // shown at once instead; the surface holds the frame whole there.
  static bool ShowWhole(SDL_Window* w, const std::vector<SDL_Rect>& rects) {
    if (rects.empty()) return true;
    int64_t l = rects[0].x, t = rects[0].y, r = l + rects[0].w, b = t + rects[0].h;
    for (const SDL_Rect& c : rects) {
      l = std::min<int64_t>(l, c.x);
      t = std::min<int64_t>(t, c.y);
      r = std::max<int64_t>(r, int64_t(c.x) + c.w);
      b = std::max<int64_t>(b, int64_t(c.y) + c.h);
    }
    const SDL_Rect bounds{int(l), int(t), int(r - l), int(b - t)};
    return SDL_UpdateWindowSurfaceRects(w, &bounds, 1) == 0;
  }
  static bool CopyChanges(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, const Rect& r, int bytes,
                          SDL_Rect& changed) {
    constexpr size_t kBlock = 64;
    const size_t n = size_t(r.w) * size_t(bytes);
    size_t left = n, right = 0;
    int top = -1, bottom = -1;
    for (int y = 0; y < r.h; ++y) {
      const uint8_t* a = src + ptrdiff_t(y) * srcPitch;
      uint8_t* d = dst + ptrdiff_t(y) * dstPitch;
      if (std::memcmp(a, d, n) == 0) continue;
      size_t lo = 0, hi = n;
      while (lo + kBlock <= n && std::memcmp(a + lo, d + lo, kBlock) == 0) lo += kBlock;
      while (hi >= lo + kBlock && std::memcmp(a + hi - kBlock, d + hi - kBlock, kBlock) == 0) hi -= kBlock;
      std::memcpy(d + lo, a + lo, hi - lo);
      left = std::min(left, lo);
      right = std::max(right, hi);
      if (top < 0) top = y;
      bottom = y;
    }
    if (top < 0) return false;
    const int x0 = int(left / size_t(bytes)), x1 = int((right + size_t(bytes) - 1) / size_t(bytes));
    changed = SDL_Rect{r.x + x0, r.y + top, x1 - x0, bottom - top + 1};
    return true;
  }

  // Whether SDL holds button `sdl` for a press over `w` still in its queue:
  // the last press or release of the button there is a press over `w`.
  static bool HeldIn(SDL_Window* w, int sdl) {
    if (!(SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(sdl))) return false;
    const int n = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP);
    if (n <= 0) return false;
    std::vector<SDL_Event> queued(static_cast<size_t>(n));
    const int got = SDL_PeepEvents(queued.data(), n, SDL_PEEKEVENT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP);
    const Uint32 id = SDL_GetWindowID(w);
    bool down = false;
    for (int i = 0; i < got; ++i) {
      const SDL_MouseButtonEvent& b = queued[size_t(i)].button;
      if (b.button != sdl) continue;
      down = b.type == SDL_MOUSEBUTTONDOWN && b.windowID == id;
    }
    return down;
  }
  SDL_Window* Of(uint32_t window) {
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : it->second;
  }
  SDL_Cursor* Arrow() {
    if (!arrow_) arrow_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    return arrow_;
  }

  void Translate(const SDL_Event& e, std::vector<Message>& out) {
    Message m;
    switch (e.type) {
      case SDL_WINDOWEVENT: {
        m.window = e.window.windowID;
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE: m.message = kMsgClose; break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            m.message = kMsgActivate;
            m.wParam = kActivateActive;
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            m.message = kMsgActivate;
            m.wParam = kActivateInactive;
            break;
          case SDL_WINDOWEVENT_MOVED:
            m.message = kMsgMove;
            m.lParam = PackPoint(e.window.data1, e.window.data2);
            break;
          case SDL_WINDOWEVENT_EXPOSED: {
            SDL_Window* w = Of(m.window);
            if (!w) return;
            m.message = kMsgPaint;
            SDL_GetWindowSize(w, &m.rect.w, &m.rect.h);
            break;
          }
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            m.message = kMsgSize;
            m.lParam = PackPoint(e.window.data1, e.window.data2);
            break;
          case SDL_WINDOWEVENT_MAXIMIZED: {
            // Our windows do not maximise: the request is the mode toggle.
            if (SDL_Window* w = Of(m.window)) SDL_RestoreWindow(w);
            m.message = kMsgSysCommand;
            m.wParam = kSysCommandMaximize;
            break;
          }
          default: return;
        }
        break;
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const uint32_t vk = VirtualKeyFromSdl(e.key.keysym.scancode, e.key.keysym.sym, e.key.keysym.mod);
        if (vk == 0) return;
        const bool alt = (e.key.keysym.mod & KMOD_ALT) != 0;
        const bool down = e.type == SDL_KEYDOWN;
        m.window = e.key.windowID;
        m.message = alt || vk == kVkMenu ? (down ? kMsgSysKeyDown : kMsgSysKeyUp) : (down ? kMsgKeyDown : kMsgKeyUp);
        m.wParam = vk;
        m.lParam = 1 | (int64_t(e.key.keysym.scancode & 0xFF) << 16) | (alt ? kKeyAltDown : 0) |
                   (down ? (e.key.repeat ? kKeyRepeat : 0) : (kKeyRepeat | kKeyRelease));
        break;
      }
      case SDL_TEXTINPUT: {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(e.text.text);
        while (*p) {
          Message c;
          c.window = e.text.windowID;
          c.message = kMsgChar;
          c.wParam = NextCodePoint(p);
          c.lParam = 1;
          out.push_back(c);
        }
        return;
      }
      case SDL_MOUSEMOTION:
        if (e.motion.which == SDL_TOUCH_MOUSEID) return;
        m.window = e.motion.windowID;
        m.message = kMsgMouseMove;
        m.lParam = PackPoint(e.motion.x, e.motion.y);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        m.window = e.button.windowID;
        m.lParam = PackPoint(e.button.x, e.button.y);
        switch (e.button.button) {
          case SDL_BUTTON_LEFT: m.message = down ? kMsgLButtonDown : kMsgLButtonUp; break;
          case SDL_BUTTON_RIGHT: m.message = down ? kMsgRButtonDown : kMsgRButtonUp; break;
          case SDL_BUTTON_MIDDLE: m.message = down ? kMsgMButtonDown : kMsgMButtonUp; break;
          case SDL_BUTTON_X1:
          case SDL_BUTTON_X2:
            m.message = down ? kMsgXButtonDown : kMsgXButtonUp;
            m.wParam = uint64_t(e.button.button == SDL_BUTTON_X1 ? 1 : 2) << 16;
            break;
          default: return;
        }
        break;
      }
      case SDL_MOUSEWHEEL: {
        // The mouse reports the vertical wheel only: a horizontal turn sends
        // nothing, a diagonal one its vertical part.
        if (e.wheel.y == 0 && e.wheel.preciseY == 0.0f) return;
        float steps = e.wheel.preciseY;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) steps = -steps;
        const double delta = double(steps) * 120.0;
        const int32_t d = delta > 32767.0 ? 32767 : delta < -32768.0 ? -32768 : int32_t(delta);
        m.window = e.wheel.windowID;
        m.message = kMsgMouseWheel;
        m.wParam = uint64_t(uint16_t(int16_t(d))) << 16;
        break;
      }
      case SDL_JOYAXISMOTION:
        if (!joysticks_.count(uint32_t(e.jaxis.which) + 1)) return;
        m.window = uint32_t(e.jaxis.which) + 1;
        m.message = kMsgJoyAxis;
        m.wParam = e.jaxis.axis;
        m.lParam = e.jaxis.value;
        break;
      case SDL_JOYBUTTONDOWN:
      case SDL_JOYBUTTONUP:
        if (!joysticks_.count(uint32_t(e.jbutton.which) + 1)) return;
        m.window = uint32_t(e.jbutton.which) + 1;
        m.message = kMsgJoyButton;
        m.wParam = e.jbutton.button;
        m.lParam = e.type == SDL_JOYBUTTONDOWN ? 1 : 0;
        break;
      case SDL_JOYHATMOTION: {
        if (!joysticks_.count(uint32_t(e.jhat.which) + 1)) return;
        m.window = uint32_t(e.jhat.which) + 1;
        m.message = kMsgJoyHat;
        m.wParam = e.jhat.hat;
        const Uint8 v = e.jhat.value;
        m.lParam = ((v & SDL_HAT_UP) ? kHatUp : 0) | ((v & SDL_HAT_RIGHT) ? kHatRight : 0) |
                   ((v & SDL_HAT_DOWN) ? kHatDown : 0) | ((v & SDL_HAT_LEFT) ? kHatLeft : 0);
        break;
      }
      case SDL_JOYDEVICEREMOVED:
        if (!joysticks_.count(uint32_t(e.jdevice.which) + 1)) return;
        m.window = uint32_t(e.jdevice.which) + 1;
        m.message = kMsgJoyRemoved;
        break;
      default: return;
    }
    out.push_back(m);
  }

  struct OpenJoystickEntry {
    SDL_Joystick* joystick = nullptr;
    int opens = 0;
  };

  bool inited_ = false;
  bool joysticksInited_ = false;
  std::map<uint32_t, OpenJoystickEntry> joysticks_;  // instance id + 1
  std::map<uint32_t, SDL_Window*> windows_;
  std::map<uint32_t, SDL_Cursor*> cursors_;
  SDL_Cursor* arrow_ = nullptr;
  uint32_t nextCursor_ = 1;
  uint64_t lastSerial_ = 0;
};

std::unique_ptr<Backend> MakeSdl() { return std::make_unique<SdlBackend>(); }
std::unique_ptr<Backend> MakeFake() { return std::make_unique<FakeBackend>(); }

const BackendEntry kBackends[] = {
    {"sdl", "SDL2 video (SDL_VIDEODRIVER picks SDL's driver)", &MakeSdl},
    {"fake", "windows in memory, messages injected by tests", &MakeFake},
};

}  // namespace

const BackendEntry* BackendTable(size_t* count) {
  if (count) *count = sizeof kBackends / sizeof kBackends[0];
  return kBackends;
}

std::unique_ptr<Backend> CreateBackend(const char* name) {
  if (!name) return kBackends[0].create();
  for (const BackendEntry& e : kBackends)
    if (std::strcmp(e.name, name) == 0) return e.create();
  return nullptr;
}

}  // namespace dreldisplay
