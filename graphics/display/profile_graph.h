// The profile graph: a bar chart of the profiler's entries that a screen
// render target queues at the end of every frame while its
// displayProfileGraph attribute is set. One 10-pixel row per entry: a bar
// of the entry's share of the frame time in percent, the time as text and
// the entry's name. Its texts come from the font module, reached through
// the core.
#pragma once

#include <vector>

#include "drel/core.h"
#include "drelfont/font.h"
#include "drelgraphics/display.h"
#include "drelgraphics/graphics.h"

namespace drelgraphics::display {

class CProfileGraph {
 public:
  // The font of the texts and labels; without it only the bars are drawn.
  static constexpr const char* kFontName = "arial_10_black_outline";
  static constexpr int32_t kWidth = 200;
  static constexpr int32_t kRowHeight = 10;
  static constexpr int32_t kTop = 100;  // rows below the target's top edge

  CProfileGraph();
  ~CProfileGraph();
  CProfileGraph(const CProfileGraph&) = delete;
  CProfileGraph& operator=(const CProfileGraph&) = delete;

  // The displayProfileGraph setter: stores the value and sets the graph up
  // while it is not set up (the first set-up that succeeds is the last); a
  // failed set-up leaves it off.
  void Show(bool on);
  bool shown() const { return shown_; }

  // RenderEnd while shown: queues the graph image on the target, after
  // everything the scripts queued. `profiling` times "Profile graph". The
  // first call in the process draws nothing.
  void Draw(IRenderTarget* target, bool profiling);

  // The graph image as last drawn (null before).
  drel::InterfacePtr<IImage> image() const { return graphImage_; }

 private:
  bool Setup();
  void Update();

  bool setUp_ = false;
  bool shown_ = false;
  drel::InterfacePtr<drel::IProfiler> profiler_;
  drel::InterfacePtr<IImage> graphImage_;
  // The entries seen at the last update, held so that their names keep
  // their addresses while they are compared.
  std::vector<drel::InterfacePtr<drel::IProfileEntry>> entries_;
  bool seen_ = false;
  drel::InterfacePtr<IGraphicsSystem> graphicsSystem_;
  std::vector<Color> barColours_;
  drel::InterfacePtr<drelfont::IFontManager> fontManager_;
  drel::InterfacePtr<drelfont::IFont> font_;
  std::vector<drel::InterfacePtr<IImage>> labels_;
};

}  // namespace drelgraphics::display
