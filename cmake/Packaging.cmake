# cpack, run in the build directory, makes two packages:
#   TGZ  the host bundle's part: the two tools (Halvo Brenn.app/Contents/MacOS) and
#        share/halvo/build-info.json, for the host application's own bundle;
#   DEB  the system's part: halvo-key-service with its system files (and
#        build-info.json), under /usr; with KeychainModule set, also the
#        broker's platform module at that absolute path, a file the system's
#        administrator installs, as the system's libraries are (an archive
#        cannot hold it: cpack would write a file of an absolute destination
#        onto the building machine instead).
# Components that either package should hold go into its list below.
set(HALVO_PACKAGE_MAINTAINER "Halvo Brenn maintainers <maintainers@example.org>" CACHE STRING
    "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME halvo-native)
set(CPACK_PACKAGE_VENDOR "Halvo Brenn")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Native helper tools of the Halvo Brenn desktop assistant")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_HALVO_BUNDLE_COMPONENTS calendar keychain build-info doc)
set(CPACK_HALVO_SYSTEM_COMPONENTS key-service build-info doc)
if(HALVO_KEYCHAIN_MODULE_FORM)
  list(APPEND CPACK_HALVO_SYSTEM_COMPONENTS keychain-module)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackPerGenerator.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME halvo-key-service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_HALVO_DEBIAN_SUMMARY "Halvo Brenn key service: approval keys in the TPM")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The system service that holds the Halvo Brenn assistant's approval keys in
the TPM, under a system user of its own, and signs with them only after the
person confirmed through polkit or fprintd. Its clients reach it on the
system bus as ${KEY_SERVICE_NAME}.")
# The libraries it links (tpm2-tss, OpenSSL, GLib) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "dbus, systemd | systemd-standalone-sysusers, libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd, fprintd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KEY_SERVICE_POSTINST})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
