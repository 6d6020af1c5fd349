// The application record's calls into the playback: the frame's poll, the
// reset for a new document, the re-render after a change of notes or
// instrument, the transport actions, the one-note audition, stopping for an
// analysis and the listen preset of a first note; and what the page reads
// of it (playing flag, playhead, loop region). A seam: `PlaybackRecorder`
// records each call and keeps the readings that the calls imply. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvane_engine/api/session/session.hpp"
#include "lorvane_engine/infra/sound/mixer_settings.hpp"
#include "lorvane_engine/infra/tracks/track_buffer.hpp"
#include "state/ui_action.hpp"

namespace lorvane {

class PlaybackPort {
public:
    virtual ~PlaybackPort() = default;
    // A playback error text to show, once.
    virtual std::optional<std::string> poll() = 0;
    virtual void reset(const lorvane_engine::Session& session, std::uint8_t instrument) = 0;
    virtual void rerender(const lorvane_engine::Session& session, std::uint8_t instrument) = 0;
    // One of the transport actions (Play .. ToggleSolo, ApplyListenPreset).
    virtual void transport(const UiAction& action, const lorvane_engine::Session& session) = 0;
    virtual void audition(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument) = 0;
    // The mix stops playing (before an analysis).
    virtual void stop() = 0;
    // The listen preset without the stem flag (score only when a first note
    // arrives in a session without audio).
    virtual void apply_preset_plain(std::uint8_t preset) = 0;

    virtual bool playing() const = 0;
    // Playing, but waiting for the render to reach the playhead (or for
    // the first player): "Preparing playback" is shown.
    virtual bool preparing() const = 0;
    // While preparing: how far the render has come towards the frames the
    // playhead needs (0 to 1), shown beside "Preparing playback"; none
    // when there is no render to wait for or its share is not known yet.
    virtual std::optional<float> preparing_share() const = 0;
    virtual double playhead() const = 0;
    virtual double loop_start() const = 0;
    virtual double loop_end() const = 0;
    // Whether the loop is switched on; the region is kept while it is off.
    virtual bool loop_on() const = 0;
    // The score tracks rendered for playing, empty before the first render.
    virtual std::span<const lorvane_engine::TrackBuffer> rendered_tracks() const = 0;
    // The transport and mix the toolbar, the mixer and the status bar show.
    virtual const lorvane_engine::MixerSettings& mix() const = 0;
};

class PlaybackRecorder final : public PlaybackPort {
public:
    enum class CallKind : std::uint8_t { Reset, Rerender, Transport, Audition, Stop, PresetPlain };
    struct Call {
        CallKind kind = CallKind::Reset;
        std::optional<UiAction> action{};  // Transport
        std::uint8_t instrument = 0;     // Reset, Rerender, Audition
        std::uint8_t pitch = 0;          // Audition
        std::uint8_t velocity = 0;       // Audition
        std::uint8_t preset = 0;         // PresetPlain
    };

    std::optional<std::string> poll() override;
    void reset(const lorvane_engine::Session& session, std::uint8_t instrument) override;
    void rerender(const lorvane_engine::Session& session, std::uint8_t instrument) override;
    void transport(const UiAction& action, const lorvane_engine::Session& session) override;
    void audition(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t instrument) override;
    void stop() override;
    void apply_preset_plain(std::uint8_t preset) override;

    bool playing() const override { return playing_now; }
    bool preparing() const override { return preparing_now; }
    std::optional<float> preparing_share() const override { return preparing_share_now; }
    double playhead() const override { return playhead_now; }
    double loop_start() const override { return 0.0; }
    double loop_end() const override { return end_seconds; }
    bool loop_on() const override { return loop_on_now; }
    std::span<const lorvane_engine::TrackBuffer> rendered_tracks() const override { return rendered; }
    const lorvane_engine::MixerSettings& mix() const override { return mix_now; }

    std::vector<Call> calls;
    bool preparing_now = false;
    std::optional<float> preparing_share_now;
    // Delivered by the next poll.
    std::optional<std::string> next_error;
    bool playing_now = false;
    double playhead_now = 0.0;
    bool loop_on_now = false;
    std::vector<lorvane_engine::TrackBuffer> rendered;
    double end_seconds = 0.0;
    lorvane_engine::MixerSettings mix_now = lorvane_engine::MixerSettings::defaults();
    int polls = 0;
};

}  // namespace lorvane
