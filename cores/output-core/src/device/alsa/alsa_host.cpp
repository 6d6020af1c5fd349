/*
 * Finds ALSA playback devices and works out what each can play. The host makes devices that hold
 * only a PCM name, and every capability query opens that name anew and closes it when it returns.
 * A query starts from the full configuration space of the open PCM and narrows it by format,
 * channels and rate, reading the limits that remain. Streams are not made here: a device hands its
 * name, the settings and the callbacks to build_alsa_stream. The format mapping, error texts and
 * PCM opening in the alsa namespace serve the streams as well.
 */
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "alsa_pcm.hpp"
#include "output_core/alsa_host.hpp"

namespace output_core {

namespace alsa {

// The ALSA names without an LE or BE suffix stand for the machine's own byte order, which is what
// SampleFormat promises.
std::optional<snd_pcm_format_t> pcm_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return SND_PCM_FORMAT_S8;
        case SampleFormat::U8:
            return SND_PCM_FORMAT_U8;
        case SampleFormat::I16:
            return SND_PCM_FORMAT_S16;
        case SampleFormat::U16:
            return SND_PCM_FORMAT_U16;
        case SampleFormat::I32:
            return SND_PCM_FORMAT_S32;
        case SampleFormat::U32:
            return SND_PCM_FORMAT_U32;
        case SampleFormat::F32:
            return SND_PCM_FORMAT_FLOAT;
        case SampleFormat::F64:
            return SND_PCM_FORMAT_FLOAT64;
        // ALSA has no 64-bit integer samples, so these give none. Code that dereferences the
        // result must rule them out first; both format arrays below omit them for that reason.
        case SampleFormat::I64:
        case SampleFormat::U64:
            return std::nullopt;
    }
    return std::nullopt;
}

// Takes ALSA's negative codes as well as negated errno values such as -ENOMEM; snd_strerror
// handles both.
LayerError layer_error(int code) { return {snd_strerror(code)}; }

std::expected<PcmHandle, LayerError> open_playback_pcm(const std::string& name) {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode stays with the handle: opening a busy device fails at once instead of
    // waiting, and later writes return -EAGAIN when the buffer is full, which the stream's loop
    // relies on.
    const int code = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (code < 0) {
        return std::unexpected(layer_error(code));
    }
    return PcmHandle(pcm);
}

}  // namespace alsa

namespace {

using alsa::layer_error;

// The formats a device is asked for, in the order its ranges are listed.
constexpr std::array<SampleFormat, 8> alsa_range_formats{
    SampleFormat::I8,  SampleFormat::U8,  SampleFormat::I16, SampleFormat::U16,
    SampleFormat::I32, SampleFormat::U32, SampleFormat::F32, SampleFormat::F64,
};

// The default configuration's format: the first of these the device plays.
constexpr std::array<SampleFormat, 8> alsa_default_formats{
    SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U32,
    SampleFormat::U16, SampleFormat::I8,  SampleFormat::U8,  SampleFormat::F64,
};

// Bounds the channel probing in supported_output_ranges, whatever maximum a device reports: at
// most 8 formats times 32 counts, so 256 combinations.
constexpr unsigned alsa_max_channels = 32;

// ALSA counts frames in an unsigned long, which can be 64 bits wide. Larger values stop at the
// 32-bit maximum instead of wrapping: 4,294,967,296 becomes 4,294,967,295, not 0.
std::uint32_t frames_u32(snd_pcm_uframes_t frames) {
    return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(frames, UINT32_MAX));
}

// The period-size range of a configuration space; none when ALSA gives none.
std::optional<FrameRange> period_range(const snd_pcm_hw_params_t* params) {
    snd_pcm_uframes_t lowest = 0;
    snd_pcm_uframes_t highest = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_period_size_min(params, &lowest, &dir) < 0 ||
        snd_pcm_hw_params_get_period_size_max(params, &highest, &dir) < 0) {
        return std::nullopt;
    }
    return FrameRange{frames_u32(lowest), frames_u32(highest)};
}

// Every configuration of an open PCM, with interleaved access.
struct HwSpace {
    // A failed allocation leaves params null, since a constructor has no result to return. fill()
    // and copy_from() then report -ENOMEM, so one of them must succeed before params is used.
    explicit HwSpace(snd_pcm_t* pcm_) : pcm(pcm_) { snd_pcm_hw_params_malloc(&params); }
    ~HwSpace() { snd_pcm_hw_params_free(params); }
    HwSpace(const HwSpace&) = delete;
    HwSpace& operator=(const HwSpace&) = delete;

