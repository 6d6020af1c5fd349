// The ALSA implementation of the device layer (device_layer.hpp).
//
// Devices are the PCM name hints that can play, in hint order; the default
// device is "default" when it opens for playback. A stream runs one thread
// that polls the PCM and a wake descriptor; underruns and suspends recover
// silently. ALSA reads its configuration from ALSA_CONFIG_PATH when set and
// reloads it when the variable changes.
#pragma once

#include <memory>

#include "output_core/device_layer.hpp"

namespace output_core {

[[nodiscard]] std::unique_ptr<OutputHost> make_alsa_host();

// While alive, ALSA prints nothing on the constructing thread (its error
// lines "ALSA lib ..."); the destructor restores the handler it found.
class AlsaErrorSilence {
public:
    AlsaErrorSilence();
    ~AlsaErrorSilence();
    AlsaErrorSilence(const AlsaErrorSilence&) = delete;
    AlsaErrorSilence& operator=(const AlsaErrorSilence&) = delete;

private:
    // The previous handler, as a generic function pointer.
    void (*previous_)();
};

}  // namespace output_core
