// The model files' SHA-256 is digest_core's; these names stay for callers.
#pragma once

#include <digest_core/sha256.hpp>

namespace onnx_core {

using digest_core::hex_digest;
using digest_core::Sha256;
using digest_core::sha256;
using digest_core::Sha256Digest;

}  // namespace onnx_core
