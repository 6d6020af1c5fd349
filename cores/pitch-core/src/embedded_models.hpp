// The model bytes the program carries in its own data: the packed container
// of the piano transcription model and the plain passage classifier model.
// An empty span means the build embeds no such model. The definition is
// generated at build time; the bytes are static and read-only, so any
// thread may read them.
#pragma once

#include <cstddef>
#include <span>

namespace pitch_core {

struct EmbeddedModels {
    std::span<const std::byte> piano_container;
    std::span<const std::byte> passage_classifier;
};

const EmbeddedModels& embedded_models();

}  // namespace pitch_core
