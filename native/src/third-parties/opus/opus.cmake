# Builds libopus with cargo from the crate opusic-sys (pinned in Cargo.lock beside this file) and
# offers it as the target `opus`: the static library and the headers of that same version
# (include <opus/opus.h>). opusic-sys runs libopus's CMake build as Release, with runtime CPU
# detection and, through the "no-hardening" feature, without libopus's internal assertions.
# Like the noise suppressor's crate it is always an optimised build, untouched by the sanitizer
# options of the C++ build.

set(OPUS_CRATE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(OPUS_OUT_DIR ${CMAKE_BINARY_DIR}/opus)
set(OPUS_LIB ${OPUS_OUT_DIR}/lib/libopus.a)

find_program(CARGO_EXECUTABLE cargo
  HINTS "$ENV{CARGO_HOME}/bin" "$ENV{HOME}/.cargo/bin"
  REQUIRED)
if(DEFINED ENV{CARGO_BUILD_JOBS})
  set(_opus_cargo_jobs $ENV{CARGO_BUILD_JOBS})
else()
  set(_opus_cargo_jobs 4)
endif()

add_custom_command(
  OUTPUT ${OPUS_LIB}
  BYPRODUCTS ${OPUS_OUT_DIR}/include/opus/opus.h
  COMMAND ${CMAKE_COMMAND}
          -DCARGO=${CARGO_EXECUTABLE} -DJOBS=${_opus_cargo_jobs}
          -DMANIFEST=${OPUS_CRATE_DIR}/Cargo.toml -DTARGET_DIR=${CMAKE_BINARY_DIR}/cargo
          -DOUT_DIR=${OPUS_OUT_DIR}
          -P ${OPUS_CRATE_DIR}/build_opus.cmake
  DEPENDS ${OPUS_CRATE_DIR}/Cargo.toml ${OPUS_CRATE_DIR}/Cargo.lock ${OPUS_CRATE_DIR}/build_opus.cmake
  COMMENT "cargo: building libopus (opusic-sys)"
  USES_TERMINAL
  VERBATIM)
add_custom_target(opus_cargo DEPENDS ${OPUS_LIB})

# An imported target's include directory must exist when CMake generates the build.
file(MAKE_DIRECTORY ${OPUS_OUT_DIR}/include)
add_library(opus STATIC IMPORTED GLOBAL)
set_target_properties(opus PROPERTIES
  IMPORTED_LOCATION ${OPUS_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${OPUS_OUT_DIR}/include
  INTERFACE_LINK_LIBRARIES m)
add_dependencies(opus opus_cargo)
