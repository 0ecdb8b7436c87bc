// Placeholder until the font module exists: the graph never sets up, so it
// stays off and draws nothing.
#include "display/profile_graph.h"

namespace drelgraphics::display {

CProfileGraph::CProfileGraph() = default;
CProfileGraph::~CProfileGraph() = default;

void CProfileGraph::Show(bool on) {
  shown_ = on && setUp_;
}

void CProfileGraph::Draw(IRenderTarget*, bool) {}

}  // namespace drelgraphics::display
