# Compiler warnings for the project's own targets, and a check that every target has them.
#
# Warnings are always on. They fail the build only with KVD_WARNINGS_AS_ERRORS, which the
# presets that developers and CI use turn on; a plain or release build leaves it off, so
# that a newer compiler with new warnings still builds a user's copy.

# kvd_warnings(<target>...): every library, executable, test, benchmark and fuzz target of
# the project calls this where it is defined.
function(kvd_warnings)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY KVD_WARNINGS ON)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
    if(KVD_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endforeach()
endfunction()

# kvd_check_targets(): run once every target is defined. Names each library or executable
# that does not call kvd_warnings() or does not state cxx_std_20, which would otherwise
# build quietly without the warnings or on the compiler's default standard. Fails the
# configuration in the strict presets, warns elsewhere.
function(kvd_check_targets)
  kvd_targets_in(targets ${PROJECT_SOURCE_DIR})
  set(missing)
  foreach(target IN LISTS targets)
    get_target_property(warnings ${target} KVD_WARNINGS)
    get_target_property(features ${target} COMPILE_FEATURES)
    if(NOT warnings)
      list(APPEND missing "${target} (no kvd_warnings)")
    endif()
    if(NOT "cxx_std_20" IN_LIST features)
      list(APPEND missing "${target} (no target_compile_features(... cxx_std_20))")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    if(KVD_WARNINGS_AS_ERRORS)
      message(FATAL_ERROR "Targets defined without the project's settings:\n  ${text}")
    else()
      message(WARNING "Targets defined without the project's settings:\n  ${text}")
    endif()
  endif()
endfunction()
