# Where `cmake --install` puts things, by component:
#   calendar, keychain   the two tools, in the host bundle's Contents/MacOS
#   key-service          the key service and its system files (tools/key_service/system)
#   build-info           share/halvo/build-info.json: the facts this build was made with
include(GNUInstallDirs)

# The broker serves only the main executable of the bundle it lies in, so the
# tools go inside the host application's bundle.
if(CMAKE_INSTALL_PREFIX MATCHES "\\.app/Contents/?$")
  set(_contents ".")
else()
  set(_contents "Halvo Brenn.app/Contents")
endif()
set(HostBundleContents "${_contents}" CACHE STRING
    "The host bundle's Contents directory, relative to the install prefix; the tools go in its MacOS")
if(IS_ABSOLUTE "${HostBundleContents}")
  message(FATAL_ERROR "HostBundleContents must be relative to the install prefix")
endif()
cmake_path(ABSOLUTE_PATH HostBundleContents BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
           NORMALIZE OUTPUT_VARIABLE _contents)
if(NOT _contents MATCHES "\\.app/Contents/?$")
  message(WARNING "${_contents} is no bundle's Contents: an installed broker there refuses every caller")
endif()
cmake_path(SET HALVO_INSTALL_TOOLDIR NORMALIZE "${HostBundleContents}/MacOS")

# halvo_install_tool(<target> <identifier> <component>)
# Installs a tool into the host bundle. With HALVO_SIGN_TOOLS the installed
# copy is signed again: installing may rewrite it (--strip), which would drop
# the signature the build appended.
function(halvo_install_tool target identifier component)
  install(TARGETS ${target} RUNTIME DESTINATION "${HALVO_INSTALL_TOOLDIR}" COMPONENT ${component})
  if(NOT HALVO_SIGN_TOOLS)
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HALVO_INSTALL_TOOLDIR}/${name}")
  set(chain "")
  if(SigningChain)
    set(chain "\"${SigningChain}\"")
  endif()
  install(CODE "
    message(STATUS \"Signing: ${file}\")
    execute_process(COMMAND \"${PROJECT_SOURCE_DIR}/scripts/sign\" \"${file}\" \"${identifier}\"
                            \"${SigningKey}\" \"${SigningCertificate}\" ${chain}
                    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
endfunction()

# The build's facts for whoever ships the tools: remade when the anchor changes.
set(HALVO_BUILD_INFO ${PROJECT_BINARY_DIR}/build-info.json)
add_custom_command(
  OUTPUT ${HALVO_BUILD_INFO}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${HALVO_BUILD_INFO} -DVERSION=${PROJECT_VERSION}
          -DSERVICE_ROOT=${ServiceRoot} -DCALENDAR_IDENTIFIER=${BundleIdentifierPrefix}.calendar
          -DKEYCHAIN_IDENTIFIER=${BundleIdentifierPrefix}.keychain -DANCHOR=${SigningAnchor}
          -P ${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cmake ${SigningAnchor}
  COMMENT "Writing build-info.json" VERBATIM)
add_custom_target(halvo_build_info ALL DEPENDS ${HALVO_BUILD_INFO})
install(FILES ${HALVO_BUILD_INFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/halvo COMPONENT build-info)
