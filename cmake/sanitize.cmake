# HALVEX_SANITIZE names the sanitizers, as -fsanitize= takes them, that the libraries and the
# test binaries are built with; empty builds without. An AddressSanitizer finding stops the
# process; UndefinedBehaviorSanitizer ones stop it under halt_on_error=1 (the sanitizer test
# preset sets it), which leaves room for a suppression file.
set(HALVEX_SANITIZE "" CACHE STRING "Sanitizers for -fsanitize= (empty: none)")
if(HALVEX_SANITIZE)
  add_compile_options(-fsanitize=${HALVEX_SANITIZE} -fno-omit-frame-pointer)
  # The instrumentation hides value ranges and initialisation from GCC's flow analysis, which
  # then reports bounded snprintf calls as possibly truncated and libstdc++'s own std::regex
  # states as maybe uninitialised; the plain builds keep both warnings.
  add_compile_options(-Wno-format-truncation -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${HALVEX_SANITIZE})
endif()
