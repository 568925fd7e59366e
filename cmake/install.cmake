# Installation, split into the components that become the Debian packages:
#   lib     libvorn0      the shared library
#   dev     libvorn-dev   headers, the .so link, CMake package, pkg-config file
#   tools   vorn-tools    the programs, their man pages, bash completion
#   python  python3-vorn  the Python module
include(CMakePackageConfigHelpers)

set(VORN_DOC_FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz)

# /usr/share/doc/<package>/ of each package: the copyright and a changelog.
function(vorn_package_doc component package)
  install(FILES ${VORN_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()

file(READ ${PROJECT_SOURCE_DIR}/LICENSE VORN_LICENSE_TEXT)
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
  "vorn: ${PROJECT_DESCRIPTION}\n\nLicense: Expat (MIT)\n\n${VORN_LICENSE_TEXT}")
string(TIMESTAMP VORN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog
  "vorn (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}; the changes are listed in the NEWS file of\n"
  "    the source tree.\n\n"
  " -- vorn developers <dev@vorn.invalid>  ${VORN_CHANGELOG_DATE}\n")
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog COMMAND_ERROR_IS_FATAL ANY)

# The library and its development files.
install(TARGETS vorn EXPORT vornTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
vorn_package_doc(lib libvorn0)
install(DIRECTORY include/vorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/include/vorn/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn
  COMPONENT dev)
vorn_package_doc(dev libvorn-dev)

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${VORN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/vornConfig.cmake.in ${PROJECT_BINARY_DIR}/vornConfig.cmake
  INSTALL_DESTINATION ${VORN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vornConfig.cmake ${PROJECT_BINARY_DIR}/vornConfigVersion.cmake
  DESTINATION ${VORN_CMAKE_DIR} COMPONENT dev)

# vorn.pc, for C++ hosts, carries the standard the C++ header needs; vorn-c.pc,
# for C hosts of vorn/vorn.h, does not (a C compiler refuses -std=c++20). Both
# name absolute directories, so that their flags are plain -I/-L paths (none
# at all for /usr): the prefix is the one installed to, known only at install
# time.
if(VORN_SHARED)
  set(VORN_PC_PRIVATE "")
else()
  set(VORN_PC_PRIVATE "-lpthread -lstdc++")
endif()
set(prefix "@prefix@")
foreach(VORN_PC_NAME vorn vorn-c)
  if(VORN_PC_NAME STREQUAL "vorn")
    set(VORN_PC_STD "-std=c++20 ")
    set(VORN_PC_FOR "")
  else()
    set(VORN_PC_STD "")
    set(VORN_PC_FOR " (C interface)")
  endif()
  configure_file(cmake/vorn.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${VORN_PC_NAME}.pc.in @ONLY)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file([[${PROJECT_BINARY_DIR}/pkgconfig/${VORN_PC_NAME}.pc.in]]
                   [[${PROJECT_BINARY_DIR}/pkgconfig/${VORN_PC_NAME}.pc]] @ONLY)
  " COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${VORN_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()

# The programs. Each is installed with a man page made by help2man from its
# --help text; adding a program to vorn-tools is one vorn_tool line.
find_program(HELP2MAN help2man)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/completion)
if(VORN_BUILD_TOOLS AND NOT HELP2MAN)
  message(STATUS "help2man not found: the programs are installed without man pages")
endif()
# Optional SECTION (1 by default) and INCLUDE, help2man include files with
# the sections --help does not hold (examples, environment, files, ...).
function(vorn_tool target summary)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SECTION" "INCLUDE")
  if(NOT arg_SECTION)
    set(arg_SECTION 1)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(HELP2MAN)
    set(page ${PROJECT_BINARY_DIR}/man/${target}.${arg_SECTION})
    set(include_options "")
    foreach(include IN LISTS arg_INCLUDE)
      list(APPEND include_options --include=${include})
    endforeach()
    # Run by name from its directory, so that the page shows "Usage: vornctl".
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${target}>:$ENV{PATH}"
              ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION} "--name=${summary}"
              --section=${arg_SECTION} ${include_options} --output=${page} ${target}
      COMMAND gzip -9nf ${page}
      DEPENDS ${target} ${arg_INCLUDE}
      COMMENT "Man page for ${target}"
      VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${arg_SECTION} COMPONENT tools)
  endif()
endfunction()

