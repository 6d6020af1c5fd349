# Script mode: writes the C++ source that holds the program's piano models.
#
#   cmake -DPIANO_MODEL=<file or empty> -DPASSAGE_MODEL=<file or empty>
#         -DOUTPUT=<source> -P write_embedded_models.cmake
#
# Each model file becomes a byte array (a string literal of \x escapes, which
# compilers take far faster than a list of numbers); an empty setting gives
# an empty span, which the runs report as a model that is not part of this
# build.

function(model_bytes_literal file out_literal out_size)
  if(file STREQUAL "")
    set(${out_literal} "" PARENT_SCOPE)
    set(${out_size} 0 PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "model file to embed does not exist: ${file}")
  endif()
  file(SIZE "${file}" size)
  file(READ "${file}" hex HEX)
  # 64 bytes per source line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))"
         "\\1@" escaped "${escaped}")
  string(REGEX REPLACE "(([^@]*@)([^@]*@)([^@]*@)([^@]*@)([^@]*@)([^@]*@)([^@]*@)([^@]*@))" "\\1\"\n    \"" escaped "${escaped}")
  string(REPLACE "@" "" escaped "${escaped}")
  set(${out_literal} "    \"${escaped}\"" PARENT_SCOPE)
  set(${out_size} ${size} PARENT_SCOPE)
endfunction()

model_bytes_literal("${PIANO_MODEL}" piano_literal piano_size)
model_bytes_literal("${PASSAGE_MODEL}" passage_literal passage_size)

function(array_definition name literal size out)
  if(size EQUAL 0)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "alignas(16) const char ${name}[] =\n${literal};\n" PARENT_SCOPE)
  endif()
endfunction()
array_definition(piano_bytes "${piano_literal}" ${piano_size} piano_array)
array_definition(passage_bytes "${passage_literal}" ${passage_size} passage_array)

function(span_expression name size out)
  if(size EQUAL 0)
    set(${out} "{}" PARENT_SCOPE)
  else()
    set(${out} "{reinterpret_cast<const std::byte*>(${name}), ${size}}" PARENT_SCOPE)
  endif()
endfunction()
span_expression(piano_bytes ${piano_size} piano_span)
span_expression(passage_bytes ${passage_size} passage_span)

set(content "// Generated at build time from the model files named by the build settings.
#include \"embedded_models.hpp\"

namespace pitch_core {

namespace {

${piano_array}${passage_array}
}  // namespace

const EmbeddedModels& embedded_models() {
    static const EmbeddedModels models{
        .piano_container = ${piano_span},
        .passage_classifier = ${passage_span},
    };
    return models;
}

}  // namespace pitch_core
")

file(WRITE "${OUTPUT}" "${content}")
