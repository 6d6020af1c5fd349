/*
 * Hands the channel's failure text to pcm_core's precondition failure handler.
 */
#include "pcm_core/precondition.hpp"
#include "sync_core/spsc_ring.hpp"

namespace sync_core::detail {

void channel_abort(const char* text) { pcm_core::precondition_failed(text); }

}  // namespace sync_core::detail
