/*
 * Turns the synth's error values into text, and in one case into a numeric code. Variants are
 * handled either by std::visit with a lambda for each alternative, or by a name table indexed with
 * the variant's position, which ties that table to the declaration order. Compound errors are
 * built from the inside out: a render fault prints its cause through the overload for source
 * failures, and limit errors are wrapped as SynthesisMemoryError to share its text. No state is
 * kept between calls.
 */
#include "synth_core/errors.hpp"

#include <fmt/format.h>

#include "synth/value_helpers.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core {

namespace {

// Takes an optional-like value. The cast gives the formatter one integer type whatever the width
// of the index, so a held 3 prints as Some(3) and an empty value as None.
std::string some(const auto& value) {
    if (!value) {
        return "None";
    }
    return fmt::format("Some({})", static_cast<std::uint64_t>(*value));
}

}  // namespace

// The visitor must accept every alternative, so a new kind of error without a lambda here does not
// compile.
std::string to_string(const SynthRenderError& error) {
    using E = SynthRenderError;
    return std::visit(
        Overloaded{
            [](const E::IoError& e) { return fmt::format("io error: {}", e.message); },
            [](const E::DecodeError& e) { return fmt::format("decode failed: {}", e.message); },
            [](const E::EncodeError& e) { return fmt::format("encode failed: {}", e.message); },
            [](const E::UnsupportedSampleRate& e) { return fmt::format("unsupported sample rate: {}", e.rate); },
            [](const E::InvalidInput& e) { return fmt::format("invalid input: {}", e.message); },
            [](const E::AllocationFailed& e) {
                return fmt::format("audio allocation failed for {} ({} bytes requested)", e.context, e.requested_bytes);
            },
            [](const E::BackendUnavailable& e) { return fmt::format("backend unavailable: {}", e.message); },
        },
        error.value);
}

// Relies on a memory error being either a layout error or an exceeded limit. The second pointer is
// dereferenced without a test, so a third kind would need its own branch before it.
PreparationError PreparationError::from(const dsp_core::SynthesisMemoryError& e) {
    if (const auto* layout = e.layout_error()) {
        return {*layout};
    }
    return {*e.limit_exceeded()};
}

// Storage and limit alternatives are turned back into a SynthesisMemoryError, the reverse of from,
// so they print just as the memory error itself does.
std::string debug_string(const PreparationError& error) {
    using P = PreparationError;
    return std::visit(
        Overloaded{
            [](dsp_core::SynthesisStorageError e) { return debug_string(dsp_core::SynthesisMemoryError::layout(e)); },
            [](const P::LimitExceeded& e) { return debug_string(dsp_core::SynthesisMemoryError{e}); },
            [](P::UnsupportedInstrument) { return std::string("UnsupportedInstrument"); },
            [](P::UnadmittedAssets) { return std::string("UnadmittedAssets"); },
            [](P::UnadmittedPreparation) { return std::string("UnadmittedPreparation"); },
        },
        error.value);
}

// The codes have gaps, so the variant's index cannot serve directly: index 2 gives 5 and index 5
// gives 9. Reordering or adding alternatives requires the same change in this table.
std::uint32_t MappingInstallError::code() const {
    constexpr std::uint32_t codes[] = {0, 1, 5, 7, 8, 9};
    return codes[value.index()];
}

// A storage error is printed here inside Storage(...), whereas PreparationError prints the same
// alternative through the memory error's text.
std::string debug_string(const MappingInstallError& error) {
    using M = MappingInstallError;
    return std::visit(
        Overloaded{
            [](dsp_core::SynthesisStorageError e) { return fmt::format("Storage({})", debug_string(e)); },
            [](const M::LimitExceeded& e) { return debug_string(dsp_core::SynthesisMemoryError{e}); },
            [](M::UnsupportedInstrument) { return std::string("UnsupportedInstrument"); },
            [](M::StaleProgram) { return std::string("StaleProgram"); },
            [](M::StagedMismatch) { return std::string("StagedMismatch"); },
            [](M::RejectedUpdate) { return std::string("RejectedUpdate"); },
        },
        error.value);
}

