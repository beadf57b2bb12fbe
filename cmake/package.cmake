# Installation, and the Debian packages as Debian splits a Java library with JNI parts:
#   tessaline          Architecture: all   the jar (share/java, share/maven-repo), the command,
#                                          its man page; needs a JRE and the native libtessaline-jni
#   libtessaline-jni   one per architecture, Multi-Arch: same   the JNI libraries in
#                                          lib/<multiarch>/jni, where the JVM of that architecture
#                                          looks (java.library.path); needs that architecture's libfuse
# so that the amd64 and i386 libraries install side by side and a 32-bit JVM runs the command.
# `cmake --build build/<arch> --target deb` writes this build's packages into build/<arch>/deb
# (the x86_64 build both, the i386 build its libtessaline-jni); scripts/dist.sh --deb collects
# them in build/dist. `cmake --install build/<arch> --prefix P --strip` installs the same files
# without packages; the launcher finds the jar and the libraries under its own prefix.

# Components: java (the architecture-independent files) and jni (this build's libraries).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(HALVEX_JNI_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni)
else()
  set(HALVEX_JNI_DIR ${CMAKE_INSTALL_LIBDIR}/jni)
endif()
# Shared libraries are not executables (mode 0644, as Debian has them).
install(TARGETS ${FUSEBRIDGE_TARGETS} folderwatch LIBRARY DESTINATION ${HALVEX_JNI_DIR} COMPONENT jni
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(PROGRAMS bin/tessaline DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT java)
# bash-completion loads a command's completion from this folder on first use.
install(FILES host/completion/tessaline DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT java)
install(FILES cmake/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessaline COMPONENT java)

# The package version comes from the newest entry of the Debian changelog, whose upstream part
# must be this project's version.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^tessaline \\((${PROJECT_VERSION}-[0-9]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog's newest entry is not for version ${PROJECT_VERSION}")
endif()
set(DEB_VERSION ${CMAKE_MATCH_1})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(DEB_ARCH amd64)
  set(DEB_PACKAGES tessaline libtessaline-jni)
else()
  set(DEB_ARCH i386)
  set(DEB_PACKAGES libtessaline-jni)
endif()
# The libraries' needs as dpkg-shlibdeps finds them, except that the two libfuse are alternatives
# (the loader picks the bridge for the one installed). A dependency of a Multi-Arch: same package
# is met by its own architecture's package, so each libtessaline-jni asks for its own libfuse.
set(jni_depends "libc6 (>= 2.34)" "libgcc-s1 (>= 3.0)" "libstdc++6 (>= 12)")
set(fuse_library_2 "libfuse2 (>= 2.6)")
set(fuse_library_3 "libfuse3-3 (>= 3.2.3)")
set(fuse_tool_2 fuse)
set(fuse_tool_3 fuse3)
set(fuse_libraries)
set(fuse_tools)
foreach(version IN LISTS FUSEBRIDGE_FUSE)
  list(APPEND fuse_libraries "${fuse_library_${version}}")
  list(APPEND fuse_tools "${fuse_tool_${version}}")
endforeach()
list(JOIN fuse_libraries " | " fuse_libraries)
list(APPEND jni_depends "${fuse_libraries}")
list(JOIN jni_depends ", " DEB_JNI_DEPENDS)
# fusermount (fuse, fuse3) is Multi-Arch: no, so the i386 libraries cannot ask for it: the
# command does, and the package of the machine's own architecture meets that for every JVM.
list(JOIN fuse_tools " | " fuse_tools)
set(DEB_JAVA_DEPENDS "libtessaline-jni (= ${DEB_VERSION}), default-jre-headless (>= 2:1.17) | java17-runtime-headless, ${fuse_tools}")
foreach(package IN LISTS DEB_PACKAGES)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${package}.control.in
                 ${CMAKE_BINARY_DIR}/debian/${package}.control @ONLY)
endforeach()
add_custom_target(deb
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/debian/make-deb.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/deb ${DEB_PACKAGES}
  COMMENT "Packing ${DEB_PACKAGES} ${DEB_VERSION} (${DEB_ARCH}) into ${CMAKE_BINARY_DIR}/deb" VERBATIM)
add_dependencies(deb ${FUSEBRIDGE_TARGETS} folderwatch)
if(DEB_ARCH STREQUAL amd64)
  add_dependencies(deb installed_jar tessaline_javadoc tessaline_sources tessaline_man)
endif()
