# The Linux side of the store: the privacy file, the pinentry prompt and the
# vdir store of iCalendar files.
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)

# Only root or the build chooses the prompt program, never the person's files.
set(HALVO_PINENTRY_PROGRAM "" CACHE STRING
    "Absolute path of the pinentry program the calendar tool asks with (empty: /usr/bin/pinentry)")
if(HALVO_PINENTRY_PROGRAM AND NOT IS_ABSOLUTE "${HALVO_PINENTRY_PROGRAM}")
  message(FATAL_ERROR "HALVO_PINENTRY_PROGRAM must be an absolute path: ${HALVO_PINENTRY_PROGRAM}")
endif()

add_library(halvo_calendar_linux STATIC
  linux/Xdg.cpp
  linux/XdgStoreOpener.cpp
  privacy/PrivacyFile.cpp
  privacy/AccessRequest.cpp
  store/vdir/Time.cpp
  store/vdir/Zones.cpp
  store/vdir/IcalText.cpp
  store/vdir/RawComponent.cpp
  store/vdir/RuleBounds.cpp
  store/vdir/ItemEvent.cpp
  store/vdir/ItemWriter.cpp
  store/vdir/ItemStamps.cpp
  store/vdir/Checksum.cpp
  store/vdir/IndexIdentity.cpp
  store/vdir/IndexCodec.cpp
  store/vdir/CacheFile.cpp
  store/vdir/ReplacingFile.cpp
  store/vdir/ItemIndex.cpp
  store/vdir/Files.cpp
  store/vdir/VdirCalendar.cpp
  store/vdir/VdirStore.cpp
)
target_include_directories(halvo_calendar_linux PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(halvo_calendar_linux
  PUBLIC Threads::Threads PkgConfig::LIBICAL halvo_file PRIVATE halvo_io halvo_pinentry halvo_warnings)
target_compile_definitions(halvo_calendar_linux
  PRIVATE CALENDAR_USAGE_DESCRIPTION="${CALENDAR_USAGE_DESCRIPTION}"
          HALVO_PINENTRY_PROGRAM="${HALVO_PINENTRY_PROGRAM}")
