// A small keyboard-like tone generator for tests: each note is a sum of
// harmonic partials (amplitude 1/h, higher partials decaying faster) under
// a short attack and an exponential decay, so that test audio has real
// harmonics, onsets and fading notes without any fixture files.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tonality_core::test {

inline float midi_hz(int midi) { return 440.0F * std::pow(2.0F, static_cast<float>(midi - 69) / 12.0F); }

struct Note {
    int midi = 60;
    double start = 0.0;     // seconds
    double duration = 1.0;  // seconds
    float amplitude = 0.2F;
};

// Adds the notes into a buffer of `seconds` at `rate` Hz.
inline std::vector<float> render_notes(const std::vector<Note>& notes, double seconds, std::uint32_t rate,
                                       int partials = 8) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0F);
    for (const Note& note : notes) {
        const double f0 = midi_hz(note.midi);
        const auto first = static_cast<std::size_t>(note.start * rate);
        const auto count = static_cast<std::size_t>(note.duration * rate);
        for (std::size_t n = 0; n < count && first + n < out.size(); ++n) {
            const double t = static_cast<double>(n) / rate;
            const double attack = std::min(1.0, t / 0.01);
            const double release = std::min(1.0, (note.duration - t) / 0.02);
            double v = 0.0;
            for (int h = 1; h <= partials; ++h) {
                const double f = f0 * h;
                if (f >= rate / 2.0) {
                    break;
                }
                v += std::exp(-t * (0.8 + 0.4 * h)) / h * std::sin(2.0 * std::numbers::pi * f * t);
            }
            out[first + n] += static_cast<float>(note.amplitude * attack * release * v);
        }
    }
    return out;
}

// A chord of MIDI notes held for the whole span, re-struck every `strike` seconds.
inline void add_chord(std::vector<Note>& notes, std::initializer_list<int> midis, double start, double duration,
                      double strike = 1.0) {
    for (double t = start; t < start + duration - 1e-9; t += strike) {
        const double length = std::min(strike, start + duration - t);
        for (const int m : midis) {
            notes.push_back({m, t, length, 0.15F});
        }
    }
}

}  // namespace tonality_core::test
