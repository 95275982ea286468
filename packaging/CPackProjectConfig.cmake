# Read by cpack for each generator.  Debian: each package's description
# stands as written in packaging/CMakeLists.txt, its first line the
# synopsis; CPackDeb would otherwise put the project's summary before it and
# push the package's own first line into the long description.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
