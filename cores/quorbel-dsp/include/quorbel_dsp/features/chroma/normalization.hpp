// sharpen_chroma: every value raised to `power`, then scaled to unit
// Euclidean length; a vector of length at most 1e-10 becomes the uniform
// unit vector 1/sqrt(n). Any length; allocates the result. Any thread.
#pragma once

#include <span>
#include <vector>

namespace quorbel {

std::vector<float> sharpen_chroma(std::span<const float> chroma, float power);

}  // namespace quorbel
