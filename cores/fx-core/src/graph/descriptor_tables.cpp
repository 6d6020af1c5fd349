// The parameter rows of every effect node kind, in slot order: names and
// units are the texts shown to users, numbers the exact limits, defaults
// and smoothing times.
#include "fx_core/graph/effect_parameters.hpp"

#include <array>

namespace fx_core {
namespace {

using Row = EffectParameterDescriptor;

// gain/pan
constexpr std::array<Row, 2> kGainPanRows{{
    {0, "Level", "linear", 0.0, 4.0, 1.0, 10.0, false},
    {1, "Stereo balance", "linear", -1.0, 1.0, 0.0, 10.0, false},
}};

// filter band
constexpr std::array<Row, 3> kFilterBandRows{{
    {2, "Frequency", "Hz", 20.0, 172800.0, 1000.0, 5.0, false},
    {3, "Gain", "dB", -24.0, 24.0, 0.0, 5.0, false},
    {4, "Q", "Q", 0.1, 24.0, 0.707, 5.0, false},
}};

// echo
constexpr std::array<Row, 10> kEchoRows{{
    {5, "Delay", "ms", 0.0, 5000.0, 350.0, 0.0, false},
    {6, "Feedback", "linear", 0.0, 0.98, 0.35, 15.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.25, 15.0, false},
    {8, "Feedback lowpass", "Hz", 200.0, 172800.0, 4500.0, 5.0, false},
    {9, "Delay time constant", "ms", 0.0, 5000.0, 80.0, 0.0, false},
    {10, "Ping pong", "boolean", 0.0, 1.0, 0.0, 0.0, true},
    {61, "L/R offset", "ms", -100.0, 100.0, 0.0, 0.0, false},
    {34, "Wet low cut", "Hz", 0.0, 2400.0, 0.0, 0.0, false},
    {35, "Wet high cut", "Hz", 0.0, 20000.0, 0.0, 0.0, false},
    {14, "Wet stereo width", "linear", 0.0, 2.0, 1.0, 0.0, false},
}};

// plate reverb
constexpr std::array<Row, 9> kPlateReverbRows{{
    {11, "Feedback decay", "linear", 0.0, 0.999, 0.8, 10.0, false},
    {12, "Damping", "linear", 0.0, 0.999, 0.4, 10.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.3, 10.0, false},
    {13, "Predelay", "ms", 0.0, 200.0, 20.0, 10.0, false},
    {42, "Input diffusion", "linear", 0.0, 1.0, 1.0, 0.0, false},
    {62, "Tank diffusion", "linear", 0.0, 1.0, 1.0, 0.0, false},
    {34, "Wet low cut", "Hz", 0.0, 2400.0, 0.0, 0.0, false},
    {35, "Wet high cut", "Hz", 0.0, 20000.0, 0.0, 0.0, false},
    {14, "Wet stereo width", "linear", 0.0, 2.0, 1.0, 0.0, false},
}};

// stereo bus imager
constexpr std::array<Row, 8> kStereoBusImagerRows{{
    {14, "Stereo width", "linear", 0.0, 2.0, 1.0, 10.0, false},
    {210, "Bass mono cutoff", "Hz", 0.0, 600.0, 0.0, 14.0, false},
    {211, "Bass mono slope", "", 0.0, 1.0, 0.0, 0.0, true},
    {212, "Mid trim", "dB", -24.0, 12.0, 0.0, 12.0, false},
    {213, "Side shelf frequency", "Hz", 500.0, 12000.0, 3500.0, 14.0, false},
    {214, "Side shelf gain", "dB", -12.0, 12.0, 0.0, 12.0, false},
    {215, "Image monitor", "", 0.0, 2.0, 0.0, 0.0, true},
    {3, "Output trim", "dB", -24.0, 12.0, 0.0, 12.0, false},
}};

// bus compressor
constexpr std::array<Row, 9> kBusCompressorRows{{
    {15, "Compressor", "boolean", 0.0, 1.0, 0.0, 0.0, true},
    {16, "Threshold", "dBFS", -120.0, 0.0, -20.0, 0.0, false},
    {17, "Ratio", "ratio", 1.0, 100.0, 4.0, 0.0, false},
    {18, "Attack", "ms", 0.01, 1000.0, 10.0, 0.0, false},
    {19, "Compressor release", "ms", 1.0, 5000.0, 120.0, 0.0, false},
    {20, "Knee", "dB", 0.0, 48.0, 6.0, 0.0, false},
    {21, "Makeup", "dB", -24.0, 48.0, 0.0, 0.0, false},
    {22, "Sample ceiling", "linear", 0.01, 1.0, 0.95, 0.0, false},
    {23, "Peak-guard release", "ms", 1.0, 5000.0, 60.0, 0.0, false},
}};

// compressor
constexpr std::array<Row, 16> kCompressorRows{{
    {16, "Threshold", "dBFS", -120.0, 0.0, -20.0, 0.0, false},
    {17, "Ratio", "ratio", 1.0, 100.0, 4.0, 0.0, false},
    {18, "Attack", "ms", 0.01, 1000.0, 10.0, 0.0, false},
    {19, "Compressor release", "ms", 1.0, 5000.0, 120.0, 0.0, false},
    {20, "Knee", "dB", 0.0, 48.0, 6.0, 0.0, false},
    {21, "Makeup", "dB", -24.0, 48.0, 0.0, 0.0, false},
    {7, "Parallel dry/wet", "linear", 0.0, 1.0, 1.0, 10.0, false},
    {34, "Sidechain low cut", "Hz", 0.0, 3000.0, 0.0, 0.0, false},
    {35, "Sidechain high cut", "Hz", 0.0, 20000.0, 0.0, 0.0, false},
    {46, "RMS average", "ms", 1.0, 80.0, 12.0, 0.0, false},
    {63, "Peak/RMS blend", "linear", 0.0, 1.0, 0.0, 0.0, false},
    {45, "Reduction limit (0 = off)", "dB", 0.0, 72.0, 0.0, 0.0, false},
    {64, "Gain hold", "ms", 0.0, 500.0, 0.0, 0.0, false},
    {65, "Program release", "linear", 0.0, 1.0, 0.0, 0.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 0.0, false},
    {48, "Listen to sidechain", "boolean", 0.0, 1.0, 0.0, 0.0, true},
}};

// drive
constexpr std::array<Row, 2> kDriveRows{{
    {24, "Drive", "dB", -24.0, 60.0, 0.0, 0.0, false},
    {0, "Output gain", "linear", 0.0, 4.0, 1.0, 0.0, false},
}};

// chorus
constexpr std::array<Row, 7> kChorusRows{{
    {28, "Voices", "voices", 1.0, 4.0, 3.0, 0.0, true},
    {25, "LFO rate", "Hz", 0.01, 16.0, 0.8, 0.0, false},
    {26, "Depth", "linear", 0.0, 1.0, 0.5, 0.0, false},
    {27, "Voice phase spread", "linear", 0.0, 1.0, 0.7, 0.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.35, 0.0, false},
    {29, "Base delay", "ms", 1.0, 30.0, 14.0, 0.0, false},
    {30, "Maximum excursion", "ms", 0.0, 12.0, 6.0, 0.0, false},
}};

// phaser
constexpr std::array<Row, 4> kPhaserRows{{
    {25, "LFO rate", "Hz", 0.01, 16.0, 0.3, 0.0, false},
    {26, "Depth", "linear", 0.0, 1.0, 0.8, 0.0, false},
    {6, "Feedback", "linear", -0.95, 0.95, 0.5, 0.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.6, 0.0, false},
}};

// stereo delay
constexpr std::array<Row, 15> kStereoDelayRows{{
    {31, "Left delay", "ms", 1.0, 2000.0, 340.0, 0.0, false},
    {32, "Right delay", "ms", 1.0, 2000.0, 435.0, 0.0, false},
    {6, "Feedback", "linear", 0.0, 0.97, 0.38, 15.0, false},
    {33, "Feedback crossfeed", "linear", 0.0, 1.0, 0.35, 15.0, false},
    {34, "Feedback low cut", "Hz", 0.0, 3000.0, 95.0, 15.0, false},
    {35, "Feedback high cut", "Hz", 200.0, 172800.0, 6500.0, 15.0, false},
    {25, "Modulation rate", "Hz", 0.02, 8.0, 0.4, 25.0, false},
    {36, "Modulation depth", "ms", 0.0, 6.0, 0.22, 25.0, false},
    {37, "Right modulation phase", "°", 0.0, 180.0, 90.0, 25.0, false},
    {38, "Ducking depth", "dB", 0.0, 30.0, 0.0, 15.0, false},
    {39, "Ducking recovery", "ms", 20.0, 2000.0, 250.0, 15.0, false},
    {14, "Wet stereo width", "linear", 0.0, 2.0, 1.0, 15.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.25, 15.0, false},
    {58, "Left time in beats (0 = ms)", "beats", 0.0, 4.0, 0.0, 0.0, false},
    {59, "Right time in beats (0 = ms)", "beats", 0.0, 4.0, 0.0, 0.0, false},
}};

// room
constexpr std::array<Row, 13> kRoomRows{{
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.25, 15.0, false},
    {13, "Predelay", "ms", 0.0, 250.0, 16.0, 45.0, false},
    {40, "Decay time (RT60)", "s", 0.15, 20.0, 2.1, 45.0, false},
    {41, "Room size", "ratio", 0.5, 2.0, 1.0, 90.0, false},
    {42, "Diffusion", "linear", 0.0, 1.0, 0.78, 30.0, false},
    {43, "Early/late balance", "linear", 0.0, 1.0, 0.76, 25.0, false},
    {44, "High-band decay ratio", "ratio", 0.1, 1.0, 0.48, 45.0, false},
    {8, "Decay crossover", "Hz", 200.0, 172800.0, 3900.0, 45.0, false},
    {34, "Wet low cut", "Hz", 0.0, 3000.0, 80.0, 25.0, false},
    {35, "Wet high cut", "Hz", 200.0, 172800.0, 10500.0, 25.0, false},
    {14, "Wet stereo width", "linear", 0.0, 2.0, 1.0, 15.0, false},
    {25, "Modulation rate", "Hz", 0.02, 4.0, 0.62, 25.0, false},
    {36, "Modulation depth", "ms", 0.0, 2.0, 0.15, 30.0, false},
}};

// de-esser
constexpr std::array<Row, 13> kDeEsserRows{{
    {2, "Sibilance frequency", "Hz", 650.0, 172800.0, 7000.0, 18.0, false},
    {4, "Sibilance Q", "Q", 0.25, 10.0, 1.8, 18.0, false},
    {16, "Threshold", "dBFS", -90.0, 0.0, -25.0, 12.0, false},
    {17, "Ratio", "ratio", 1.0, 40.0, 5.0, 12.0, false},
    {45, "Maximum reduction", "dB", 0.0, 36.0, 10.0, 12.0, false},
    {18, "Attack", "ms", 0.1, 100.0, 1.5, 12.0, false},
    {19, "Release", "ms", 5.0, 1000.0, 60.0, 15.0, false},
    {20, "Knee", "dB", 0.0, 24.0, 6.0, 12.0, false},
    {46, "RMS detector time", "ms", 0.3, 40.0, 3.0, 12.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {49, "Split-band blend", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {48, "Listen to sidechain", "boolean", 0.0, 1.0, 0.0, 5.0, true},
}};

// transient shaper
constexpr std::array<Row, 8> kTransientShaperRows{{
    {50, "Attack gain", "dB", -18.0, 18.0, 4.0, 15.0, false},
    {51, "Sustain gain", "dB", -18.0, 18.0, 0.0, 15.0, false},
    {18, "Fast detector time", "ms", 0.15, 15.0, 1.8, 15.0, false},
    {19, "Slow detector time", "ms", 20.0, 350.0, 45.0, 15.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 15.0, false},
    {34, "Detector low cut", "Hz", 0.0, 3000.0, 0.0, 15.0, false},
    {3, "Output gain", "dB", -24.0, 12.0, 0.0, 15.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 15.0, false},
}};

// stereo motion (tremolo)
constexpr std::array<Row, 7> kStereoMotionTremoloRows{{
    {25, "Modulation rate", "Hz", 0.02, 30.0, 3.8, 20.0, false},
    {26, "Depth", "linear", 0.0, 1.0, 0.55, 20.0, false},
    {52, "Waveform shape", "linear", 0.0, 1.0, 0.0, 20.0, false},
    {53, "Waveform symmetry", "ratio", 0.1, 0.9, 0.5, 20.0, false},
    {37, "Right modulation phase", "°", 0.0, 180.0, 0.0, 20.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 15.0, false},
    {60, "Cycle in beats (0 = Hz)", "beats", 0.0, 8.0, 0.0, 0.0, false},
}};

// stereo motion (auto-pan)
constexpr std::array<Row, 7> kStereoMotionAutoPanRows{{
    {25, "Modulation rate", "Hz", 0.02, 30.0, 0.8, 20.0, false},
    {26, "Depth", "linear", 0.0, 1.0, 0.55, 20.0, false},
    {52, "Waveform shape", "linear", 0.0, 1.0, 0.0, 20.0, false},
    {53, "Waveform symmetry", "ratio", 0.1, 0.9, 0.5, 20.0, false},
    {1, "Stereo balance", "linear", -1.0, 1.0, 0.0, 10.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 15.0, false},
    {60, "Cycle in beats (0 = Hz)", "beats", 0.0, 8.0, 0.0, 0.0, false},
}};

// flanger
constexpr std::array<Row, 8> kFlangerRows{{
    {25, "Modulation rate", "Hz", 0.02, 8.0, 0.24, 25.0, false},
    {29, "Base delay", "ms", 0.4, 12.0, 3.8, 50.0, false},
    {36, "Modulation depth", "ms", 0.0, 8.0, 2.9, 50.0, false},
    {6, "Feedback", "linear", -0.95, 0.95, 0.5, 25.0, false},
    {8, "Feedback lowpass", "Hz", 200.0, 172800.0, 7000.0, 25.0, false},
    {37, "Right modulation phase", "°", 0.0, 180.0, 90.0, 25.0, false},
    {54, "Invert wet signal", "boolean", 0.0, 1.0, 0.0, 15.0, true},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.5, 15.0, false},
}};

// saturation
constexpr std::array<Row, 8> kSaturationRows{{
    {24, "Drive", "dB", -12.0, 36.0, 7.0, 12.0, false},
    {55, "Bias", "linear", -0.65, 0.65, 0.0, 15.0, false},
    {56, "Saturation curve", "linear", 0.0, 1.0, 0.25, 15.0, false},
    {34, "Wet low cut", "Hz", 0.0, 3000.0, 15.0, 20.0, false},
    {35, "Wet high cut", "Hz", 1000.0, 172800.0, 18000.0, 20.0, false},
    {57, "Drive compensation", "linear", 0.0, 1.0, 0.45, 12.0, false},
    {3, "Output gain", "dB", -30.0, 18.0, 0.0, 12.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 15.0, false},
}};

// stereo chorus
constexpr std::array<Row, 15> kStereoChorusRows{{
    {28, "Voices", "voices", 1.0, 4.0, 3.0, 0.0, true},
    {25, "Modulation rate", "Hz", 0.02, 12.0, 0.65, 0.0, false},
    {36, "Modulation excursion", "ms", 0.0, 12.0, 3.2, 0.0, false},
    {29, "Base delay", "ms", 2.0, 48.0, 9.0, 0.0, false},
    {66, "Tap spread", "ms", 0.0, 18.0, 7.0, 0.0, false},
    {27, "Voice phase spread", "linear", 0.0, 1.0, 0.9, 0.0, false},
    {37, "Right modulation phase", "°", 0.0, 180.0, 110.0, 0.0, false},
    {52, "Sine/triangle blend", "linear", 0.0, 1.0, 0.0, 0.0, false},
    {67, "Modulation drift", "linear", 0.0, 1.0, 0.18, 0.0, false},
    {34, "Wet low cut", "Hz", 0.0, 2400.0, 120.0, 0.0, false},
    {35, "Wet high cut", "Hz", 0.0, 20000.0, 9600.0, 0.0, false},
    {14, "Wet stereo width", "linear", 0.0, 2.0, 1.0, 0.0, false},
    {3, "Wet gain", "dB", -18.0, 12.0, 0.0, 0.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.36, 0.0, false},
    {60, "Cycle in beats (0 = Hz)", "beats", 0.0, 16.0, 0.0, 0.0, false},
}};

// limiter
constexpr std::array<Row, 8> kLimiterRows{{
    {68, "Input trim", "dB", -24.0, 24.0, 0.0, 0.0, false},
    {69, "True-peak ceiling", "dBTP", -24.0, 0.0, -1.0, 0.0, false},
    {19, "Limiter release", "ms", 5.0, 500.0, 75.0, 15.0, false},
    {64, "Gain hold", "ms", 0.0, 200.0, 0.0, 0.0, false},
    {65, "Program release", "linear", 0.0, 1.0, 0.35, 15.0, false},
    {71, "Gain contour", "linear", 0.0, 1.0, 0.65, 15.0, false},
    {47, "Transient link", "linear", 0.0, 1.0, 1.0, 15.0, false},
    {70, "Release link", "linear", 0.0, 1.0, 1.0, 15.0, false},
}};

// dynamic EQ
constexpr std::array<Row, 13> kDynamicEqRows{{
    {2, "Frequency", "Hz", 20.0, 20000.0, 2800.0, 12.0, false},
    {4, "Q", "Q", 0.35, 24.0, 2.0, 12.0, false},
    {3, "Static gain", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {45, "Dynamic range", "dB", -18.0, 18.0, -6.0, 12.0, false},
    {16, "Threshold", "dBFS", -84.0, 0.0, -24.0, 12.0, false},
    {17, "Ratio", "ratio", 1.0, 20.0, 2.5, 12.0, false},
    {20, "Knee", "dB", 0.0, 24.0, 6.0, 12.0, false},
    {18, "Attack time", "ms", 0.1, 200.0, 8.0, 12.0, false},
    {19, "Release time", "ms", 5.0, 2000.0, 110.0, 12.0, false},
    {63, "Peak/RMS blend", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {46, "RMS detector time", "ms", 0.5, 100.0, 12.0, 12.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {48, "Listen to sidechain", "boolean", 0.0, 1.0, 0.0, 5.0, true},
}};

// multiband
constexpr std::array<Row, 32> kMultibandRows{{
    {72, "Low crossover", "Hz", 30.0, 18000.0, 180.0, 24.0, false},
    {73, "High crossover", "Hz", 80.0, 20000.0, 2800.0, 24.0, false},
    {7, "Parallel mix", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {74, "Solo band", "band", 0.0, 3.0, 0.0, 0.0, true},
    {75, "Low threshold", "dBFS", -80.0, 0.0, -24.0, 12.0, false},
    {76, "Low ratio", "ratio", 1.0, 20.0, 2.5, 12.0, false},
    {77, "Low attack", "ms", 0.1, 250.0, 24.0, 12.0, false},
    {78, "Low release", "ms", 5.0, 2500.0, 160.0, 12.0, false},
    {79, "Low knee", "dB", 0.0, 24.0, 6.0, 12.0, false},
    {80, "Low reduction cap", "dB", 0.0, 36.0, 12.0, 12.0, false},
    {81, "Low makeup", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {82, "Low RMS blend", "linear", 0.0, 1.0, 0.8, 12.0, false},
    {83, "Low RMS time", "ms", 0.5, 100.0, 18.0, 12.0, false},
    {84, "Mid threshold", "dBFS", -80.0, 0.0, -22.0, 12.0, false},
    {85, "Mid ratio", "ratio", 1.0, 20.0, 2.0, 12.0, false},
    {86, "Mid attack", "ms", 0.1, 250.0, 12.0, 12.0, false},
    {87, "Mid release", "ms", 5.0, 2500.0, 110.0, 12.0, false},
    {88, "Mid knee", "dB", 0.0, 24.0, 6.0, 12.0, false},
    {89, "Mid reduction cap", "dB", 0.0, 36.0, 12.0, 12.0, false},
    {90, "Mid makeup", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {91, "Mid RMS blend", "linear", 0.0, 1.0, 0.8, 12.0, false},
    {92, "Mid RMS time", "ms", 0.5, 100.0, 12.0, 12.0, false},
    {93, "High threshold", "dBFS", -80.0, 0.0, -26.0, 12.0, false},
    {94, "High ratio", "ratio", 1.0, 20.0, 2.5, 12.0, false},
    {95, "High attack", "ms", 0.1, 250.0, 4.0, 12.0, false},
    {96, "High release", "ms", 5.0, 2500.0, 75.0, 12.0, false},
    {97, "High knee", "dB", 0.0, 24.0, 6.0, 12.0, false},
    {98, "High reduction cap", "dB", 0.0, 36.0, 12.0, 12.0, false},
    {99, "High makeup", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {100, "High RMS blend", "linear", 0.0, 1.0, 0.65, 12.0, false},
    {101, "High RMS time", "ms", 0.5, 100.0, 6.0, 12.0, false},
}};

// expander
constexpr std::array<Row, 16> kExpanderRows{{
    {16, "Threshold", "dBFS", -96.0, 0.0, -40.0, 12.0, false},
    {17, "Expansion ratio", "ratio", 1.0, 20.0, 3.0, 12.0, false},
    {20, "Knee", "dB", 0.0, 24.0, 6.0, 12.0, false},
    {45, "Max attenuation", "dB", 0.0, 96.0, 30.0, 12.0, false},
    {102, "Hysteresis", "dB", 0.0, 24.0, 4.0, 12.0, false},
    {18, "Attack time", "ms", 0.0, 120.0, 0.8, 12.0, false},
    {64, "Hold", "ms", 0.0, 1000.0, 25.0, 0.0, false},
    {19, "Release time", "ms", 5.0, 2000.0, 90.0, 12.0, false},
    {23, "Peak decay", "ms", 0.5, 180.0, 12.0, 12.0, false},
    {63, "Peak/RMS blend", "linear", 0.0, 1.0, 0.25, 12.0, false},
    {46, "RMS detector time", "ms", 0.5, 150.0, 10.0, 12.0, false},
    {34, "Sidechain low cut", "Hz", 0.0, 18000.0, 80.0, 0.0, false},
    {35, "Sidechain high cut", "Hz", 0.0, 20000.0, 0.0, 0.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {48, "Listen to sidechain", "boolean", 0.0, 1.0, 0.0, 0.0, true},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 12.0, false},
}};

// rotary speaker
constexpr std::array<Row, 18> kRotarySpeakerRows{{
    {103, "Rotor speed", "mode", 0.0, 2.0, 0.0, 0.0, true},
    {104, "Drum / horn balance", "linear", -1.0, 1.0, 0.0, 16.0, false},
    {105, "Doppler", "linear", 0.0, 1.0, 1.0, 25.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 1.0, 18.0, false},
    {106, "Horn slow speed", "Hz", 0.1, 2.5, 0.88, 0.0, false},
    {107, "Horn fast speed", "Hz", 2.5, 12.0, 6.65, 0.0, false},
    {108, "Horn acceleration", "ms", 30.0, 6000.0, 270.0, 0.0, false},
    {109, "Horn deceleration", "ms", 30.0, 6000.0, 480.0, 0.0, false},
    {110, "Drum slow speed", "Hz", 0.1, 2.5, 0.68, 0.0, false},
    {111, "Drum fast speed", "Hz", 2.5, 12.0, 5.95, 0.0, false},
    {112, "Drum acceleration", "ms", 30.0, 8000.0, 1250.0, 0.0, false},
    {113, "Drum deceleration", "ms", 30.0, 8000.0, 1900.0, 0.0, false},
    {72, "Cabinet crossover", "Hz", 250.0, 2400.0, 800.0, 18.0, false},
    {114, "Mic distance", "m", 0.28, 2.4, 0.62, 38.0, false},
    {115, "Mic angle", "degrees", 0.0, 180.0, 100.0, 24.0, false},
    {116, "Directivity", "linear", 0.0, 1.0, 0.82, 20.0, false},
    {35, "Cabinet high cut", "Hz", 1600.0, 20000.0, 14000.0, 18.0, false},
    {3, "Wet trim", "dB", -18.0, 12.0, 0.0, 16.0, false},
}};

// stereo phaser
constexpr std::array<Row, 16> kStereoPhaserRows{{
    {25, "Modulation rate", "Hz", 0.05, 12.0, 0.45, 24.0, false},
    {26, "Sweep depth", "linear", 0.0, 1.0, 0.65, 24.0, false},
    {6, "Regeneration", "linear", -0.88, 0.88, 0.35, 16.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.5, 16.0, false},
    {117, "Stages", "count", 0.0, 3.0, 1.0, 0.0, true},
    {2, "Sweep center", "Hz", 80.0, 6000.0, 870.0, 22.0, false},
    {52, "Sine–triangle", "linear", 0.0, 1.0, 0.18, 22.0, false},
    {60, "Cycle in beats", "beats", 0.0, 16.0, 0.0, 0.0, false},
    {118, "Stage spread", "octaves", 0.0, 3.0, 0.45, 24.0, false},
    {37, "Stereo phase", "degrees", 0.0, 180.0, 78.0, 24.0, false},
    {119, "Stereo offset", "semitones", -12.0, 12.0, 0.0, 24.0, false},
    {8, "Feedback damping", "Hz", 180.0, 18000.0, 6400.0, 20.0, false},
    {34, "Bass protection", "Hz", 0.0, 800.0, 0.0, 18.0, false},
    {3, "Wet trim", "dB", -12.0, 12.0, 0.0, 18.0, false},
    {120, "Envelope blend", "linear", -1.0, 1.0, 0.0, 24.0, false},
    {19, "Envelope release", "ms", 25.0, 900.0, 165.0, 24.0, false},
}};

// acoustic room
constexpr std::array<Row, 18> kAcousticRoomRows{{
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.25, 18.0, false},
    {40, "Mid decay (RT60)", "s", 0.15, 16.0, 1.5, 38.0, false},
    {13, "Predelay", "ms", 0.0, 250.0, 18.0, 0.0, false},
    {41, "Room size", "linear", 0.5, 2.0, 0.92, 0.0, false},
    {121, "Reflection width", "linear", 0.0, 2.0, 0.72, 22.0, false},
    {43, "Early/late balance", "linear", 0.0, 1.0, 0.68, 22.0, false},
    {42, "Diffusion", "linear", 0.0, 1.0, 0.75, 24.0, false},
    {14, "Tail width", "linear", 0.0, 2.0, 1.18, 22.0, false},
    {25, "Modulation rate", "Hz", 0.02, 4.0, 0.46, 24.0, false},
    {36, "Modulation depth", "ms", 0.0, 2.0, 0.2, 24.0, false},
    {122, "Bass decay ratio", "linear", 0.2, 2.0, 0.82, 38.0, false},
    {72, "Bass crossover", "Hz", 60.0, 700.0, 225.0, 32.0, false},
    {44, "Treble decay ratio", "linear", 0.2, 2.0, 0.55, 38.0, false},
    {73, "Treble crossover", "Hz", 1100.0, 14000.0, 4100.0, 32.0, false},
    {34, "Wet low cut", "Hz", 0.0, 1800.0, 95.0, 22.0, false},
    {35, "Wet high cut", "Hz", 900.0, 20000.0, 9800.0, 22.0, false},
    {38, "Ducking depth", "dB", 0.0, 24.0, 4.0, 22.0, false},
    {39, "Ducking recovery", "ms", 30.0, 1800.0, 230.0, 24.0, false},
}};

// pattern delay
constexpr std::array<Row, 38> kPatternDelayRows{{
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.3, 18.0, false},
    {29, "Base time", "ms", 20.0, 1500.0, 360.0, 0.0, false},
    {123, "Timing division", "count", 0.0, 7.0, 0.0, 0.0, true},
    {6, "Feedback", "linear", 0.0, 0.94, 0.28, 22.0, false},
    {124, "Feedback tap", "count", 0.0, 7.0, 2.0, 0.0, true},
    {33, "Crossfeed", "linear", 0.0, 1.0, 0.25, 22.0, false},
    {125, "Feedback low cut", "Hz", 0.0, 1500.0, 90.0, 0.0, false},
    {8, "Feedback high cut", "Hz", 0.0, 20000.0, 6600.0, 0.0, false},
    {34, "Wet low cut", "Hz", 0.0, 1800.0, 70.0, 0.0, false},
    {35, "Wet high cut", "Hz", 0.0, 20000.0, 0.0, 0.0, false},
    {38, "Ducking depth", "dB", 0.0, 24.0, 3.0, 22.0, false},
    {39, "Ducking recovery", "ms", 30.0, 1800.0, 190.0, 24.0, false},
    {14, "Stereo width", "linear", 0.0, 2.0, 1.0, 0.0, false},
    {3, "Wet trim", "dB", -18.0, 6.0, -1.5, 18.0, false},
    {126, "A time factor", "×", 0.125, 4.0, 0.5, 0.0, false},
    {127, "A level", "linear", 0.0, 1.0, 0.84, 18.0, false},
    {128, "A pan", "linear", -1.0, 1.0, -0.6, 18.0, false},
    {129, "B time factor", "×", 0.125, 4.0, 0.75, 0.0, false},
    {130, "B level", "linear", 0.0, 1.0, 0.39, 18.0, false},
    {131, "B pan", "linear", -1.0, 1.0, 0.65, 18.0, false},
    {132, "C time factor", "×", 0.125, 4.0, 1.0, 0.0, false},
    {133, "C level", "linear", 0.0, 1.0, 0.53, 18.0, false},
    {134, "C pan", "linear", -1.0, 1.0, 0.0, 18.0, false},
    {135, "D time factor", "×", 0.125, 4.0, 1.5, 0.0, false},
    {136, "D level", "linear", 0.0, 1.0, 0.26, 18.0, false},
    {137, "D pan", "linear", -1.0, 1.0, 0.8, 18.0, false},
    {138, "E time factor", "×", 0.125, 4.0, 2.0, 0.0, false},
    {139, "E level", "linear", 0.0, 1.0, 0.0, 18.0, false},
    {140, "E pan", "linear", -1.0, 1.0, -0.7, 18.0, false},
    {141, "F time factor", "×", 0.125, 4.0, 2.5, 0.0, false},
    {142, "F level", "linear", 0.0, 1.0, 0.0, 18.0, false},
    {143, "F pan", "linear", -1.0, 1.0, 0.65, 18.0, false},
    {144, "G time factor", "×", 0.125, 4.0, 3.0, 0.0, false},
    {145, "G level", "linear", 0.0, 1.0, 0.0, 18.0, false},
    {146, "G pan", "linear", -1.0, 1.0, -0.45, 18.0, false},
    {147, "H time factor", "×", 0.125, 4.0, 4.0, 0.0, false},
    {148, "H level", "linear", 0.0, 1.0, 0.0, 18.0, false},
    {149, "H pan", "linear", -1.0, 1.0, 0.35, 18.0, false},
}};

// harmonic drive
constexpr std::array<Row, 21> kHarmonicDriveRows{{
    {72, "Low crossover", "Hz", 30.0, 18000.0, 180.0, 24.0, false},
    {73, "High crossover", "Hz", 80.0, 20000.0, 2800.0, 24.0, false},
    {7, "Parallel mix", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {3, "Output gain", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {57, "Drive compensation", "linear", 0.0, 1.0, 0.55, 18.0, false},
    {150, "Drive monitor", "choice", 0.0, 4.0, 0.0, 0.0, true},
    {151, "Low drive", "dB", 0.0, 36.0, 3.0, 14.0, false},
    {152, "Low drive curve", "choice", 0.0, 2.0, 0.0, 0.0, true},
    {153, "Low drive mix", "linear", 0.0, 1.0, 0.22, 12.0, false},
    {154, "Low band level", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {155, "Low transient protection", "linear", 0.0, 1.0, 0.3, 16.0, false},
    {156, "Mid drive", "dB", 0.0, 36.0, 8.0, 14.0, false},
    {157, "Mid drive curve", "choice", 0.0, 2.0, 1.0, 0.0, true},
    {158, "Mid drive mix", "linear", 0.0, 1.0, 0.45, 12.0, false},
    {159, "Mid band level", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {160, "Mid transient protection", "linear", 0.0, 1.0, 0.4, 16.0, false},
    {161, "High drive", "dB", 0.0, 36.0, 4.0, 14.0, false},
    {162, "High drive curve", "choice", 0.0, 2.0, 2.0, 0.0, true},
    {163, "High drive mix", "linear", 0.0, 1.0, 0.2, 12.0, false},
    {164, "High band level", "dB", -18.0, 18.0, 0.0, 12.0, false},
    {165, "High transient protection", "linear", 0.0, 1.0, 0.2, 16.0, false},
}};

// resonance
constexpr std::array<Row, 11> kResonanceRows{{
    {166, "Detection low", "Hz", 90.0, 10000.0, 1400.0, 24.0, false},
    {167, "Detection high", "Hz", 300.0, 12500.0, 5800.0, 24.0, false},
    {45, "Maximum cut", "dB", 0.0, 18.0, 10.0, 10.0, false},
    {168, "Peak prominence", "dB", 3.0, 30.0, 9.0, 14.0, false},
    {16, "Detector floor", "dBFS", -75.0, -12.0, -48.0, 14.0, false},
    {4, "Notch Q", "Q", 3.0, 26.0, 14.0, 18.0, false},
    {169, "Peak persistence", "ms", 0.0, 100.0, 18.0, 14.0, false},
    {18, "Attack", "ms", 1.0, 120.0, 7.0, 18.0, false},
    {19, "Release", "ms", 8.0, 1200.0, 100.0, 18.0, false},
    {7, "Parallel mix", "linear", 0.0, 1.0, 1.0, 12.0, false},
    {170, "Difference listen", "boolean", 0.0, 1.0, 0.0, 0.0, true},
}};

// octave
constexpr std::array<Row, 15> kOctaveRows{{
    {171, "Dry level", "linear", 0.0, 1.5, 1.0, 8.0, false},
    {172, "One octave down", "linear", 0.0, 1.5, 0.55, 8.0, false},
    {173, "Two octaves down", "linear", 0.0, 1.5, 0.2, 8.0, false},
    {174, "One octave up", "linear", 0.0, 1.5, 0.0, 8.0, false},
    {175, "Sub color", "linear", 0.0, 1.0, 0.28, 12.0, false},
    {176, "Upper color", "linear", 0.0, 1.0, 0.38, 12.0, false},
    {177, "Subsonic cut", "Hz", 0.0, 60.0, 18.0, 18.0, false},
    {178, "Voice cutoff", "Hz", 80.0, 8000.0, 2400.0, 18.0, false},
    {179, "Tracking low", "Hz", 24.0, 210.0, 27.0, 14.0, false},
    {180, "Tracking high", "Hz", 65.0, 440.0, 350.0, 14.0, false},
    {181, "Lock confidence", "linear", 0.6, 0.98, 0.88, 14.0, false},
    {182, "Note floor", "dBFS", -75.0, -12.0, -48.0, 14.0, false},
    {18, "Attack time", "ms", 1.0, 120.0, 8.0, 12.0, false},
    {19, "Release time", "ms", 10.0, 750.0, 100.0, 12.0, false},
    {183, "Pitch glide", "ms", 0.0, 140.0, 14.0, 12.0, false},
}};

// stereo detune
constexpr std::array<Row, 17> kStereoDetuneRows{{
    {184, "Dry level", "linear", 0.0, 1.5, 1.0, 12.0, false},
    {185, "Wet level", "linear", 0.0, 1.5, 1.0, 12.0, false},
    {186, "Voice A detune", "cent", -50.0, 50.0, -9.0, 16.0, false},
    {187, "Voice B detune", "cent", -50.0, 50.0, 12.0, 16.0, false},
    {188, "Voice A delay", "ms", 6.0, 120.0, 17.0, 0.0, false},
    {189, "Voice A level", "linear", 0.0, 1.0, 0.28, 12.0, false},
    {190, "Voice A pan", "linear", -1.0, 1.0, -0.84, 12.0, false},
    {191, "Voice B delay", "ms", 6.0, 120.0, 28.0, 0.0, false},
    {192, "Voice B level", "linear", 0.0, 1.0, 0.28, 12.0, false},
    {193, "Voice B pan", "linear", -1.0, 1.0, 0.84, 12.0, false},
    {34, "Wet low cut", "Hz", 0.0, 900.0, 130.0, 20.0, false},
    {35, "Wet high cut", "Hz", 1200.0, 18000.0, 8800.0, 20.0, false},
    {194, "Drift depth", "cent", 0.0, 12.0, 1.5, 18.0, false},
    {25, "Drift rate", "Hz", 0.05, 2.5, 0.31, 18.0, false},
    {195, "Transient protection", "linear", 0.0, 1.0, 0.45, 18.0, false},
    {39, "Transient recovery", "ms", 12.0, 240.0, 68.0, 18.0, false},
    {196, "Voice input", "index", 0.0, 1.0, 0.0, 0.0, true},
}};

// harmonic tremolo
constexpr std::array<Row, 17> kHarmonicTremoloRows{{
    {25, "Rate", "Hz", 0.05, 24.0, 3.2, 16.0, false},
    {197, "Low depth", "linear", 0.0, 1.0, 0.64, 14.0, false},
    {198, "High depth", "linear", 0.0, 1.0, 0.76, 14.0, false},
    {7, "Mix", "linear", 0.0, 1.0, 1.0, 14.0, false},
    {199, "Timing division", "index", 0.0, 7.0, 0.0, 0.0, true},
    {52, "Wave shape", "linear", 0.0, 1.0, 0.18, 18.0, false},
    {53, "Symmetry", "linear", 0.15, 0.85, 0.5, 18.0, false},
    {200, "Optical response", "ms", 0.0, 45.0, 4.0, 18.0, false},
    {201, "Band phase", "°", 0.0, 360.0, 180.0, 18.0, false},
    {37, "Stereo phase", "°", -180.0, 180.0, 52.0, 18.0, false},
    {72, "Crossover", "Hz", 180.0, 3200.0, 630.0, 22.0, false},
    {202, "Low trim", "dB", -12.0, 6.0, 0.0, 18.0, false},
    {203, "High trim", "dB", -12.0, 6.0, 0.0, 18.0, false},
    {3, "Wet trim", "dB", -12.0, 9.0, 0.0, 18.0, false},
    {204, "Pick protection", "linear", 0.0, 1.0, 0.35, 18.0, false},
    {16, "Pick floor", "dBFS", -60.0, -8.0, -40.0, 18.0, false},
    {19, "Pick recovery", "ms", 12.0, 320.0, 95.0, 18.0, false},
}};

// envelope filter
constexpr std::array<Row, 18> kEnvelopeFilterRows{{
    {2, "Base cutoff", "Hz", 45.0, 1800.0, 115.0, 14.0, false},
    {205, "Sweep span", "oct", 0.0, 5.0, 3.75, 14.0, false},
    {4, "Resonance", "Q", 0.5, 7.5, 1.9, 12.0, false},
    {7, "Dry/wet", "linear", 0.0, 1.0, 0.84, 10.0, false},
    {206, "Filter morph", "linear", -1.0, 1.0, -0.3, 12.0, false},
    {207, "Sweep direction", "index", 0.0, 1.0, 0.0, 0.0, true},
    {208, "Low-end protection", "Hz", 0.0, 380.0, 145.0, 16.0, false},
    {3, "Wet trim", "dB", -18.0, 9.0, -1.0, 12.0, false},
    {16, "Sensitivity", "dBFS", -54.0, 0.0, -24.0, 14.0, false},
    {18, "Attack", "ms", 0.5, 100.0, 3.2, 14.0, false},
    {19, "Release", "ms", 18.0, 850.0, 160.0, 14.0, false},
    {209, "Envelope shape", "linear", 0.0, 1.0, 0.6, 14.0, false},
    {47, "Stereo link", "linear", 0.0, 1.0, 1.0, 10.0, false},
    {34, "Sidechain low cut", "Hz", 0.0, 1200.0, 45.0, 0.0, false},
    {35, "Sidechain high cut", "Hz", 0.0, 12000.0, 3600.0, 0.0, false},
    {63, "Peak/RMS blend", "linear", 0.0, 1.0, 0.26, 14.0, false},
    {46, "RMS average", "ms", 2.0, 100.0, 16.0, 14.0, false},
    {48, "Listen to sidechain", "boolean", 0.0, 1.0, 0.0, 0.0, true},
}};
}  // namespace

// Maps a node kind byte to a view of its rows. The arrays have static storage, so the span stays
// valid for the whole run and nobody frees it. A row's position in the span is its slot, which is
// separate from the leading number in the row: in the echo table slot 6 carries 61 and slot 7
// carries 34. Leading numbers recur across tables with other names, limits, defaults and
// smoothing, so a row has to be looked up through its kind and not through that number alone.
std::span<const EffectParameterDescriptor> static_descriptor_rows(std::uint8_t kind) {
    // There is no default label, so a compiler that checks enum switches can warn when a new kind
    // has no case. A kind added without one falls through to the empty result at the end.
    switch (static_cast<EffectKindTag>(kind)) {
    // An input node has no parameters. The result equals that for an unmatched byte, so an empty
    // span alone does not tell a caller whether the kind is known.
    case EffectKindTag::GraphInput:
        return {};
    // Both defaults are neutral: a linear level of 1.0 and a centred balance. The order of the two
    // rows matters beyond this kind, because the next case cuts its view from the start of the
    // same array.
    case EffectKindTag::GainPan:
        return kGainPanRows;
    case EffectKindTag::Level:
        // Shares the first gain/pan row instead of copying it, so an edit to that row's limits or
        // smoothing changes both kinds. The level row has to stay in slot 0; a row inserted ahead
        // of it would be exposed here in its place. The count passed to first must not exceed the
        // array size, and 1 of 2 satisfies that.
        return std::span(kGainPanRows).first(1);
    // Slots 0, 1 and 2 carry the numbers 2, 3 and 4, so using the number as an index would run
    // past the end. The upper frequency limit is fixed and does not follow the sample rate: at
    // 48000 Hz half the rate is 24000 Hz, well under the 172800 Hz allowed by the row.
    case EffectKindTag::FilterBand:
        return kFilterBandRows;
    // The feedback limit of 0.98 keeps a loop gain below one, so repeats die away, though slowly:
    // after 100 passes about 0.13 of the level is left. The default of 0.35 leaves about 0.04
    // after three. Both delay times and the offset have a smoothing time of 0, unlike feedback and
    // dry/wet with 15. The offset is signed, so zero sits in the middle of its range.
    case EffectKindTag::Echo:
        return kEchoRows;
    // The first four rows have a smoothing time of 10 and the other five have 0. The closing low
    // cut, high cut and width rows hold the same values as the last three echo rows, but sit in
    // slots 6 to 8 here and 7 to 9 there.
    case EffectKindTag::PlateReverb:
        return kPlateReverbRows;
    // The two stepped rows, slope and monitor, have a smoothing time of 0, while the continuous
    // ones take 10 to 14. Output trim reuses number 3 with a lopsided range: -24 dB is a factor of
    // about 0.063 and +12 dB about 3.98.
    case EffectKindTag::StereoBusImager:
        return kStereoBusImagerRows;
    // The on/off row comes first and defaults to 0. It pushes the six rows from threshold to
    // makeup into slots 1 to 6, whereas the plain compressor has the same six, value for value, in
    // slots 0 to 5. The ceiling is a linear amplitude and not decibels: 0.95 is about -0.45 dBFS.
    case EffectKindTag::BusCompressor:
        return kBusCompressorRows;
    // Parallel dry/wet is the one row here with a nonzero smoothing time. In the usual compressor
    // arithmetic, the default threshold of -20 and ratio of 4 turn a level of -8 dBFS, 12 dB over,
    // into 3 dB over, or -17 dBFS. The reduction limit defaults to 0, which its label defines as
    // off, so zero must not be taken as a cap of 0 dB.
    case EffectKindTag::Compressor:
        return kCompressorRows;
    // The two rows use different scales: drive is in decibels, output gain is a linear factor.
    // Offsetting 12 dB of drive therefore takes an output gain near 0.25. The output row reuses
    // number 0 with the limits of the gain/pan level, but with a smoothing time of 0 instead of
    // 10.
    case EffectKindTag::Drive:
        return kDriveRows;
    // Voices takes slot 0 although its number, 28, is higher than those of the next three rows, so
    // sorting by number would change the slots. Limits hold for each row alone: a base delay of 1
    // ms and an excursion of 12 ms are both in range, and nothing in the table relates the two.
    case EffectKindTag::Chorus:
        return kChorusRows;
    // Feedback is signed here, from -0.95 to 0.95, while the echo row with the same number starts
    // at 0. A clamp borrowed from the echo table would lose the negative half.
    case EffectKindTag::Phaser:
        return kPhaserRows;
    // The ms and beats rows work in pairs: a beats value of 0 selects the ms time, and both beats
    // rows default to 0, so 340 and 435 ms apply at first. At 120 beats per minute a beat lasts
    // 500 ms, so the beats limit of 4 gives 2000 ms, equal to the ms limit; at slower tempos it
    // gives more. These four time rows have a smoothing time of 0 and the remaining rows 15 or 25.
    case EffectKindTag::StereoDelay:
        return kStereoDelayRows;
    // Every row has a nonzero smoothing time, the longest being 90 for room size. RT60 is the time
    // for a 60 dB drop, so the default of 2.1 s means about 28.6 dB per second. The high cut
    // starts at 200 Hz, so the 0 accepted by the echo's high cut row is out of range here.
    case EffectKindTag::Room:
        return kRoomRows;
    // Listen to sidechain is a stepped row with a smoothing time of 5, so the trailing true flag
    // does not imply zero smoothing. Maximum reduction shares number 45 with the compressor's
    // limit, but its label gives zero no meaning of off and its default is 10 dB.
    case EffectKindTag::DeEsser:
        return kDeEsserRows;
    // Numbers 18 and 19, attack and release in the compressor tables, name the fast and slow
    // detector times here. Their ranges are kept apart, at most 15 ms against at least 20 ms, so
    // any pair within the limits leaves the fast detector faster than the slow one.
    case EffectKindTag::TransientShaper:
        return kTransientShaperRows;
    // Tremolo and auto-pan have separate tables of equal length. They differ in the default rate
    // and in slot 4, which holds the right-channel phase here and the balance there, so a slot 4
    // value cannot be carried from one kind to the other. The default 3.8 Hz is a cycle of about
    // 263 ms.
    case EffectKindTag::Tremolo:
        return kStereoMotionTremoloRows;
    // The default rate of 0.8 Hz gives a cycle of 1.25 s. The balance row in slot 4 matches the
    // gain/pan one, including its smoothing time of 10, so the two should be edited together if
    // they are meant to stay alike. The beats row overrides the rate in Hz once it is above 0.
    case EffectKindTag::AutoPan:
        return kStereoMotionAutoPanRows;
    // Base delay and depth have the longest smoothing time here, 50 against 25 or 15 for the rest.
    // Summing a signal with an equal copy 3.8 ms late puts the first comb notch near 132 Hz;
    // inverting the copy moves the notches to 0 Hz and multiples of about 263 Hz. The invert row
    // is stepped but still has a smoothing time of 15.
    case EffectKindTag::Flanger:
        return kFlangerRows;
    // Drive shares number 24 with the plain drive kind but is narrower, -12 to 36 dB, and defaults
    // to 7 dB, a factor of about 2.24, instead of 0. Output gain is number 3 in decibels, whereas
    // the drive kind has number 0 as a linear factor, so output values cannot be copied between
    // the two unconverted.
    case EffectKindTag::Saturation:
        return kSaturationRows;
    // All 15 rows have a smoothing time of 0. The sweep is given in ms under number 36, while the
    // plain chorus splits it into a linear depth and a maximum excursion, numbers 26 and 30. The
    // high cut range includes 0 although its default is 9600 Hz. The cycle row reaches 16 beats,
    // twice the tremolo limit.
    case EffectKindTag::StereoChorus:
        return kStereoChorusRows;
    // This table has no dry/wet row, so code that expects number 7 in each effect will not find it
    // here. The ceiling stops at 0 dBTP and defaults to -1, a linear peak of about 0.891. Input
    // trim, ceiling and gain hold have a smoothing time of 0, the other five 15.
    case EffectKindTag::Limiter:
        return kLimiterRows;
    // Number 45 is signed in this table: the dynamic range runs from -18 to 18 dB and defaults to
    // -6, while the other tables using that number start it at 0. Treating it as an amount of
    // reduction would lose its direction. There is no dry/wet row here either.
    case EffectKindTag::DynamicEq:
        return kDynamicEqRows;
    // Five shared rows are followed by three blocks of nine, for low, mid and high, each with its
    // fields in the same order. A field sits in slot 5 + 9 x band + field, and from slot 4 on the
    // number is the slot plus 70: mid knee is 5 + 9 + 4 = 18, number 88. A row inserted inside a
    // block breaks both rules. The crossover ranges overlap, so the limits alone do not keep low
    // below high.
    case EffectKindTag::Multiband:
        return kMultibandRows;
    // The attack range starts at 0 ms, unlike the other tables that use number 18, so a time
    // constant derived from it has to cope with zero. In the usual expander arithmetic, ratio 3
    // takes a level 10 dB under the threshold to 30 dB under, 20 dB of attenuation; at 15 dB under
    // it reaches the default maximum of 30. Hold, both sidechain cuts and the listen switch have a
    // smoothing time of 0.
    case EffectKindTag::Expander:
        return kExpanderRows;
    // For both horn and drum the slow range ends at 2.5 Hz, where the fast range starts, so slow
    // cannot exceed fast within the limits. The default horn speeds of 0.88 and 6.65 Hz are 52.8
    // and 399 turns per minute. Slots 4 to 11 hold the horn and then the drum motion rows, all
    // with a smoothing time of 0, and their numbers are the slot plus 102.
    case EffectKindTag::RotarySpeaker:
        return kRotarySpeakerRows;
    // Regeneration is held to 0.88 either way, tighter than the 0.95 of the plain phaser. The
    // stereo offset is in semitones and the stage spread in octaves, so both act as frequency
    // ratios: 12 semitones doubles 870 Hz to 1740. One label contains a dash outside ASCII, so its
    // byte length differs from its character count in UTF-8.
    case EffectKindTag::StereoPhaser:
        return kStereoPhaserRows;
    // Bass and treble decay are ratios of the mid decay: the default 1.5 s gives 1.23 s at 0.82
    // and 0.825 s at 0.55. Unlike the multiband table, the crossover ranges cannot cross, as one
    // ends at 700 Hz and the other starts at 1100. The treble ratio may reach 2.0, where the room
    // kind stops at 1.0. Predelay and room size have a smoothing time of 0 here, not the 45 and 90
    // of that kind.
    case EffectKindTag::AcousticRoom:
        return kAcousticRoomRows;
    // Fourteen shared rows are followed by eight taps, A to H, of three rows each: time factor,
    // level, pan. Tap t, counted from 0, starts at slot 14 + 3t, and its numbers are the slot plus
    // 112, so H begins at slot 35 with 147. Factors multiply the base time: 360 ms gives 180 for A
    // and 1440 for H, and the limits allow 1500 x 4 = 6000 ms. Taps E to H default to level 0.
    // Time factors have a smoothing time of 0, levels and pans 18.
    case EffectKindTag::PatternDelay:
        return kPatternDelayRows;
    // Six shared rows are followed by three blocks of five: drive, curve, mix, level and transient
    // protection. A field sits in slot 6 + 5 x band + field, with the number equal to the slot
    // plus 145, so the high curve is 6 + 10 + 1 = 17, number 162. The curve defaults differ by
    // band: 0, 1 and 2. Both crossovers and the parallel mix repeat the multiband values.
    case EffectKindTag::HarmonicDrive:
        return kHarmonicDriveRows;
    // The detection ranges overlap between 300 and 10000 Hz, so the row limits do not force the
    // low edge under the high one. Q is centre frequency over bandwidth: the default of 14 makes a
    // notch 100 Hz wide at 1400 Hz and about 414 Hz wide at 5800.
    case EffectKindTag::Resonance:
        return kResonanceRows;
    // Dry signal and voices have separate levels, with no dry/wet row, so raising one does not
    // lower another. Each level may reach 1.5, about +3.5 dB, and the defaults already sum to
    // 1.75. For a 110 Hz note the voices lie at 55, 27.5 and 220 Hz. The tracking ranges overlap
    // from 65 to 210 Hz, so their order is not fixed by the limits.
    case EffectKindTag::Octave:
        return kOctaveRows;
    // The voices are not laid out in equal blocks: both detunes come first, in slots 2 and 3, then
    // delay, level and pan for A and the same three for B. A cent is a 1200th of an octave, so -9
    // and 12 give pitch ratios of about 0.9948 and 1.0070. Both voice delays and the input choice
    // have a smoothing time of 0. The default pans mirror each other at -0.84 and 0.84.
    case EffectKindTag::StereoDetune:
        return kStereoDetuneRows;
    // Stereo phase is signed here, -180 to 180, where the other tables with number 37 start at 0.
    // At the default 3.2 Hz a cycle lasts 312.5 ms, so the 180 degree band phase sets the bands
    // half a cycle, 156.25 ms, apart and the 52 degree stereo phase is about 45 ms. Numbers 16 and
    // 19 serve as pick floor and pick recovery.
    case EffectKindTag::HarmonicTremolo:
        return kHarmonicTremoloRows;
    // The sweep span is in octaves above or below the base: 3.75 octaves up from 115 Hz is a
    // factor of about 13.5, or roughly 1550 Hz. At the limits, 1800 Hz and 5 octaves give 57600
    // Hz, so the row limits alone do not keep the swept cutoff under half of a common sample rate.
    // The direction switch, listen switch and sidechain cuts have a smoothing time of 0.
    case EffectKindTag::EnvelopeFilter:
        return kEnvelopeFilterRows;
    }
    // Reached when the byte matches no case above. It yields an empty span, not an error, so
    // callers should check the size before indexing a slot.
    return {};
}

}  // namespace fx_core
