// The samples of a decoded FFmpeg audio frame seen as a DecodedPacket:
// FFmpeg's packed and planar U8, S16, S32, FLT, DBL and S64 formats mapped
// onto our sample formats, and the frame capacity its buffer was allocated
// for. No copy is made; the view lives as long as the frame and `planes`.
#pragma once

#include <optional>
#include <vector>

#include "decode_state.hpp"

struct AVFrame;

namespace codec_core {

// Nothing for a sample format outside the mapped ones. `planes` is scratch
// storage for the plane pointers, reused across frames.
std::optional<DecodedPacket> packet_of_frame(const AVFrame& frame, std::vector<const void*>& planes);

}  // namespace codec_core
