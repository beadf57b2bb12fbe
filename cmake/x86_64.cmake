# Native x86_64 build; picks Debian's JDK 17 unless JAVA_HOME_X86_64 names another.
if(NOT DEFINED JAVA_HOME)
  if(DEFINED ENV{JAVA_HOME_X86_64})
    set(JAVA_HOME "$ENV{JAVA_HOME_X86_64}")
  else()
    set(JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64)
  endif()
endif()
