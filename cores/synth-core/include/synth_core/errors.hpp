// The synthesizer's error values. SynthRenderError leaves the synthesizer
// and has a display text (the audio error family's wording); the others
// have debug forms only: the variant name, then its payload in parentheses
// or its fields in braces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dsp_core/memory.hpp"
#include "dsp_core/storage_error.hpp"
#include "synth_core/phase_failures.hpp"

namespace synth_core {

// The error is exactly one of the variant's alternatives, and a default-constructed one holds the
// first, an IoError with an empty message. Unlike PreparationError it defines no operator==, so a
// caller has to inspect the held alternative instead of comparing whole errors.
struct SynthRenderError {
    struct IoError { std::string message; };
    struct DecodeError { std::string message; };
    struct EncodeError { std::string message; };
    struct UnsupportedSampleRate { std::uint32_t rate; };
    struct InvalidInput { std::string message; };
    struct AllocationFailed {
        std::string context;
        // Has no default initializer: an AllocationFailed declared without braces leaves this
        // count indeterminate, while one built with braces sets it or zeroes it.
        std::uint64_t requested_bytes;
    };
    struct BackendUnavailable { std::string message; };

    std::variant<IoError, DecodeError, EncodeError, UnsupportedSampleRate, InvalidInput, AllocationFailed,
                 BackendUnavailable>
        value;
};

// "io error: {}" ... "audio allocation failed for {} ({} bytes requested)".
std::string to_string(const SynthRenderError& error);

using dsp_core::StorageSize;

// Construction under a memory budget.
struct PreparationError {
    // The budget's own record: required, retained, limits.
    using LimitExceeded = dsp_core::LimitExceeded;
    // The variant's operator== needs one on every alternative, so even the empty tags declare it.
    // With no members to compare, two errors holding the same tag are equal.
    struct UnsupportedInstrument { friend bool operator==(UnsupportedInstrument, UnsupportedInstrument) = default; };
    struct UnadmittedAssets { friend bool operator==(UnadmittedAssets, UnadmittedAssets) = default; };
    struct UnadmittedPreparation { friend bool operator==(UnadmittedPreparation, UnadmittedPreparation) = default; };

    std::variant<dsp_core::SynthesisStorageError, LimitExceeded, UnsupportedInstrument, UnadmittedAssets,
                 UnadmittedPreparation>
        value;

    // The argument's type is itself one of the alternatives, so the braces pick that alternative
    // directly and the storage error is kept whole as the payload.
    static PreparationError layout(dsp_core::SynthesisStorageError e) { return {e}; }
    static PreparationError from(const dsp_core::SynthesisMemoryError& e);
    friend bool operator==(const PreparationError&, const PreparationError&) = default;
};
std::string debug_string(const PreparationError& error);

// Why a mapping installation was refused. Stored codes (`code()`): Storage
// 0, LimitExceeded 1, UnsupportedInstrument 5, StaleProgram 7,
// StagedMismatch 8, RejectedUpdate 9; never renumber.
struct MappingInstallError {
    // A budget transfer that cannot fail this way reports its figures as 0.
    using LimitExceeded = dsp_core::LimitExceeded;
    // A separate type from PreparationError::UnsupportedInstrument despite the shared name;
    // neither converts to the other, so passing the refusal on means building this one anew.
    struct UnsupportedInstrument { friend bool operator==(UnsupportedInstrument, UnsupportedInstrument) = default; };
    struct StaleProgram { friend bool operator==(StaleProgram, StaleProgram) = default; };
    struct StagedMismatch { friend bool operator==(StagedMismatch, StagedMismatch) = default; };
    struct RejectedUpdate { friend bool operator==(RejectedUpdate, RejectedUpdate) = default; };

    // The position in this list is not the stored code. Positions 0 and 1 agree with it, but
    // UnsupportedInstrument at position 2 has code 5 and RejectedUpdate at position 5 has code 9,
    // so index() must not be stored in place of code().
    std::variant<dsp_core::SynthesisStorageError, LimitExceeded, UnsupportedInstrument, StaleProgram, StagedMismatch,
                 RejectedUpdate>
        value;

