# cmake -DOUTPUT=<file> -DVERSION= -DSERVICE_ROOT= -DCALENDAR_IDENTIFIER=
#       -DKEYCHAIN_IDENTIFIER= -DANCHOR=<PEM or empty> -P BuildInfo.cmake
# Writes the build's facts as one JSON object; the anchor is named by the
# SHA-256 fingerprint of its certificate, as `openssl x509 -fingerprint` shows it.
function(json_string value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(fingerprint null)
if(ANCHOR)
  execute_process(COMMAND openssl x509 -in "${ANCHOR}" -noout -fingerprint -sha256
                  OUTPUT_VARIABLE out RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT out MATCHES "=([0-9A-F:]+)$")
    message(FATAL_ERROR "no SHA-256 fingerprint of ${ANCHOR}: ${out}")
  endif()
  json_string("${CMAKE_MATCH_1}" fingerprint)
endif()

set(members "")
foreach(pair version:VERSION serviceRoot:SERVICE_ROOT calendarIdentifier:CALENDAR_IDENTIFIER
             keychainIdentifier:KEYCHAIN_IDENTIFIER)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 variable)
  json_string("${${variable}}" value)
  string(APPEND members "  \"${name}\": ${value},\n")
endforeach()
file(WRITE "${OUTPUT}" "{\n${members}  \"signingAnchorSha256\": ${fingerprint}\n}\n")
