# Builds the Rust crate beside this file with cargo into the CMake build tree and offers it
# as the target `renamenoise` (static library + renamenoise.h + the system libraries that the
# Rust standard library needs). Always a release build: the crate is third-party code, and the
# sanitizer options of the C++ build do not apply to it.

set(RENAMENOISE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(RENAMENOISE_TARGET_DIR ${CMAKE_BINARY_DIR}/cargo)
set(RENAMENOISE_LIB ${RENAMENOISE_TARGET_DIR}/release/librenamenoise.a)

find_program(CARGO_EXECUTABLE cargo
  HINTS "$ENV{CARGO_HOME}/bin" "$ENV{HOME}/.cargo/bin"
  REQUIRED)

# cargo's parallelism follows CARGO_BUILD_JOBS when set; otherwise keep it modest, since the
# machine is shared with the C++ build running beside it.
if(DEFINED ENV{CARGO_BUILD_JOBS})
  set(_cargo_jobs $ENV{CARGO_BUILD_JOBS})
else()
  set(_cargo_jobs 4)
endif()

file(GLOB_RECURSE _renamenoise_sources CONFIGURE_DEPENDS ${RENAMENOISE_DIR}/src/*.rs)
add_custom_command(
  OUTPUT ${RENAMENOISE_LIB}
  COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${RENAMENOISE_TARGET_DIR}
          ${CARGO_EXECUTABLE} build --release --locked --jobs ${_cargo_jobs}
          --manifest-path ${RENAMENOISE_DIR}/Cargo.toml
  DEPENDS ${RENAMENOISE_DIR}/Cargo.toml ${RENAMENOISE_DIR}/Cargo.lock ${_renamenoise_sources}
  COMMENT "cargo: building librenamenoise.a"
  USES_TERMINAL
  VERBATIM)
add_custom_target(renamenoise_cargo DEPENDS ${RENAMENOISE_LIB})

add_library(renamenoise STATIC IMPORTED GLOBAL)
set_target_properties(renamenoise PROPERTIES
  IMPORTED_LOCATION ${RENAMENOISE_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${RENAMENOISE_DIR}
  # What `cargo rustc -- --print native-static-libs` lists for the Rust standard library.
  INTERFACE_LINK_LIBRARIES "Threads::Threads;gcc_s;util;rt;dl;m")
add_dependencies(renamenoise renamenoise_cargo)
