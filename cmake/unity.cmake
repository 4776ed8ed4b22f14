# Unity builds: CMake compiles a target's sources in batches of QEL_UNITY_BATCH files, one
# translation unit a batch, so the headers they share are parsed, and their inline and template
# code generated (with the sanitizers' per-site data the test programs register at start-up), once
# per batch instead of once per file. Batches follow the globbed order, so a folder's files stay
# together. Batches shift as files come and go, so any two files of a target may meet: names in a
# file's anonymous namespace must not repeat another file's (share a helper through a header
# instead). The files listed below are compiled alone: Asio's and Beast's compiled parts (heavy,
# and better built beside the batches than inside one). QEL_UNITY_BUILD=OFF compiles every
# source alone.
set(QEL_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

function(qel_unity_targets)
  if(NOT QEL_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_BATCH})
    # A type from an anonymous namespace used in a sibling's types is fine inside one target.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()

qel_unity_targets(qel_text qel_runtime qel_protocol qel_client qel_refdata qel_tradetime qel_tui qel_db
                  qel_cli_lib qel_fakes test_text test_runtime test_protocol test_client test_db
                  test_tradetime test_refdata test_tui test_cli test_mon test_e2e)

set_source_files_properties(${PROJECT_SOURCE_DIR}/src/runtime/asio_impl.cpp
                            TARGET_DIRECTORY qel_runtime PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/protocol/beast_impl.cpp
                            TARGET_DIRECTORY qel_protocol PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
