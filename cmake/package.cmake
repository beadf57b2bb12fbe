# A Debian package of this build's architecture: `cpack --config build/<arch>/CPackConfig.cmake`
# (scripts/dist.sh makes both). Either libfuse serves: the loader picks the bridge for the one
# installed, so the package asks for libfuse 2 or libfuse 3 and for the matching fusermount.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_CONTACT "Halvex developers <dev@halvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FUSE bridge and folder watcher for Java hosts, with the tessaline host")
set(CPACK_PACKAGE_DESCRIPTION "JNI libraries that turn FUSE requests and inotify events into \
calls of a Java host's static methods, the host classes (/usr/share/java/tessaline.jar) and the \
tessaline command.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
# What dpkg-shlibdeps finds for the libraries, except that the two libfuse are alternatives.
set(package_depends "libc6 (>= 2.34)" "libgcc-s1 (>= 3.0)" "libstdc++6 (>= 12)")
if(2 IN_LIST FUSEBRIDGE_FUSE AND 3 IN_LIST FUSEBRIDGE_FUSE)
  list(APPEND package_depends "libfuse2 (>= 2.6) | libfuse3-3 (>= 3.2.3)" "fuse | fuse3")
elseif(2 IN_LIST FUSEBRIDGE_FUSE)
  list(APPEND package_depends "libfuse2 (>= 2.6)" "fuse")
else()
  list(APPEND package_depends "libfuse3-3 (>= 3.2.3)" "fuse3")
endif()
list(APPEND package_depends "default-jre-headless (>= 2:1.17) | java17-runtime-headless")
list(JOIN package_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
