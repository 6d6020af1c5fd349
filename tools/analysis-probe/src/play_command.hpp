// `analysis-probe play [--device NAME] [--no-realtime] [--rate R]
// [--loop A:B] [--seek S] [--seconds S] KIND=FILE...`: the recordings
// played through an ALSA output as the application plays them: one player
// over the files (KIND: original, keyboard, backing, score or click), the
// default mix with those kinds unmuted (the click switched on), the rate,
// the loop and playing set, posted with SessionPlayer::apply_settings. The
// position is printed every 100 ms ("position SECONDS"); the player stops at
// the end of the material ("ended"), after --seconds ("stopped") or at a
// stream error.
#pragma once

namespace analysis_probe {

// `args` are the words after "play". 0 on success, 1 when decoding, the
// start or the stream fails (its text on standard error), 2 with the usage
// otherwise.
int run_play_command(int argc, char** argv);

}  // namespace analysis_probe
