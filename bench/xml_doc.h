// The benchmark document: about `bytes` of elements with eight attributes
// each, some entity references, a little text and a comment now and then.
#pragma once

#include <string>

inline std::string BenchDocument(size_t bytes) {
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene name=\"bench\">\n";
  d.reserve(bytes + 512);
  for (unsigned i = 0; d.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    d += "  <sprite id=\"s" + n + "\" x=\"" + std::to_string(i % 640) + "\" y=\"" + std::to_string(i % 480) +
         "\" layer=\"" + std::to_string(i % 8) + "\" src=\"data/ui/button" + std::to_string(i % 50) +
         ".png\" alpha=\"0.75\" flags=\"a&amp;b\" tag=\"t&lt;" + n + "&gt;\">frame " + n + "</sprite>\n";
    if (i % 100 == 0) d += "  <!-- block " + n + " -->\n";
  }
  d += "</scene>\n";
  return d;
}
