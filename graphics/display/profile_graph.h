// The profile graph: a bar chart of the profiler's entries that a screen
// render target queues at the end of every frame while its
// displayProfileGraph attribute is set. Its texts come from the font module,
// reached through the core.
#pragma once

#include "drelgraphics/display.h"

namespace drelgraphics::display {

class CProfileGraph {
 public:
  CProfileGraph();
  ~CProfileGraph();
  CProfileGraph(const CProfileGraph&) = delete;
  CProfileGraph& operator=(const CProfileGraph&) = delete;

  // The displayProfileGraph setter: stores the value and sets the graph up
  // on the first switch-on; a failed set-up leaves it off.
  void Show(bool on);
  bool shown() const { return shown_; }

  // RenderEnd while shown: queues the graph image on the target, after
  // everything the scripts queued. `profiling` times "Profile graph".
  void Draw(IRenderTarget* target, bool profiling);

 private:
  bool shown_ = false;
  bool setUp_ = false;
};

}  // namespace drelgraphics::display
