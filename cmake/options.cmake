# Compiler settings shared by every target of the project (not by third-party code).
add_library(kes_options INTERFACE)
target_compile_features(kes_options INTERFACE cxx_std_20)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(kes_options INTERFACE -Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral)
  if(KESPATCH_WERROR)
    target_compile_options(kes_options INTERFACE -Werror)
  endif()
  target_compile_options(kes_options INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-finput-charset=UTF-8>)
endif()

# The client's narrow texts are its Korean source texts in code page 949: catalogue keys,
# traces and the bytes on the wire. Sources stay UTF-8. The client's targets (all of src/,
# and the tests of the client) link this; the server, kespack and the benchmarks keep
# UTF-8, the texts of operators. //TRANSLIT lets the standard headers' few characters
# outside the code page (the micro sign of <chrono>) through. Clang (only the fuzz preset
# uses it) has no execution character set but UTF-8; there the texts stay UTF-8, on which
# nothing the fuzz targets check depends.
add_library(kes_client_charset INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kes_client_charset INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-fexec-charset=CP949//TRANSLIT>)
endif()
if(KESPATCH_SANITIZE STREQUAL "address")
  target_compile_options(kes_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kes_options INTERFACE -fsanitize=address,undefined)
elseif(KESPATCH_SANITIZE STREQUAL "thread")
  target_compile_options(kes_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kes_options INTERFACE -fsanitize=thread)
endif()
if(WIN32)
  target_compile_definitions(kes_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  target_link_options(kes_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()
