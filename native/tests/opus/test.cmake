# The shipped library carries its own libopus: nothing of it resolves against the system's.
add_test(NAME opus_linked_into_library
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:native-pellucast> -P ${dir}/check_linked.cmake)
set_tests_properties(opus_linked_into_library PROPERTIES LABELS ${name})