    std::uint32_t code() const;
    friend bool operator==(const MappingInstallError&, const MappingInstallError&) = default;
};
std::string debug_string(const MappingInstallError& error);

// The failure of a reconstructed source.
enum class SourceProgramFault : std::uint8_t { EventCapacity, ExternalCommand, CursorCommit };
// A tag with side fields instead of a variant: kind says which of the other fields carries
// meaning, and nothing in the type enforces the match. The two factories set tag and payload
// together. A default-constructed value reads as a Phase failure without detail.
struct SourceRenderFailure {
    enum class Kind : std::uint8_t {
        Phase,
        WavetablePreparation,
        NonfiniteSample,
        WorkOverflow,
        SourceRejected,
        SourceProgram,
    };
    SourceRenderFailure() = default;
    // Sets only the tag and the program fault; both optionals stay empty, so failures with a phase
    // or preparation payload go through the factories below.
    explicit SourceRenderFailure(Kind k, SourceProgramFault fault = SourceProgramFault::EventCapacity)
        : kind(k), program_fault(fault) {}
    static SourceRenderFailure of_phase(phase_reconstruction::PhaseRenderFailure failure) {
        SourceRenderFailure f(Kind::Phase);
        f.phase = failure;
        return f;
    }
    static SourceRenderFailure of_preparation(wavetable::PhasePreparationFailure code) {
        SourceRenderFailure f(Kind::WavetablePreparation);
        f.preparation = code;
        return f;
    }

    Kind kind = Kind::Phase;
    SourceProgramFault program_fault = SourceProgramFault::EventCapacity;  // SourceProgram only
    std::optional<phase_reconstruction::PhaseRenderFailure> phase;         // Phase, when a sample says why
    std::optional<wavetable::PhasePreparationFailure> preparation;         // WavetablePreparation
    // Compares all four fields, including those the kind does not use.
    // SourceRenderFailure(Kind::WorkOverflow, SourceProgramFault::CursorCommit) therefore differs
    // from SourceRenderFailure(Kind::WorkOverflow); leave the fault at its default for other
    // kinds.
    friend bool operator==(const SourceRenderFailure&, const SourceRenderFailure&) = default;
};
std::string debug_string(const SourceRenderFailure& failure);

// The cause plus as much of its location as was recorded. An empty optional differs from zero:
// voice 0 is a real index, an empty voice names none.
struct InstrumentRenderFault {
    std::optional<std::uint8_t> voice;
    std::optional<std::uint32_t> node;
    std::optional<std::uint8_t> lane;
    SourceRenderFailure cause;
    friend bool operator==(const InstrumentRenderFault&, const InstrumentRenderFault&) = default;
};
std::string debug_string(const InstrumentRenderFault& fault);

struct ReplacementSourceError {
    struct UnsupportedInstrument {};
    struct IncompatibleTopology {};
    struct WrongSource {};
    struct IncompatibleRuntime {};
    struct InvalidControls {};
    // Nests the complete preparation error, so the budget figures of a LimitExceeded stay readable
    // here.
    struct Resource { PreparationError error; };
    std::variant<UnsupportedInstrument, IncompatibleTopology, WrongSource, IncompatibleRuntime, InvalidControls,
                 Resource>
        value;
};
std::string debug_string(const ReplacementSourceError& error);

struct EngineControlError {
    struct WrongEngine {};
    struct StaleGeneration {
        std::uint64_t expected;
        std::uint64_t actual;
    };
    struct InvalidTopology {};
    struct UnknownParameter {};
    struct InvalidValue {};
    struct InvalidCount {};
    struct DuplicateParameter {};
    struct AlreadyCommitted {};
    // Distinct from ReplacementSourceError::Resource; only the inner PreparationError can be
    // carried from one to the other.
    struct Resource { PreparationError error; };
    std::variant<WrongEngine, StaleGeneration, InvalidTopology, UnknownParameter, InvalidValue, InvalidCount,
                 DuplicateParameter, AlreadyCommitted, Resource>
        value;
};
std::string debug_string(const EngineControlError& error);

// Both alternatives hold three 64-bit integers but in different order, so positional braces are
// easy to mix up: {3, 64, 32} means offset 64 and frames 32 in OffsetOutOfRange, but previous 64
// and offset 32 in DescendingOffsets.
struct CommandOffsetError {
    struct OffsetOutOfRange {
        std::uint64_t index;
        std::uint64_t offset;
        std::uint64_t frames;
    };
    struct DescendingOffsets {
        std::uint64_t index;
        std::uint64_t previous;
        std::uint64_t offset;
    };
    std::variant<OffsetOutOfRange, DescendingOffsets> value;
};
std::string debug_string(const CommandOffsetError& error);

// Checkpoint copies between objects of different shapes.
struct Incompatible {};
// Incompatible has no members, so the text cannot tell which shapes differed.
std::string debug_string(Incompatible);

}  // namespace synth_core
