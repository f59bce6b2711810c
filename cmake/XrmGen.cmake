# The SDK generator run over the API description (client/xrm/api):
#
#   brx_xrm_generate(<prefix> EMIT <records|operations> SOURCES_MATCHING <regex>
#                    COMMENT <text> [QUIET] [AT_CONFIGURE])
#
# writes into <current binary dir>/gen and sets, in the caller's scope,
# <prefix>_out (the folder for the include path), <prefix>_dir (the folder
# of the written files), <prefix>_outputs (every file written) and
# <prefix>_sources (those whose names match <regex>). The build writes them
# again when a description file or the generator changes, and configure runs
# again then, since the list of files follows the description. AT_CONFIGURE
# also writes them while configuring, for headers that must exist before
# anything compiles.

function(brx_xrm_generate prefix)
  cmake_parse_arguments(ARG "QUIET;AT_CONFIGURE" "EMIT;SOURCES_MATCHING;COMMENT" "" ${ARGN})
  set(api_dir ${BRX_ROOT}/client/xrm/api)
  set(gen ${BRX_ROOT}/tools/xrmgen/xrmgen.py)
  file(GLOB api_files CONFIGURE_DEPENDS ${api_dir}/*.json)
  file(GLOB gen_files CONFIGURE_DEPENDS ${BRX_ROOT}/tools/xrmgen/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${api_files} ${gen_files})

  set(args --api ${api_dir} --emit ${ARG_EMIT})
  execute_process(
    COMMAND ${BRX_PYTHON} ${gen} ${args} --list-outputs
    OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "xrmgen --emit ${ARG_EMIT} --list-outputs failed")
  endif()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(write_args ${args} --out ${out})
  if(ARG_QUIET)
    list(APPEND write_args --quiet)
  endif()
  if(ARG_AT_CONFIGURE)
    execute_process(COMMAND ${BRX_PYTHON} ${gen} ${write_args} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "xrmgen --emit ${ARG_EMIT} failed")
    endif()
  endif()

  # The generator's own layout under --out, whatever the build tree's: the
  # SDK may be a sub-project of another build.
  if(ARG_EMIT STREQUAL "operations")
    set(dir ${out}/client/xrm/ops)
  else()
    set(dir ${out}/client/xrm/models)
  endif()
  string(REPLACE "\n" ";" names "${names}")
  set(outputs)
  set(sources)
  foreach(name IN LISTS names)
    list(APPEND outputs ${dir}/${name})
    if(name MATCHES "${ARG_SOURCES_MATCHING}")
      list(APPEND sources ${dir}/${name})
    endif()
  endforeach()

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${BRX_PYTHON} ${gen} ${write_args}
    DEPENDS ${api_files} ${gen_files}
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  # Generated code carries line tables only: full debug information would
  # cost a quarter of its compile time and serves no one.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-g1")

  set(${prefix}_out ${out} PARENT_SCOPE)
  set(${prefix}_dir ${dir} PARENT_SCOPE)
  set(${prefix}_outputs ${outputs} PARENT_SCOPE)
  set(${prefix}_sources ${sources} PARENT_SCOPE)
endfunction()
