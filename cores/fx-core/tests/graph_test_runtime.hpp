// Running graphs in the runtime tests: a document compiled at a rate (the
// test stops when it does not compile), its runtime, and a parameter key by
// its row's name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "fx_core/graph/runtime.hpp"

namespace fx_core {

inline std::uint8_t key(const EffectNodeKind& kind, std::string_view name) {
    for (const EffectParameterDescriptor& row : kind.descriptors()) {
        if (row.name == name) {
            return row.key;
        }
    }
    ADD_FAILURE() << "no row " << name;
    return 0;
}

inline CompiledEffectBus compiled(const EffectGraphDocument& document, float rate = 48000.0f) {
    auto bus = compile_effect_bus(std::make_shared<const EffectGraphDocument>(document), rate);
    if (!bus) {
        ADD_FAILURE() << to_string(bus.error());
        std::abort();
    }
    return std::move(*bus);
}

inline EffectGraphRuntime runtime_of(const EffectGraphDocument& document, float rate = 48000.0f) {
    return EffectGraphRuntime::instantiate(compiled(document, rate));
}

}  // namespace fx_core
