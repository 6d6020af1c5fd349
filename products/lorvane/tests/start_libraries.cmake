# Fails when the program, as started, loads a library it opens only when
# first used (FFmpeg's for decoding, libcurl for updates): linked again, the
# libraries behind them would be loaded at every start.
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE loaded RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed")
endif()
foreach(library libavformat libavcodec libavutil libcurl)
  if(loaded MATCHES "(^|[ \t/])${library}[.-]")
    message(FATAL_ERROR "${PROGRAM} loads ${library} at its start:\n${loaded}")
  endif()
endforeach()
