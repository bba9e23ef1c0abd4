# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL ${CPACK_HALVO_BUNDLE_COMPONENTS})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ${CPACK_HALVO_SYSTEM_COMPONENTS})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_HALVO_DEBIAN_SUMMARY}")
  # The system files name the service's program under the prefix they are
  # installed with, so the package is installed into a staging root at /usr.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
endif()
