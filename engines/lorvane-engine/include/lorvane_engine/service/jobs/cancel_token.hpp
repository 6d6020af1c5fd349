// CancelToken: the cancellation token of one job. The model runtime core
// defines it, since its inference runs register hooks on it; the engine's
// jobs use the same type.
#pragma once

#include "onnx_core/cancel_token.hpp"

namespace lorvane_engine {

using onnx_core::CancelRegistration;
using onnx_core::CancelToken;

}  // namespace lorvane_engine
