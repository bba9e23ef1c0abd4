# The key service's names, all derived from the host application's identifier
# so that two builds for different hosts never share a service.
set(KEY_SERVICE_NAME "${ServiceRoot}.KeyService")
string(REPLACE "." "/" _key_service_path "${ServiceRoot}")
string(REGEX REPLACE "[^A-Za-z0-9_/]" "_" _key_service_path "${_key_service_path}")
set(KEY_SERVICE_PATH "/${_key_service_path}/KeyService")
set(KEY_SERVICE_ACTION "${ServiceRoot}.approve")
# The system user the service runs as, and its state directory under /var/lib.
set(KEY_SERVICE_USER "halvo-keys")

# The TPM the service opens, as a TCTI configuration for Tss2_TctiLdr_Initialize;
# never the loader's own search, which ends at a TCP simulator on localhost
# that any local user may run.
set(KeyServiceTpm "device:/dev/tpmrm0" CACHE STRING
    "The TPM the key service opens: a TCTI configuration, such as device:/dev/tpmrm0")
if(KeyServiceTpm STREQUAL "")
  message(FATAL_ERROR "KeyServiceTpm must name the TPM the key service opens")
endif()
# The tests' build of the service asks for the simulator they start.
set(KEY_SERVICE_SIMULATOR_TPM "swtpm:host=127.0.0.1,port=2321")
