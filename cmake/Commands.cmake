# The commands, listed once. Each command folder calls kvd_command(); whatever must know
# the commands reads the list it keeps: the install rules and so the Debian package
# (cmake/Install.cmake), the tests' environment (tests/CMakeLists.txt), and the scripts,
# through kvd-commands.txt in the build tree (scripts/ci.d/40-install.sh).

# kvd_command(<name>): the program kvd-<name>, built from the folder's main.cc around the
# library kvd_<name> that the folder defines first (tests drive the command through it),
# and installed with its manual page docs/kvd-<name>.1.
function(kvd_command name)
  if(NOT TARGET kvd_${name})
    message(FATAL_ERROR "kvd_command(${name}): the library kvd_${name} must be defined first")
  endif()
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/docs/kvd-${name}.1)
    message(FATAL_ERROR "kvd_command(${name}): no manual page docs/kvd-${name}.1")
  endif()
  add_executable(kvd-${name} main.cc)
  target_link_libraries(kvd-${name} PRIVATE kvd_${name})
  # The flag component brings ICU for quoting, which a command may never call (kvd-check
  # does not); without --as-needed such a program would still load ICU and its 30 MB of
  # data at every start.
  target_link_options(kvd-${name} PRIVATE LINKER:--as-needed)
  target_compile_features(kvd-${name} PRIVATE cxx_std_20)
  kvd_warnings(kvd-${name})
  set_property(GLOBAL APPEND PROPERTY KVD_COMMANDS ${name})
endfunction()

# kvd_commands(<var>): the names of the commands (dump, check), in the order they were
# defined.
function(kvd_commands var)
  get_property(names GLOBAL PROPERTY KVD_COMMANDS)
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# kvd_write_commands(): once every command is defined, their names one a line in
# kvd-commands.txt, for the scripts that check what a build made.
function(kvd_write_commands)
  kvd_commands(names)
  list(JOIN names "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kvd-commands.txt CONTENT "${text}\n")
endfunction()

# kvd_driver(): the program kvd, the one entry point that runs the commands, built from the
# calling folder's main.cc around the library kvd_driver, and installed with its manual page
# docs/kvd.1 beside the commands. It is no command of the list: it runs them.
function(kvd_driver)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/docs/kvd.1)
    message(FATAL_ERROR "kvd_driver(): no manual page docs/kvd.1")
  endif()
  add_executable(kvd-driver main.cc)
  set_target_properties(kvd-driver PROPERTIES OUTPUT_NAME kvd)
  target_link_libraries(kvd-driver PRIVATE kvd_driver)
  target_link_options(kvd-driver PRIVATE LINKER:--as-needed)
  target_compile_features(kvd-driver PRIVATE cxx_std_20)
  kvd_warnings(kvd-driver)
endfunction()
