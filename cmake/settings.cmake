# The program's build settings, in one place. Tests may build with loopback
# values; the defaults below are what ships.
set(ORV_MAKER_ORIGIN "https://app.kelvo.example" CACHE STRING "The maker's web origin (https)")
set(ORV_APP_IDENTIFIER "example.kelvo.desktop" CACHE STRING "Reverse-domain application identifier")
set(ORV_UPDATE_ENDPOINT "${ORV_MAKER_ORIGIN}/download/windows/latest.json" CACHE STRING "Release manifest address")
# Base64 text of the whole minisign public-key file, as the updater reads it.
set(ORV_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDc2RTY2MDVGQTAxNTk1NgpSV1JXV1FINkJXWnUxd1FQeXFDZzc2MTNibHdxY0tvZkgzZFVKK0NScnBzOTduYlM5R2dHSjJpRAo="
    CACHE STRING "minisign public key (Base64 of the key file) verified against every download")
# Test builds only: a PEM certificate the web views accept for the maker's host.
set(ORV_TEST_TRUSTED_CERT "" CACHE FILEPATH "Test builds only: certificate trusted for the maker's host")
# A build with a test certificate is a test build. Only a test build trusts
# that certificate alone (web views and updater alike) and takes the update
# endpoint (ORV_TEST_UPDATE_ENDPOINT), the updater's public key
# (ORV_TEST_UPDATE_PUBKEY) and the update interval in seconds
# (ORV_TEST_UPDATE_INTERVAL) from the environment of a run, so that each
# test brings its own update service and key pair.
if(ORV_TEST_TRUSTED_CERT)
  set(ORV_TEST_BUILD true)
else()
  set(ORV_TEST_BUILD false)
endif()

if(NOT ORV_MAKER_ORIGIN MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "ORV_MAKER_ORIGIN must be an https origin without a path: ${ORV_MAKER_ORIGIN}")
endif()
string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" ORV_MAKER_HOST "${ORV_MAKER_ORIGIN}")
string(TOLOWER "${ORV_MAKER_HOST}" ORV_MAKER_HOST)

# "settings.h", for the targets that link orv_settings.
configure_file(${PROJECT_SOURCE_DIR}/cmake/settings.h.in ${PROJECT_BINARY_DIR}/include/orv_settings/settings.h @ONLY)
add_library(orv_settings INTERFACE)
target_include_directories(orv_settings INTERFACE ${PROJECT_BINARY_DIR}/include/orv_settings)

# The port of the maker's origin, for the end-to-end tests' stand-in server.
string(REGEX MATCH ":([0-9]+)$" _port_match "${ORV_MAKER_ORIGIN}")
if(_port_match)
  set(ORV_MAKER_PORT "${CMAKE_MATCH_1}")
else()
  set(ORV_MAKER_PORT 443)
endif()
