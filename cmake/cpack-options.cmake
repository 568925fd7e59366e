# Read by cpack for each generator. A Debian package's summary is the first
# line of its own description; CPack would put the project's summary in front
# of it unless the summary is its default one.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()

# vorn-tools runs vornd as a service user of its own: its maintainer scripts
# create the user and the directories, and need adduser to do so.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/vorn-tools/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/vorn-tools/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/vorn-tools/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")
endif()
