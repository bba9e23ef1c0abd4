# The Linux side of the store: the privacy file, the prompt and the calendars.
add_library(halvo_calendar_linux STATIC
  linux/xdg.cpp
  linux/LinuxStorePlatform.cpp
  privacy/PrivacyFile.cpp
  privacy/AccessRequest.cpp
)
target_include_directories(halvo_calendar_linux PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(halvo_calendar_linux PUBLIC Threads::Threads PRIVATE halvo_warnings)
target_compile_definitions(halvo_calendar_linux
  PRIVATE CALENDAR_USAGE_DESCRIPTION="${CALENDAR_USAGE_DESCRIPTION}")
