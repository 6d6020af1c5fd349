/*
 * Turns each kind of STFT failure into a readable message by visiting the variant inside the
 * error. An alternative without a matching overload does not compile.
 */
#include "spectrum_core/stft_error.hpp"

#include <fmt/format.h>

namespace spectrum_core {

std::string to_string(const StftError& error) {
    struct Visitor {
        std::string operator()(const StftError::ZeroFrameSize&) const { return "STFT frame size must be nonzero"; }
        std::string operator()(const StftError::InputLimitExceedsPlan& e) const {
            return fmt::format("STFT input limit {} exceeds planned frame size {}", e.requested, e.planned);
        }
        // Keeps the reason given by RealFft::plan or check_buffers.
        std::string operator()(const StftError::Transform& e) const { return fmt::format("FFT failed: {}", e.message); }
    };
    return std::visit(Visitor{}, error.value);
}

}  // namespace spectrum_core
