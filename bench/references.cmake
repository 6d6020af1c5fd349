# FFTW single precision: the reference the FFT and spectrum benches measure
# against in the same run.
pkg_check_modules(BENCH_FFTW REQUIRED IMPORTED_TARGET fftw3f)
target_link_libraries(lorvane_bench PRIVATE PkgConfig::BENCH_FFTW)

# libsoxr: the reference the whole-clip resampling bench measures against in
# the same run.
pkg_check_modules(BENCH_SOXR REQUIRED IMPORTED_TARGET soxr)
target_link_libraries(lorvane_bench PRIVATE PkgConfig::BENCH_SOXR)

# libsox: the equalizer, compand and pitch chains the filter and playback-road
# bench measures against in the same run, and the reverb and overdrive beside
# the rooms and the drives.
pkg_check_modules(BENCH_SOX REQUIRED IMPORTED_TARGET sox)
target_link_libraries(lorvane_bench PRIVATE PkgConfig::BENCH_SOX)

# libsamplerate: the reference the prepared sample reads and the sample
# player measure against in the same run.
pkg_check_modules(BENCH_SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
target_link_libraries(lorvane_bench PRIVATE PkgConfig::BENCH_SAMPLERATE)
