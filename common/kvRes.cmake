# kvres_library(TARGET NAME SOURCE): a string-table library "<NAME>.so" that
# carries only its table and the one exported lookup of common/kvResTable.h.
function(kvres_library target name source)
  add_library(${target} SHARED ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
