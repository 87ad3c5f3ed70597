# Finding the project's targets by where they are defined rather than by name, so that a
# target added to a folder is found without a list of names to keep up.

# kvd_targets_in(<var> <dir>): every library and executable defined in <dir> (a source
# folder already added) and the folders below it.
function(kvd_targets_in var dir)
  set(dirs ${dir})
  set(found)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
