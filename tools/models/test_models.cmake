# lorvane_test_models(<target> DIRECTORY <dir> MODELS <file> ...)
# Generates the named model files into <dir> at build time with the model
# generator (Debian's /usr/bin/python3 with python3-onnx and numpy) and
# declares <target>, which a test or bench executable depends on.
set(LORVANE_MODEL_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/make_test_models.py)

function(lorvane_test_models target)
  cmake_parse_arguments(ARG "" "DIRECTORY" "MODELS" ${ARGN})
  set(outputs)
  foreach(model IN LISTS ARG_MODELS)
    list(APPEND outputs ${ARG_DIRECTORY}/${model})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND /usr/bin/python3 ${LORVANE_MODEL_GENERATOR} ${ARG_DIRECTORY} ${ARG_MODELS}
    DEPENDS ${LORVANE_MODEL_GENERATOR} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/stem_models.py ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/btc_models.py ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/piano_models.py ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/basic_pitch_models.py
    COMMENT "Generating test models ${ARG_MODELS}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
