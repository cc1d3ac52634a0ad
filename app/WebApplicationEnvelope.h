#pragma once
// Internal to the GUI link: the envelope of an incoming GUI frame, read without decoding it.
//
// The read loop only needs a frame's `Type`; the handler decodes the rest once, on its own
// task. The scan walks the whole frame once, in linear time and with a fixed amount of memory
// (a stack of kMaxEnvelopeDepth counters, nothing per value), and accepts and refuses the same
// frames as decoding the frame into a record holding only `Type` would: one well-formed
// MessagePack value, no trailing bytes, nesting at most kMaxEnvelopeDepth containers, a map (or
// nil) whose text keys "Type" hold a text, binary or nil (the last one counts).

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Status.h"

namespace zentrova {

inline constexpr int kMaxEnvelopeDepth = 1000;

struct GUIFrameEnvelope {
  std::string Type;     // "" when the map has no "Type"
  uint64_t values = 0;  // number of MessagePack values in the frame, the root included
};

// Pure; any thread.
Status ScanGUIEnvelope(std::string_view frame, GUIFrameEnvelope* out);

// What an outgoing "DataForChart_R" frame holds, as far as replacing it goes: its series (the
// names, Info and Yunit, joined with NUL bytes) and the first and last x of its points.
struct ChartBlockSpan {
  std::string series;
  double first = 0;
  double last = 0;
};

// True with *out set when frame is a "DataForChart_R" map of texts and a Data list of whole
// points, all 64-bit floats, in rising x at its ends. Never for "Interval" blocks, which the
// page reads in a form of their own. Pure; any thread.
bool ScanChartBlock(std::string_view frame, ChartBlockSpan* out);

}  // namespace zentrova
