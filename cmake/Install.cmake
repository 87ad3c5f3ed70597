# Installation, the exported CMake package and the Debian package.
#
#   cmake --install build/release --prefix /usr/local
#   (cd build/release && cpack -G DEB)
#
# What gets installed: the commands (every kvd_command, cmake/Commands.cmake), kvd that
# runs them, their manual pages and bash completion, and the queue file library (static libkvd.a, its headers under
# include/kvd/, and a CMake package) so that another project can `find_package(kvd)` and
# link `kvd::kvd`, which brings the header-only `kvd::coding` with it. The commands' own
# pieces stay private to this build.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

kvd_commands(commands)
foreach(command IN LISTS commands)
  install(TARGETS kvd-${command} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/kvd-${command}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# kvd, the entry point that runs them.
install(TARGETS kvd-driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/kvd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The bash completion (kvd/completion), where bash-completion looks a command's completion
# up: its completions directory, taken under this installation's prefix so that an install
# elsewhere (and the Debian package's, under /usr) keeps it within its tree.
set(KVD_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(completions bash-completion completionsdir)
  pkg_get_variable(completions_prefix bash-completion prefix)
  if(completions AND completions_prefix AND completions MATCHES "^${completions_prefix}/(.+)$")
    set(KVD_BASH_COMPLETION_DIR ${CMAKE_MATCH_1})
  endif()
endif()
kvd_commands(commands)
set(completion_files ${KVD_COMPLETION_DIR}/kvd)
foreach(command IN LISTS commands)
  list(APPEND completion_files ${KVD_COMPLETION_DIR}/kvd-${command})
endforeach()
install(FILES ${completion_files} DESTINATION ${KVD_BASH_COMPLETION_DIR})

# The library's headers, in their layers' folders: every header of kvd/base, kvd/format
# and kvd/analysis is part of its interface. scripts/ci.d/40-install.sh checks that every
# header installed here finds the headers it includes.
foreach(layer base format analysis)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/kvd/${layer}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvd/${layer}
          FILES_MATCHING PATTERN "*.h")
endforeach()
# The framing decodes the record prefix with the byte-level coding, a header-only target
# of its own.
install(FILES ${PROJECT_SOURCE_DIR}/kvd/coding/coding.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvd/coding)

# kvd carries cxx_std_20 as a public compile feature (kvd/CMakeLists.txt), so the exported
# kvd::kvd passes the standard its headers need on to a consumer.
install(TARGETS kvd kvd_coding
  EXPORT kvdTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KVD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvd)
install(EXPORT kvdTargets NAMESPACE kvd:: DESTINATION ${KVD_CMAKE_DIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/kvdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvdConfig.cmake
  INSTALL_DESTINATION ${KVD_CMAKE_DIR})
# Before 1.0 a minor release may change the library's interface.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/kvdConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kvdConfig.cmake
  ${PROJECT_BINARY_DIR}/kvdConfigVersion.cmake
  DESTINATION ${KVD_CMAKE_DIR})

# One Debian package with the commands, their manual pages and the library for
# development. It keeps the name it had when it held kvd-dump alone, so that an installed
# package is upgraded rather than joined by a second one.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvd-dump)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list and verify on-disk message-queue files, move consumers' positions")
# Lines of the package's long description, kept short for `dpkg -s` and `apt show`.
set(CPACK_PACKAGE_DESCRIPTION [[
kvd-dump prints a queue file's descriptor and header block, then every
record with its number, byte offset and length and its payload (JSON
objects and arrays re-indented), then a total. It can resume from a
consumer's position file.
kvd-check verifies queue files and whole directories of them: it finds
and classifies damage, reads on past it, audits consumers' position
files and their lag, and can write a repaired copy holding every intact
record, with exit statuses for scripts and JSON Lines for programs.
kvd-pos shows a consumer's position against the queue file's records
and moves it to a record boundary, planned first, written atomically
only when asked, refused while the consumer runs, with its undo line.
kvd runs each of them by one name (kvd tail -f QUEUE), and bash
completes their options, queue files, position files and queues.
No command writes to a queue file; only kvd-pos, when told, writes a
position file.
The package also carries the queue file reading library (libkvd.a, its
headers and a CMake package) for programs of your own.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kvd-dump developers <devel@kvd-dump.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# absl and ICU are linked as shared libraries; let dpkg-shlibdeps name their packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