    // Loads the full space of the PCM, then keeps only interleaved read/write access, the layout
    // that snd_pcm_writei needs.
    [[nodiscard]] std::expected<void, LayerError> fill() {
        if (params == nullptr) {
            return std::unexpected(layer_error(-ENOMEM));
        }
        int code = snd_pcm_hw_params_any(pcm, params);
        if (code >= 0) {
            code = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
        }
        if (code < 0) {
            return std::unexpected(layer_error(code));
        }
        return {};
    }
    // Overwrites this space with the other's contents and reuses its own allocation, so a loop can
    // narrow a copy again and again while the source stays whole.
    [[nodiscard]] std::expected<void, LayerError> copy_from(const HwSpace& other) {
        if (params == nullptr) {
            return std::unexpected(layer_error(-ENOMEM));
        }
        snd_pcm_hw_params_copy(params, other.params);
        return {};
    }

    snd_pcm_t* pcm;
    snd_pcm_hw_params_t* params = nullptr;
};

// Holds no open PCM between calls, so listing devices or keeping one around does not occupy the
// hardware.
class AlsaDevice final : public OutputDevice {
public:
    explicit AlsaDevice(std::string name) : name_(std::move(name)) {}

    std::expected<std::string, LayerError> name() const override { return name_; }

    // Narrows in two levels: the full space to one format, then that format to one channel count.
    // Rates and periods are read from the innermost space, so they hold for that exact pair. A
    // device playing I16 and I32 in stereo only gives two entries, I16 first.
    std::expected<std::vector<SupportedOutputRange>, LayerError> supported_output_ranges() override {
        auto pcm = alsa::open_playback_pcm(name_);
        if (!pcm) {
            return std::unexpected(pcm.error());
        }
        HwSpace all(pcm->get());
        if (auto filled = all.fill(); !filled) {
            return std::unexpected(filled.error());
        }
        std::vector<SupportedOutputRange> ranges;
        HwSpace with_format(pcm->get());
        HwSpace with_channels(pcm->get());
        for (const SampleFormat format : alsa_range_formats) {
            const snd_pcm_format_t pcm_format = *alsa::pcm_format(format);
            // Setting a format narrows the space for good, so each format starts from a fresh copy
            // of the full one.
            if (auto copied = with_format.copy_from(all); !copied) {
                return std::unexpected(copied.error());
            }
            // A refusal here, or at any later step for one combination, only means it is left out;
            // the listing goes on.
            if (snd_pcm_hw_params_set_format(pcm->get(), with_format.params, pcm_format) < 0) {
                continue;
            }
            unsigned lowest = 0;
            unsigned highest = 0;
            if (snd_pcm_hw_params_get_channels_min(with_format.params, &lowest) < 0 ||
                snd_pcm_hw_params_get_channels_max(with_format.params, &highest) < 0) {
                continue;
            }
            // Starts at 1 even if the device reports a minimum of 0, because a range without
            // channels could not be played.
            for (unsigned channels = std::max(lowest, 1U); channels <= std::min(highest, alsa_max_channels);
                 ++channels) {
                if (auto copied = with_channels.copy_from(with_format); !copied) {
                    return std::unexpected(copied.error());
                }
                if (snd_pcm_hw_params_set_channels(pcm->get(), with_channels.params, channels) < 0) {
                    continue;
                }
                unsigned rate_min = 0;
                unsigned rate_max = 0;
                int dir = 0;
                if (snd_pcm_hw_params_get_rate_min(with_channels.params, &rate_min, &dir) < 0 ||
                    snd_pcm_hw_params_get_rate_max(with_channels.params, &rate_max, &dir) < 0) {
                    continue;
                }
                ranges.push_back({static_cast<std::uint16_t>(channels), rate_min, rate_max,
                                  period_range(with_channels.params), format});
            }
        }
        return ranges;
    }