// The phase and preparation details are optional. When one is absent, the bare kind is printed,
// for example Phase instead of Phase(Bounds).
std::string debug_string(const SourceRenderFailure& failure) {
    using K = SourceRenderFailure::Kind;
    switch (failure.kind) {
        case K::Phase: {
            if (!failure.phase) {
                return "Phase";
            }
            // The order must match the alternatives of the phase error's variant, since the name
            // is picked by index.
            constexpr const char* names[] = {"UnsupportedArithmetic", "LookupRateMismatch", "Integration",
                                             "Prefilter",             "Return",             "Bounds"};
            return fmt::format("Phase({})", names[failure.phase->value.index()]);
        }
        case K::WavetablePreparation:
            if (failure.preparation) {
                return fmt::format("WavetablePreparation({})", wavetable::debug_name(*failure.preparation));
            }
            return "WavetablePreparation";
        case K::NonfiniteSample: return "NonfiniteSample";
        case K::WorkOverflow: return "WorkOverflow";
        case K::SourceRejected: return "SourceRejected";
        case K::SourceProgram: break;
    }
    // Reached only for SourceProgram, whose case leaves the switch. The remainder keeps the lookup
    // inside the three names: 2 gives CursorCommit, and 3 would wrap to EventCapacity.
    constexpr const char* faults[] = {"EventCapacity", "ExternalCommand", "CursorCommit"};
    return fmt::format("SourceProgram({})", faults[static_cast<int>(failure.program_fault) % 3]);
}

// Doubled braces print as single ones. A fault on voice 3 with no node begins with voice: Some(3),
// node: None.
std::string debug_string(const InstrumentRenderFault& fault) {
    return fmt::format("InstrumentRenderFault {{ voice: {}, node: {}, lane: {}, cause: {} }}", some(fault.voice),
                       some(fault.node), some(fault.lane), debug_string(fault.cause));
}

// Resource carries an inner error and is handled before the lookup. The table has no entry for it,
// so the index fits the names only while Resource is declared after the five listed alternatives.
std::string debug_string(const ReplacementSourceError& error) {
    constexpr const char* names[] = {"UnsupportedInstrument", "IncompatibleTopology", "WrongSource",
                                     "IncompatibleRuntime", "InvalidControls"};
    if (const auto* r = std::get_if<ReplacementSourceError::Resource>(&error.value)) {
        return fmt::format("Resource({})", debug_string(r->error));
    }
    return names[error.value.index()];
}

// StaleGeneration returns early but keeps its place in the table, as without it the names after it
// would shift by one. Resource has no entry and must stay behind the listed alternatives.
std::string debug_string(const EngineControlError& error) {
    using E = EngineControlError;
    constexpr const char* names[] = {"WrongEngine",  "StaleGeneration", "InvalidTopology",    "UnknownParameter",
                                     "InvalidValue", "InvalidCount",    "DuplicateParameter", "AlreadyCommitted"};
    if (const auto* s = std::get_if<E::StaleGeneration>(&error.value)) {
        return fmt::format("StaleGeneration {{ expected: {}, actual: {} }}", s->expected, s->actual);
    }
    if (const auto* r = std::get_if<E::Resource>(&error.value)) {
        return fmt::format("Resource({})", debug_string(r->error));
    }
    return names[error.value.index()];
}

// Exactly two alternatives are expected: std::get throws if the value holds anything other than
// DescendingOffsets at that point.
std::string debug_string(const CommandOffsetError& error) {
    using C = CommandOffsetError;
    if (const auto* o = std::get_if<C::OffsetOutOfRange>(&error.value)) {
        return fmt::format("OffsetOutOfRange {{ index: {}, offset: {}, frames: {} }}", o->index, o->offset, o->frames);
    }
    const auto& d = std::get<C::DescendingOffsets>(error.value);
    return fmt::format("DescendingOffsets {{ index: {}, previous: {}, offset: {} }}", d.index, d.previous, d.offset);
}

std::string debug_string(Incompatible) { return "Incompatible"; }

}  // namespace synth_core
