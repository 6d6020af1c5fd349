# Languages: the catalogs and the dialog texts (static tables made from data/
# at build time), lookups and templates, language tags and the stored choice,
# language-dependent number texts.
set(tessix_kit_i18n_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(tessix_kit_text_tables ${CMAKE_CURRENT_SOURCE_DIR}/tools/text_tables.py)
file(MAKE_DIRECTORY ${tessix_kit_i18n_generated}/tessix_kit/i18n)
# tessix_catalog_tables(NAME NAMESPACE HEADER INPUT OUTPUT): the build step
# that turns a catalog table (INPUT, .tsv) into its static C++ tables
# (OUTPUT, .cpp) as NAME_default_table and NAME_language_tables in NAMESPACE;
# HEADER declares them. Products call it for their own catalogs.
function(tessix_catalog_tables name namespace header input output)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../tools/text_tables.py)
  get_filename_component(input_name ${input} NAME)
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND /usr/bin/python3 ${script} catalog --name ${name} --namespace ${namespace} --header ${header}
            ${input} ${output}
    DEPENDS ${script} ${input}
    COMMENT "Catalog tables from ${input_name}"
    VERBATIM)
endfunction()
tessix_catalog_tables(kit_catalog tessix_kit i18n/tables.hpp ${CMAKE_CURRENT_SOURCE_DIR}/data/kit-catalog.tsv
                      ${tessix_kit_i18n_generated}/kit_catalog_tables.cpp)
add_custom_command(
  OUTPUT ${tessix_kit_i18n_generated}/tessix_kit/i18n/dialog_texts_record.hpp
         ${tessix_kit_i18n_generated}/dialog_texts_tables.cpp
  COMMAND /usr/bin/python3 ${tessix_kit_text_tables} records --namespace tessix_kit
          ${CMAKE_CURRENT_SOURCE_DIR}/data/dialog-texts.tsv
          ${tessix_kit_i18n_generated}/tessix_kit/i18n/dialog_texts_record.hpp
          ${tessix_kit_i18n_generated}/dialog_texts_tables.cpp
  DEPENDS ${tessix_kit_text_tables} ${CMAKE_CURRENT_SOURCE_DIR}/data/dialog-texts.tsv
  COMMENT "Dialog texts from dialog-texts.tsv"
  VERBATIM)
# The generated record header is public; the library target exists only once
# every area has been read, so the include directory is added at the end of
# this directory.
cmake_language(DEFER CALL target_include_directories tessix_kit PUBLIC ${tessix_kit_i18n_generated})

set(TESSIX_KIT_I18N_SOURCES
  src/i18n/catalog.cpp
  src/i18n/catalog_format.cpp
  src/i18n/catalog_language.cpp
  src/i18n/locale.cpp
  src/i18n/number_text.cpp
  src/i18n/dialog_texts.cpp
  ${tessix_kit_i18n_generated}/kit_catalog_tables.cpp
  ${tessix_kit_i18n_generated}/dialog_texts_tables.cpp
  ${tessix_kit_i18n_generated}/tessix_kit/i18n/dialog_texts_record.hpp)
set(TESSIX_KIT_I18N_LIBS text_core fmt::fmt)
set(TESSIX_KIT_I18N_TEST_SOURCES tests/i18n_test.cpp)

if(LORVANE_TESTS)
  add_test(NAME tessix_kit_text_tables
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/text_tables_test.py ${tessix_kit_text_tables})
endif()
