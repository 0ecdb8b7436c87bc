// The profile graph.
#include "display/profile_graph.h"

#include <cstdio>
#include <string>

#include "drel/numeric.h"

namespace drelgraphics::display {

namespace {

// The first graph of the process is not drawn.
bool g_firstDraw = true;

// The entry's time as "%.2f".
std::string TimeText(double t) {
  char small[64];
  // A 64-byte buffer covers ordinary times. A huge value such as 1e100 needs more than 100
  // characters and takes the second path. A formatting error (negative n) ends as an empty string.
  const int n = std::snprintf(small, sizeof small, "%.2f", t);
  if (n >= 0 && size_t(n) < sizeof small) return small;
  // The buffer is one longer than the text so snprintf can write its terminator; the resize then
  // drops it.
  std::string big(n > 0 ? size_t(n) + 1 : 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", t);
  big.resize(big.size() - 1);
  return big;
}

// The font's result is queried for IImage, so a result that is not an image gives null. The font
// must be non-null.
drel::InterfacePtr<IImage> TextImage(drelfont::IFont* font, const char* text) {
  drel::InterfacePtr<drel::IObject> r =
      font->CreateImageString(text, 0, 0, drelfont::HJUSTIFY_LEFT, drelfont::VJUSTIFY_CENTER, 0);
  return drel::Query<IImage>(r);
}

}  // namespace

CProfileGraph::CProfileGraph() = default;
CProfileGraph::~CProfileGraph() = default;

void CProfileGraph::Show(bool on) {
  shown_ = on;
  // Once a set-up succeeds it is never repeated; a failed one is tried again on the next call.
  if (setUp_) return;
  setUp_ = Setup();
  if (!setUp_) shown_ = false;
}

// Returns false at the first service that is missing; members set before that point keep their
// values.
bool CProfileGraph::Setup() {
  graphicsSystem_ = drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
  if (!graphicsSystem_) return false;
  fontManager_ = drel::CreateInstance<drelfont::IFontManager>("drelfont.FontManager");
  if (!fontManager_) return false;
  if (auto system = drel::CreateInstance<drel::ISystem>("drel.System")) profiler_ = system->profiler();
  if (!profiler_) return false;
  // Seven colours, used in turn, one row after another.
  barColours_ = {{1, 0, 0, 1},       {0, 1, 0, 1},       {0, 0, 1, 1},      {1, 1, 0, 1},
                 {1, 0.5f, 0.5f, 1}, {0.5f, 1, 0.5f, 1}, {0.5f, 0.5f, 1, 1}};
  return true;
}

// The graph is made again when the profiler's entry list changed: another
// length, or another entry (name) at some place.
void CProfileGraph::Update() {
  drel::InterfacePtr<drel::IProfileEntrySeq> list = profiler_->entries();
  std::vector<drel::InterfacePtr<drel::IProfileEntry>> now;
  const uint32_t n = list ? list->Size() : 0;
  now.reserve(n);
  for (uint32_t i = 0; i < n; ++i) now.push_back(list->GetItem(int32_t(i)));
  // Names are compared as pointers, not as text: the same name at another address counts as a
  // change.
  bool rebuild = !seen_ || now.size() != entries_.size();
  for (size_t i = 0; !rebuild && i < now.size(); ++i) {
    const char* a = now[i] ? now[i]->name() : nullptr;
    const char* b = entries_[i] ? entries_[i]->name() : nullptr;
    rebuild = a != b;
  }
  // The list is replaced even when nothing is rebuilt, so Draw reads timings from the current
  // entries.
  entries_ = std::move(now);
  seen_ = true;
  if (!rebuild) return;

  // The height is computed in 64 bits; a height beyond INT32_MAX leaves graphImage_ null, and Draw
  // then shows nothing. For example, 3 entries give a 200 × 30 image.
  const int64_t height = int64_t(kRowHeight) * int64_t(entries_.size());
  graphImage_ = height <= INT32_MAX ? graphicsSystem_->CreateImage(kWidth, int32_t(height), PXL_R5G6B5) : nullptr;
  font_ = fontManager_->GetFont(kFontName);
  // Without the font the labels are not rebuilt; Draw skips texts and labels because it checks
  // font_ too.
  if (!font_) return;
  labels_.clear();
  for (const auto& e : entries_) {
    const char* name = e ? e->name() : nullptr;
    labels_.push_back(TextImage(font_.get(), name ? name : ""));
  }
}

void CProfileGraph::Draw(IRenderTarget* target, bool profiling) {
  // The flag is shared by every graph in the process, so only the very first Draw call is skipped.
  if (g_firstDraw) {
    g_firstDraw = false;
    return;
  }
  if (!setUp_ || !target) return;
  drel::InterfacePtr<drel::IProfiler> profiler = profiler_;
  if (profiling) profiler->StartTiming(drel::profile::kProfileGraph);
  Update();
  if (drel::InterfacePtr<IImage> graph = graphImage_) {
    const Color black{0, 0, 0, 1};
    graph->Fill(&black, nullptr);
    const double frame = profiler->frameTime();
    size_t colour = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const int32_t y = int32_t(i) * kRowHeight;
      const drel::ProfileInfo* info = entries_[i] ? entries_[i]->info() : nullptr;
      const double time = info ? info->time : 0.0;
      // Out of range or NaN shares saturate (NaN draws no bar); the fill
      // cuts a long bar at the image's edge.
      const int32_t length = drel::TruncSaturate(time / frame * 100.0);
      if (length != 0) {
        const Rect bar{0, y, length, kRowHeight};
        graph->Fill(&barColours_[colour], &bar);
      }
      // The colour advances even for a row without a bar, so row i always uses colour i modulo 7.
      colour = (colour + 1) % barColours_.size();
      if (font_) {
        const std::string text = TimeText(time);
        if (drel::InterfacePtr<IImage> t = TextImage(font_.get(), text.c_str())) {
          const Rect at{2, y, t->width(), t->height()};
          graph->Composite(t.get(), 1.0f, &at, nullptr);
        }
      }
    }
    if (font_) {
      for (size_t i = 0; i < labels_.size(); ++i) {
        if (!labels_[i]) continue;
        // Labels are copied at x = 100, over anything under them, after the bars and the times at
        // x = 2 are drawn.
        const Rect at{100, int32_t(i) * kRowHeight, labels_[i]->width(), labels_[i]->height()};
        graph->Copy(labels_[i].get(), &at, nullptr);
      }
    }
    // The graph is drawn whole, kTop pixels below the target's top edge.
    const Rect where{0, kTop, graph->width(), graph->height()};
    target->RenderImage(graph.get(), 1.0f, &where, nullptr);
  }
  if (profiling) profiler->StopTiming(drel::profile::kProfileGraph);
}

}  // namespace drelgraphics::display
