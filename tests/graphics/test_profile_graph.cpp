// The profile graph drawn on a recording render target, with a profiler
// whose entries and times the tests set and the real font module reached
// through the core. The first graph of a process is never drawn, so every
// case runs in a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "display/profile_graph.h"
#include "drel/core.h"
#include "fake_res.h"
#include "fontimpl.h"
#include "glyph_strip.h"
#include "objects.h"
#include "recording_target.h"

using namespace drelgraphics;
using drel::InterfacePtr;
using drelgraphics::display::CProfileGraph;

namespace {

class FakeEntry : public drel::IProfileEntry {
 public:
  using Interfaces = drel::Interfaces<drel::IProfileEntry>;
  FakeEntry(std::string n, double t) : name_(std::move(n)) { info_.time = t; }
  const char* name() override { return name_.c_str(); }
  const drel::ProfileInfo* info() override { return &info_; }
  drel::ProfileInfo info_{};

 private:
  std::string name_;
};

class FakeProfiler : public drel::IProfiler {
 public:
  using Interfaces = drel::Interfaces<drel::IProfiler>;
  double frame = 20.0;
  std::vector<std::string> calls;
  InterfacePtr<drel::IProfileEntrySeq> list = drel::NewSeq<drel::IProfileEntrySeq>();

  double frameTime() override { return frame; }
  void AddEntry(const char*) override {}
  void RemoveEntry(const char*) override {}
  void StartTiming(const char* n) override { calls.push_back(std::string("start ") + n); }
  void StopTiming(const char* n) override { calls.push_back(std::string("stop ") + n); }
  InterfacePtr<drel::IProfileEntrySeq> entries() override { return list; }

