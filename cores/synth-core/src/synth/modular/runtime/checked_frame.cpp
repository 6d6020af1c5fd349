// The checked frame render of a modular voice, its checkpoint copies and
// the work totals of a staged frame.
#include "checked_frame.hpp"

#include <algorithm>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/sources/source_nodes.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth_core::modular {
namespace {

bool add_work_counter(std::uint64_t& to, std::uint64_t value) {
    if (to > std::numeric_limits<std::uint64_t>::max() - value) {
        to = std::numeric_limits<std::uint64_t>::max();
        return true;
    }
    to += value;
    return false;
}

template <class T>
void copy_checkpoint_values(std::vector<T>& to, const std::vector<T>& from) {
    pcm_core::require(to.size() == from.size(), "private frame twins retain exact resources");
    std::copy(from.begin(), from.end(), to.begin());
}

}  // namespace

void RenderWorkTotals::accumulate(RenderWorkTotals& totals, const RenderWorkTotals& other) {
    bool saturated = totals.saturated || other.saturated;
    for (std::size_t i = 0; i < totals.counters.size(); ++i) {
        saturated = add_work_counter(totals.counters[i], other.counters[i]) || saturated;
    }
    totals.saturated = saturated;
}

void RenderWorkTotals::add_frame_work(RenderWorkTotals& totals, const SourceFrameWork& work) {
    RenderWorkTotals frame;
    frame.counters[0] = 1;
    for (std::size_t i = 0; i < 10; ++i) {
        frame.counters[1 + i] = work.counts[i];
    }
    frame.counters[11] = work.wide;
    for (std::size_t i = 10; i < work.counts.size(); ++i) {
        frame.counters[2 + i] = work.counts[i];
    }
    accumulate(totals, frame);
}

std::optional<SourceRenderFailure> checked_wavetable_dispatch(CheckedRenderContext& context, NodeStorage& node,
                                                              std::uint32_t voice_index,
                                                              std::span<const float> inputs,
                                                              const PerformanceFrame& frame, std::span<float> outputs,
                                                              std::uint8_t lane) {
    if (context.source == nullptr) {
        auto* table = std::get_if<WavetableSourceRuntime>(&node.state);
        if (table == nullptr || table->moment == nullptr) {
            binary32_node_dispatch(node, inputs, frame, outputs);
            return std::nullopt;
        }
        std::fill(outputs.begin(), outputs.end(), 0.0f);
        const auto sample =
            render_checked_wavetable_source(*table, inputs, node.controls.values, table->rate, context.work);
        if (!sample) {
            return sample.error();
        }
        if (!outputs.empty()) {
            outputs[0] = std::isfinite(*sample) ? std::clamp(*sample, -1000000.0f, 1000000.0f) : 0.0f;
        }
        return std::nullopt;
    }
    std::fill(outputs.begin(), outputs.end(), 0.0f);
    float sample = 0.0f;
    if (auto failure = context.source->render_frame(context, voice_index, lane, inputs, sample)) {
        return failure;
    }
    // The source's sample is taken as it is: a non-finite one reaches the
    // staged frame check, which answers it as a fault.
    if (!outputs.empty()) {
        outputs[0] = std::isfinite(sample) ? std::clamp(sample, -1000000.0f, 1000000.0f) : sample;
    }
    return std::nullopt;
}

std::expected<CheckedFrame, InstrumentRenderFault> ModularVoice::render_checked_frame(float& left, float& right,
                                                                                      CheckedRenderContext& context) {
    if (!sounding()) {
        return CheckedFrame{false};
    }
    float l = 0.0f;
    float r = 0.0f;
    checked_ = &context;
    checked_fault_.reset();
    render_block(std::span<float>(&l, 1), std::span<float>(&r, 1));
    checked_ = nullptr;
    if (checked_fault_) {
        const InstrumentRenderFault fault = *checked_fault_;
        checked_fault_.reset();
        return std::unexpected(fault);
    }
    left = l;
    right = r;
    if (sounding()) {
        rendered_ = true;
    }
    return CheckedFrame{true};
}

bool ModularVoice::bound_like(const ModularVoice& other) const {
    return &*storage_.graph == &*other.storage_.graph && storage_.resources == other.storage_.resources &&
           std::bit_cast<std::uint32_t>(storage_.sample_rate) == std::bit_cast<std::uint32_t>(other.storage_.sample_rate) &&
           std::bit_cast<std::uint32_t>(storage_.graph_rate) == std::bit_cast<std::uint32_t>(other.storage_.graph_rate);
}

bool ModularVoice::copy_checkpoint_state(const ModularVoice& source) {
    if (copy_node_checkpoint_state(storage_, source.storage_)) {
        return true;
    }
    if (!graph_return_.checkpoint_copy(source.graph_return_)) {
        pcm_core::precondition_failed("private frame twins retain exact resources");
    }
    copy_checkpoint_values(wide_signals_, source.wide_signals_);
    pcm_core::require(timing_.has_value() == source.timing_.has_value(),
                      "internal error: entered unreachable code: same program and resources bind transport shape");
    if (timing_) {
        copy_checkpoint_values(timing_->ring, source.timing_->ring);
        timing_->write_position = source.timing_->write_position;
        timing_->mask = source.timing_->mask;
    }
    pcm_core::require(carrier_.has_value() == source.carrier_.has_value(),
                      "internal error: entered unreachable code: same program binds graph signal domain");
    pcm_core::require(glide_.has_value() == source.glide_.has_value(),
                      "internal error: entered unreachable code: same program binds play mode");
    if (carrier_) {
        carrier_->copy_checkpoint(*source.carrier_);
    }
    host_controls_ = source.host_controls_;
    host_envelope_ = source.host_envelope_;
    performance_ = source.performance_;
    glide_ = source.glide_;
    clock_ = source.clock_;
    transpose_ = source.transpose_;
    gain_ = source.gain_;
    velocity_amount_ = source.velocity_amount_;
    note_serial_ = source.note_serial_;
    transpose_target_ = source.transpose_target_;
    key_hz_ = source.key_hz_;
    offset_semitones_ = source.offset_semitones_;
    note_cache_bits_ = source.note_cache_bits_;
    note_cache_hz_ = source.note_cache_hz_;
    tuning_cache_base_ = source.tuning_cache_base_;
    tuning_cache_offset_bits_ = source.tuning_cache_offset_bits_;
    tuning_cache_hz_ = source.tuning_cache_hz_;
    pitch_ = source.pitch_;
    key_ = source.key_;
    velocity_ = source.velocity_;
    fade_level_ = source.fade_level_;
    fade_factor_ = source.fade_factor_;
    tuning_active_ = source.tuning_active_;
    rendered_ = source.rendered_;
    gate_ = source.gate_;
    fading_ = source.fading_;
    return false;
}

}  // namespace synth_core::modular
