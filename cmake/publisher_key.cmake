# The publisher's public key, compiled into the client like the host name.
#
#   kes_publisher_key(TARGET PEM): TARGET's sources get "publisher_key.h", holding
#   kPublisherKey, the 65-byte P-256 point of PEM (a public.pem made by kespack keygen),
#   or a null pointer when PEM is empty. A PEM that is not a P-256 public key fails the
#   build (pem_to_c.py checks the point is on the curve).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(kes_publisher_key target pem)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_key)
  set(header ${dir}/publisher_key.h)
  file(MAKE_DIRECTORY ${dir})
  if(pem STREQUAL "")
    add_custom_command(OUTPUT ${header}
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/pem_to_c.py -o ${header} --none kPublisherKey
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pem_to_c.py
      COMMENT "No publisher key for ${target}" VERBATIM)
  else()
    get_filename_component(pem ${pem} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    add_custom_command(OUTPUT ${header}
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/pem_to_c.py -o ${header} ${pem} kPublisherKey
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pem_to_c.py ${pem}
      COMMENT "Publisher key of ${target} from ${pem}" VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# The tests need a signing key of their own: made once per build folder at configure
# time (with Debian's openssl), never the publisher's, and compiled only into the test
# client kespatch-testkey. KES_TEST_KEY_DIR holds secret.pem and public.pem.
if(KESPATCH_BUILD_TESTS)
  set(KES_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-key)
  if(NOT EXISTS ${KES_TEST_KEY_DIR}/public.pem)
    find_program(KES_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY ${KES_TEST_KEY_DIR})
    execute_process(
      COMMAND ${KES_OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${KES_TEST_KEY_DIR}/secret.pem
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
      COMMAND ${KES_OPENSSL} pkey -in ${KES_TEST_KEY_DIR}/secret.pem -pubout -out ${KES_TEST_KEY_DIR}/public.pem
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endif()
