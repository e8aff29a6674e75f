# cmake -P script: checks that LIB (libnative-pellucast.so) has libopus linked in.
# `ldd` still lists libopus.so.0 on Debian, pulled in by PulseAudio's libsndfile; what matters is
# that the library neither needs it nor leaves an opus_ symbol for it to provide.
execute_process(COMMAND readelf -d ${LIB} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(dynamic MATCHES "NEEDED[^\n]*libopus")
  message(FATAL_ERROR "${LIB} needs the system's libopus:\n${dynamic}")
endif()
execute_process(COMMAND nm -D ${LIB} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
if(symbols MATCHES "[ \n]opus_")
  message(FATAL_ERROR "${LIB} has dynamic opus_ symbols:\n${symbols}")
endif()
file(STRINGS ${LIB} version REGEX "^libopus [0-9.]+$")
if(NOT version STREQUAL "libopus 1.6.1")
  message(FATAL_ERROR "${LIB} carries '${version}', expected libopus 1.6.1")
endif()
# libopus's celt_fatal exists only when its assertions (or hardening checks) are compiled in.
file(STRINGS ${LIB} fatal REGEX "Fatal \\(internal\\) error in")
if(fatal)
  message(FATAL_ERROR "${LIB} carries libopus's internal assertions: ${fatal}")
endif()