  void Add(const std::string& name, double time) {
    list->Insert(int32_t(list->Size()), drel::DrelObject<FakeEntry>::Create(name, time).get());
  }
};

class FakeSystem : public drel::ISystem {
 public:
  using Interfaces = drel::Interfaces<drel::ISystem>;
  InterfacePtr<drel::IProfiler> profiler() override { return Profiler(); }
  InterfacePtr<drel::IUInt32Seq> CreateUInt32Seq() override { return drel::NewSeq<drel::IUInt32Seq>(); }
  InterfacePtr<drel::IByteSeq> CreateByteSeq() override { return drel::NewSeq<drel::IByteSeq>(); }
  InterfacePtr<drel::IFloatSeq> CreateFloatSeq() override { return drel::NewSeq<drel::IFloatSeq>(); }
  static InterfacePtr<FakeProfiler>& Profiler() {
    static InterfacePtr<FakeProfiler> p = drel::DrelObject<FakeProfiler>::Create();
    return p;
  }
};

drel::IObject* FakeCore(const char* name, const drel::InterfaceId* iid) {
  if (std::strcmp(name, "System") != 0) return nullptr;
  return drel::DrelObject<FakeSystem>::Create()->QueryInterface(iid).detach();
}

int g_fontRequests = 0;
drel::IObject* CountingFontModule(const char* name, const drel::InterfaceId* iid) {
  ++g_fontRequests;
  return drelfont::CreateComponent(name, iid);
}

FakeProfiler& Profiler() { return *FakeSystem::Profiler(); }

// Installs the graphics module over the fake resource module, the font
// module and the fake core system; with `font`, a font of the graph's name
// whose glyphs are 3 to 5 columns wide covers ' ' to 'z'.
void Install(bool font) {
  gfxtest::Install();
  DrelRegisterModule("drel", &FakeCore, nullptr);
  DrelRegisterModule("drelfont", &CountingFontModule, nullptr);
  if (!font) return;
  std::vector<drelsupport::GlyphSpec> specs;
  for (int c = 0x20; c <= 0x7A; ++c) specs.push_back({3 + c % 3, 7});
  auto gs = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto img = drelsupport::StripImage(gs.get(), drelsupport::MakeStrip(specs, 8));
  auto fm = drel::CreateInstance<drelfont::IFontManager>("drelfont.FontManager");
  const drelfont::AsciiData ad{0x20, 0x7B, 0x20, 0x61};
  ASSERT_TRUE(fm->CreateFontFromImage(img.get(), "Arial_10_Black_Outline", &ad));
}

// Runs a case in a forked process, where the graph has not been drawn yet.
void InChild(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case failed in its process (output above)";
}

uint16_t Px(IImage* img, int32_t x, int32_t y) {
  uint16_t v;
  std::memcpy(&v, img->imgData()->Lock() + y * img->stride() + x * 2, 2);
  img->imgData()->Unlock();
  return v;
}

// A colour as the graph's R5G6B5 pixels hold it.
uint16_t As565(const Color& c) {
  auto gs = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  auto one = gs->CreateImage(1, 1, PXL_R5G6B5);
  one->Fill(&c, nullptr);
  return Px(one.get(), 0, 0);
}

const Color kBars[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {1, 0.5f, 0.5f, 1}, {0.5f, 1, 0.5f, 1},
                       {0.5f, 0.5f, 1, 1}};

// Pixels of row y (one pixel row of a graph row) that are not black, from x0 on.
int32_t LitFrom(IImage* img, int32_t y, int32_t x0) {
  int32_t n = 0;
  for (int32_t x = x0; x < img->width(); ++x) n += Px(img, x, y) != 0;
  return n;
}

InterfacePtr<IImage> Queued(drelsupport::CRecordingTarget& t, size_t i) {
  return drel::Query<IImage>(t.images.at(i).image);
}

// Sets the graph up and draws two frames (the first of a process shows
// nothing); the graph image of the second.
InterfacePtr<IImage> SecondFrame(CProfileGraph& graph) {
  graph.Show(true);
  auto target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
  graph.Draw(target.get(), false);
  graph.Draw(target.get(), false);
  return target->images.size() == 1 ? Queued(*target, 0) : nullptr;
}

TEST(ProfileGraph, FirstFrameOfTheProcessShowsNoGraph) {
  InChild([] {
    Install(false);
    Profiler().Add("Render time", 10);
    CProfileGraph graph;
    graph.Show(true);
    ASSERT_TRUE(graph.shown());
    auto target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
    graph.Draw(target.get(), false);
    EXPECT_TRUE(target->images.empty());
    graph.Draw(target.get(), false);
    ASSERT_EQ(target->images.size(), 1u);
    EXPECT_EQ(target->images[0].alpha, 1.0f);
    EXPECT_TRUE(target->images[0].hasDst);
    EXPECT_FALSE(target->images[0].hasSrc);
    const Rect& d = target->images[0].dst;
    EXPECT_EQ((std::vector<int32_t>{d.x, d.y, d.width, d.height}), (std::vector<int32_t>{0, 100, 200, 10}));
  });
}

TEST(ProfileGraph, EightEntriesCycleTheColoursAndWithoutTheFontOnlyBars) {
  InChild([] {
    Install(false);
    for (int i = 0; i < 8; ++i) Profiler().Add("entry " + std::to_string(i), 5.0 + i);  // 25% and more
    CProfileGraph graph;
    auto img = SecondFrame(graph);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixelFmt(), PXL_R5G6B5);
    EXPECT_EQ(img->width(), 200);
    EXPECT_EQ(img->height(), 80);
    for (int32_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const int32_t length = int32_t((5.0 + i) / 20.0 * 100.0);
      const uint16_t want = As565(kBars[i % 7]);
      for (int32_t y = 10 * i; y < 10 * i + 10; ++y) {
        EXPECT_EQ(Px(img.get(), 0, y), want);
        EXPECT_EQ(Px(img.get(), length - 1, y), want);
        EXPECT_EQ(LitFrom(img.get(), y, length), 0);  // no text, no label
      }
    }
    EXPECT_EQ(Px(img.get(), 0, 75), Px(img.get(), 0, 5));  // the eighth row takes the first colour
  });
}

TEST(ProfileGraph, BarLengthsSaturate) {
  InChild([] {
    Install(false);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, int32_t> rows[] = {{20, 100}, {10, 50},  {60, 200}, {nan, 0}, {inf, 200},
                                               {-inf, 0}, {-20, 0}, {0.001, 0}, {1e300, 200}};
    for (auto& r : rows) Profiler().Add("e", r.first);
    CProfileGraph graph;
    auto img = SecondFrame(graph);
    ASSERT_TRUE(img);
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(LitFrom(img.get(), int32_t(i) * 10 + 3, 0), rows[i].second) << i;
    // The colours move on for rows without a bar too.
    EXPECT_EQ(Px(img.get(), 0, 45), As565(kBars[4]));
  });
}