if(VORN_BUILD_TOOLS)
  # vornctl's page lists every subcommand with its options, written from
  # its --help texts so that it cannot drift from the program.
  find_package(Python3 COMPONENTS Interpreter)
  set(vornctl_includes ${PROJECT_SOURCE_DIR}/tools/vornctl/vornctl.h2m)
  if(HELP2MAN AND Python3_FOUND)
    set(subcommands ${PROJECT_BINARY_DIR}/man/vornctl-subcommands.h2m)
    add_custom_command(OUTPUT ${subcommands}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-man-subcommands $<TARGET_FILE:vornctl>
              ${subcommands}
      DEPENDS vornctl ${PROJECT_SOURCE_DIR}/scripts/gen-man-subcommands
      COMMENT "Subcommands of vornctl's man page"
      VERBATIM)
    list(APPEND vornctl_includes ${subcommands})
  endif()
  vorn_tool(vornctl "drive time-clock and access-control terminals on a serial line" INCLUDE ${vornctl_includes})
  vorn_tool(vorn-sim "simulate time-clock terminals on a pseudo-terminal"
    INCLUDE ${PROJECT_SOURCE_DIR}/tools/vorn-sim/vorn-sim.h2m)
  if(TARGET vornd)
    # The collector service: its unit and an example config come with it.
    vorn_tool(vornd "collect the records of time-clock terminals into a database" SECTION 8
      INCLUDE ${PROJECT_SOURCE_DIR}/tools/vornd/vornd.h2m)
    install(FILES tools/vornd/vornd.service DESTINATION lib/systemd/system COMPONENT tools)
    # The HTTP API's OpenAPI document, as vornd serves it at /api/openapi.json.
    install(FILES ${PROJECT_BINARY_DIR}/tools/vornd/openapi.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorn-tools
      COMPONENT tools)
    install(FILES tools/vornd/vornd-alerts.yml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorn-tools/examples
      COMPONENT tools)
    install(FILES tools/vornd/vornd.toml.example DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorn-tools/examples
      RENAME vornd.toml COMPONENT tools)
    # Its configuration's page is written by hand: --help cannot hold it.
    set(toml_page ${PROJECT_BINARY_DIR}/man/vornd.toml.5.gz)
    add_custom_command(OUTPUT ${toml_page}
      COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tools/vornd/vornd.toml.5 > ${toml_page}
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/vornd/vornd.toml.5
      COMMENT "Man page for vornd.toml"
      VERBATIM)
    add_custom_target(vornd_toml_man ALL DEPENDS ${toml_page})
    install(FILES ${toml_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tools)
  endif()
  vorn_package_doc(tools vorn-tools)

  # Completion for vornctl, written from its --help texts, so that it lists
  # exactly the subcommands and options the program has.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    set(completion ${PROJECT_BINARY_DIR}/completion/vornctl)
    add_custom_command(OUTPUT ${completion}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-completion $<TARGET_FILE:vornctl> ${completion}
      DEPENDS vornctl ${PROJECT_SOURCE_DIR}/scripts/gen-completion
      COMMENT "Bash completion for vornctl"
      VERBATIM)
    add_custom_target(vornctl_completion ALL DEPENDS ${completion})
    install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
      COMPONENT tools)
  endif()
endif()

# The Python module. On Debian, packaged modules live in
# lib/python3/dist-packages under /usr, whatever interpreter is first on the
# PATH (Debian's python3 reports a /usr/local directory for local installs);
# elsewhere the interpreter's own site directory is used.
find_package(Python3 COMPONENTS Interpreter)
if(EXISTS /usr/lib/python3/dist-packages OR Python3_SITELIB MATCHES "/dist-packages$" OR NOT Python3_FOUND)
  set(VORN_PYTHON_DEFAULT lib/python3/dist-packages)
else()
  set(VORN_PYTHON_DEFAULT ${Python3_SITELIB})
endif()
# The module carries the version as a literal, for pip to read without
# loading the library; it must be the project's.
file(STRINGS python/vorn/__init__.py VORN_PYTHON_VERSION REGEX "^__version__ = ")
if(NOT VORN_PYTHON_VERSION STREQUAL "__version__ = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/vorn/__init__.py says ${VORN_PYTHON_VERSION}; the project is ${PROJECT_VERSION}")
endif()
set(VORN_PYTHON_INSTALL_DIR ${VORN_PYTHON_DEFAULT} CACHE PATH "Where the Python module is installed")
install(DIRECTORY python/vorn DESTINATION ${VORN_PYTHON_INSTALL_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py")
vorn_package_doc(python python3-vorn)

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorn developers <dev@vorn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Staged with DESTDIR, so that the install step sees the real prefix (vorn.pc).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev python)
if(VORN_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Each package's summary is the first line of its own description: the
# project's summary is not put in front of it.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake)

set(VORN_DEB_ABOUT
  "vorn drives up to 33 time-clock and access-control terminals sharing one\n"
  "serial line, plain or half-duplex with DTR switching.")
string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION "driver for time-clock terminals on a serial line\n" ${VORN_DEB_ABOUT}
  "\n\nThis package holds the shared library.")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION "driver for time-clock terminals on a serial line - development files\n"
  ${VORN_DEB_ABOUT} "\n\nThis package holds the C++ and C headers, the CMake package and the\n"
  "pkg-config file.")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for time-clock terminals on a serial line\n"
  ${VORN_DEB_ABOUT} "\n\nThis package holds vornctl, which runs every command from the command\n"
  "line, vorn-sim, a simulator of terminals on a pseudo-terminal, and vornd,\n"
  "a service that collects every terminal's records into SQLite or PostgreSQL\n"
  "and shows them on a status page.")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for time-clock terminals on a serial line\n"
  ${VORN_DEB_ABOUT} "\n\nThis package holds the Python 3 module, over the library's C interface.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvorn0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
# libc's ldconfig trigger refreshes the loader's cache after installation.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvorn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vorn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
# The programs need libvorn.so.0, which is not installed yet: dpkg-shlibdeps
# finds it in the build tree; the dependency on libvorn0 is the one above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vorn)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libvorn0 (>= ${PROJECT_VERSION})")
include(CPack)
