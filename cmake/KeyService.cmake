# The key service's names, all derived from the host application's identifier
# so that two builds for different hosts never share a service.
set(KEY_SERVICE_NAME "${ServiceRoot}.KeyService")
string(REPLACE "." "/" _key_service_path "${ServiceRoot}")
string(REGEX REPLACE "[^A-Za-z0-9_/]" "_" _key_service_path "${_key_service_path}")
set(KEY_SERVICE_PATH "/${_key_service_path}/KeyService")
set(KEY_SERVICE_ACTION "${ServiceRoot}.approve")
# The system user the service runs as, and its state directory under /var/lib.
set(KEY_SERVICE_USER "halvo-keys")