TEST(ProfileGraph, TextsAndLabelsWithTheFont) {
  InChild([] {
    Install(true);
    Profiler().Add("abc", 5);     // bar of 25, time "5.00"
    Profiler().Add("wxyz", 0.5);  // bar of 2, time "0.50"
    CProfileGraph graph;
    auto img = SecondFrame(graph);
    ASSERT_TRUE(img);
    auto fm = drel::CreateInstance<drelfont::IFontManager>("drelfont.FontManager");
    auto font = fm->GetFont(CProfileGraph::kFontName);
    ASSERT_TRUE(font);
    const char* names[] = {"abc", "wxyz"};
    const char* times[] = {"5.00", "0.50"};
    for (int32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(names[i]);
      const int32_t labelW = font->GetStringRect(names[i])->width;
      const int32_t textW = font->GetStringRect(times[i])->width;
      const int32_t bottom = 10 * i + 7;  // the glyphs' lowest row
      // The label from x 100, the time from x 2 over the bar: nothing lit
      // past either, something lit on both.
      EXPECT_GT(LitFrom(img.get(), bottom, 100), 0);
      EXPECT_EQ(LitFrom(img.get(), bottom, 100 + labelW), 0);
      int32_t lit = 0;
      for (int32_t x = 2; x < 2 + textW; ++x) lit += Px(img.get(), x, bottom) != 0;
      EXPECT_GT(lit, 0);
      EXPECT_EQ(LitFrom(img.get(), bottom, std::max(2 + textW, i == 0 ? 25 : 2)) - LitFrom(img.get(), bottom, 100), 0);
      EXPECT_EQ(LitFrom(img.get(), 10 * i + 9, 0), i == 0 ? 25 : 2);  // below the glyphs: the bar only
    }
  });
}

TEST(ProfileGraph, RebuiltWhenTheEntryListChanges) {
  InChild([] {
    Install(true);
    Profiler().Add("one", 1);
    CProfileGraph graph;
    graph.Show(true);
    auto target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
    graph.Draw(target.get(), true);
    for (int k = 0; k < 2; ++k) graph.Draw(target.get(), true);
    ASSERT_EQ(target->images.size(), 2u);
    EXPECT_EQ(target->images[0].image, target->images[1].image);  // same list: same image
    Profiler().Add("two", 1);  // the same list object, one entry longer
    graph.Draw(target.get(), true);
    EXPECT_NE(target->images[2].image, target->images[1].image);
    EXPECT_EQ(Queued(*target, 2)->height(), 20);
    // Another entry in the place of one: rebuilt, same height.
    Profiler().list->SetItem(1, drel::DrelObject<FakeEntry>::Create("three", 1).get());
    graph.Draw(target.get(), true);
    EXPECT_NE(target->images[3].image, target->images[2].image);
    EXPECT_EQ(Queued(*target, 3)->height(), 20);
    // Every drawn frame is timed; the first, undrawn one is not.
    EXPECT_EQ(Profiler().calls.size(), 8u);
    EXPECT_EQ(Profiler().calls[0], "start Profile graph");
    EXPECT_EQ(Profiler().calls[1], "stop Profile graph");
  });
}

TEST(ProfileGraph, SetUpOnceAndOffWithoutTheFontModule) {
  InChild([] {
    Install(false);
    DrelUnregisterModule("drelfont");
    CProfileGraph graph;
    graph.Show(true);
    EXPECT_FALSE(graph.shown());
    DrelRegisterModule("drelfont", &CountingFontModule, nullptr);
    g_fontRequests = 0;
    graph.Show(true);  // not set up yet: tried again
    EXPECT_TRUE(graph.shown());
    graph.Show(false);
    EXPECT_FALSE(graph.shown());
    graph.Show(true);
    EXPECT_TRUE(graph.shown());
    EXPECT_EQ(g_fontRequests, 1);
  });
}

}  // namespace