    // 2 channels where allowed, 48,000 Hz where allowed (else 44,100, else
    // the nearest), and the first format of alsa_default_formats.
    std::expected<SupportedOutputConfig, LayerError> default_output_config() override {
        // Channels, rate and format are fixed in this order in one space, so each choice limits
        // the next. The format is picked last, from those the device still allows at the chosen
        // channels and rate.
        auto pcm = alsa::open_playback_pcm(name_);
        if (!pcm) {
            return std::unexpected(pcm.error());
        }
        HwSpace space(pcm->get());
        if (auto filled = space.fill(); !filled) {
            return std::unexpected(filled.error());
        }
        snd_pcm_t* handle = pcm->get();
        unsigned channels = 2;
        // The test leaves the space unchanged and returns 0 when the value fits. Otherwise the
        // nearest count is set and written back: a mono-only device turns the 2 into 1.
        if (snd_pcm_hw_params_test_channels(handle, space.params, channels) == 0) {
            snd_pcm_hw_params_set_channels(handle, space.params, channels);
        } else if (const int code = snd_pcm_hw_params_set_channels_near(handle, space.params, &channels); code < 0) {
            return std::unexpected(layer_error(code));
        }
        unsigned rate = 48000;
        if (snd_pcm_hw_params_test_rate(handle, space.params, 48000, 0) == 0) {
            snd_pcm_hw_params_set_rate(handle, space.params, 48000, 0);
        } else if (snd_pcm_hw_params_test_rate(handle, space.params, 44100, 0) == 0) {
            rate = 44100;
            snd_pcm_hw_params_set_rate(handle, space.params, 44100, 0);
        } else {
            int dir = 0;
            // The rate goes in as 48000 and comes back as the nearest one the device allows.
            if (const int code = snd_pcm_hw_params_set_rate_near(handle, space.params, &rate, &dir); code < 0) {
                return std::unexpected(layer_error(code));
            }
        }
        for (const SampleFormat format : alsa_default_formats) {
            const snd_pcm_format_t pcm_format = *alsa::pcm_format(format);
            // A refused format leaves the space as it was, so the next one can be tried. A device
            // that plays I16 and I32 but not F32 gets I32, which stands earlier in the list.
            if (snd_pcm_hw_params_set_format(handle, space.params, pcm_format) == 0) {
                return SupportedOutputConfig{static_cast<std::uint16_t>(channels), rate, format,
                                             period_range(space.params)};
            }
        }
        // Reached when none of the eight formats fits the chosen channels and rate.
        return std::unexpected(layer_error(-EINVAL));
    }

    std::expected<std::unique_ptr<OutputStream>, LayerError> build_output_stream(
        const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) override {
        return alsa::build_alsa_stream(name_, config, format, std::move(data), std::move(error));
    }

private:
    std::string name_;
};

// Frees the whole hint array on each way out of output_devices(); the pointer stays null when the
// lookup fails.
struct HintList {
    ~HintList() {
        if (hints != nullptr) {
            snd_device_name_free_hint(hints);
        }
    }
    void** hints = nullptr;
};

// Owns one string that ALSA allocated with malloc, hence free rather than delete. The text is null
// when the hint lacks that id, and freeing null does nothing.
struct HintText {
    explicit HintText(void* hint, const char* id) : text(snd_device_name_get_hint(hint, id)) {}
    ~HintText() { std::free(text); }
    HintText(const HintText&) = delete;
    HintText& operator=(const HintText&) = delete;
    char* text;
};

class AlsaHost final : public OutputHost {
public:
    std::expected<std::vector<std::unique_ptr<OutputDevice>>, LayerError> output_devices() override {
        HintList list;
        // Card -1 asks for the PCM names of all cards together with those defined in the
        // configuration. The array ends with a null entry.
        if (const int code = snd_device_name_hint(-1, "pcm", &list.hints); code < 0) {
            return std::unexpected(layer_error(code));
        }
        std::vector<std::unique_ptr<OutputDevice>> devices;
        for (void** hint = list.hints; *hint != nullptr; ++hint) {
            const HintText name(*hint, "NAME");
            const HintText direction(*hint, "IOID");
            // A hint without an IOID works in both directions, so only an explicit "Input" rules a
            // name out.
            if (name.text == nullptr || (direction.text != nullptr && std::strcmp(direction.text, "Input") == 0)) {
                continue;
            }
            // The device copies the text into its own string, which must happen before name frees
            // it at the end of this turn.
            devices.push_back(std::make_unique<AlsaDevice>(name.text));
        }
        return devices;
    }

    // Probing "default" prints nothing when it is not defined.
    std::unique_ptr<OutputDevice> default_output_device() override {
        // Must be alive before the probe below; its destructor puts the previous handler back on
        // return.
        const AlsaErrorSilence silence;
        // The probe's handle is a temporary that closes with this condition, so the PCM is free
        // again when the returned device opens it. A default that cannot be opened now, for
        // example because it is busy, also gives null.
        if (!alsa::open_playback_pcm("default")) {
            return nullptr;
        }
        return std::make_unique<AlsaDevice>("default");
    }
};

}  // namespace

std::unique_ptr<OutputHost> make_alsa_host() { return std::make_unique<AlsaHost>(); }

}  // namespace output_core
