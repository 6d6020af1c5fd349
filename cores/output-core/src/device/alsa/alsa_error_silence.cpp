// ALSA 1.2.8's <alsa/error.h> declares snd_lib_error_set_local outside its
// extern "C" block, so C++ code including it cannot link the function. This
// file therefore declares it itself and includes no ALSA header.
#include <cstdarg>

#include "output_core/alsa_host.hpp"

extern "C" {
using alsa_local_error_handler = void (*)(const char* file, int line, const char* function, int code,
                                          const char* format, va_list arguments);
alsa_local_error_handler snd_lib_error_set_local(alsa_local_error_handler handler);
}

namespace output_core {

namespace {

// ALSA's error lines go nowhere while a silence is alive.
void ignore_alsa_error(const char*, int, const char*, int, const char*, va_list) {}

}  // namespace

AlsaErrorSilence::AlsaErrorSilence()
    : previous_(reinterpret_cast<void (*)()>(snd_lib_error_set_local(&ignore_alsa_error))) {}

AlsaErrorSilence::~AlsaErrorSilence() {
    snd_lib_error_set_local(reinterpret_cast<alsa_local_error_handler>(previous_));
}

}  // namespace output_core
