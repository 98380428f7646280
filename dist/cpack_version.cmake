# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE): the package
# version is the version recorded in the program, when the build wrote a record,
# so `dpkg -l` and the program's "About" agree. A Debian version keeps "-" for the
# packaging revision, so the record's "-" (as in "1.2.0-3-gabc", "…-dirty") become "+".
if(CPACK_QUOX_BUILD_INFO_HEADER AND EXISTS "${CPACK_QUOX_BUILD_INFO_HEADER}")
  file(STRINGS "${CPACK_QUOX_BUILD_INFO_HEADER}" quox_version_line REGEX "QUOX_BUILD_VERSION")
  if(quox_version_line MATCHES "QUOX_BUILD_VERSION \"([0-9][A-Za-z0-9.+~-]*)\"")
    string(REPLACE "-" "+" quox_version "${CMAKE_MATCH_1}")
    set(CPACK_PACKAGE_VERSION "${quox_version}")
    set(CPACK_DEBIAN_PACKAGE_VERSION "${quox_version}")
  endif()
endif()
