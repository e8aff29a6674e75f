# cmake -P script run by opus.cmake: builds the crate with cargo, finds the output folder of
# opusic-sys's build script in cargo's JSON messages and copies the static library and the
# public headers from there to OUT_DIR (lib/libopus.a, include/opus/*.h).

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env CARGO_TARGET_DIR=${TARGET_DIR}
          ${CARGO} build --release --locked --jobs ${JOBS} --manifest-path ${MANIFEST}
          --message-format=json-render-diagnostics
  OUTPUT_VARIABLE messages
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cargo build of opusic-sys failed (${result})")
endif()

string(REGEX MATCH "\"package_id\":\"[^\"]*opusic-sys[^\"]*\",[^}]*\"out_dir\":\"([^\"]*)\"" _found "${messages}")
set(built ${CMAKE_MATCH_1})
if(NOT built OR NOT EXISTS ${built}/lib/libopus.a)
  message(FATAL_ERROR "no libopus.a from opusic-sys's build script (out_dir '${built}')")
endif()

file(MAKE_DIRECTORY ${OUT_DIR}/lib ${OUT_DIR}/include)
file(COPY ${built}/lib/libopus.a DESTINATION ${OUT_DIR}/lib)
file(COPY ${built}/include/opus DESTINATION ${OUT_DIR}/include)
