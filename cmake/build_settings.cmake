# Addresses and keys fixed at build time. The defaults are reserved example names that answer
# nothing; a release build gives its own.
set(YELT_DOWNLOAD_HOST "pelora.example" CACHE STRING
    "Host of the phone app's download page (https, path /download); update downloads lie on it")
set(YELT_UPDATE_HOST "updates.pelora.example" CACHE STRING "Host name of the update server")
set(YELT_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key of the update manifests, 44 characters of standard base64")
set(YELT_MAKER_URL "https://pelora.example" CACHE STRING "The maker's web page")

foreach(host YELT_DOWNLOAD_HOST YELT_UPDATE_HOST)
    if(NOT ${host} MATCHES "^[a-z0-9.-]+$")
        message(FATAL_ERROR "${host} must be a host name of [a-z0-9.-]: '${${host}}'")
    endif()
endforeach()
if(NOT YELT_MAKER_URL MATCHES "^https://[a-z0-9.-]+(/[A-Za-z0-9._~/-]*)?$")
    message(FATAL_ERROR "YELT_MAKER_URL must be a plain https address: '${YELT_MAKER_URL}'")
endif()
