find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
if(NOT VESK_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(VESK_BENCH AND NOT VESK_FUZZ AND NOT VESK_SANITIZE AND NOT VESK_TSAN)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# The module's own crypto (AEAD, digests, PBKDF2, Ed25519): nettle, GnuTLS's crypto library.
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

# asio is header-only; use it standalone.
add_library(vesk_asio INTERFACE)
target_compile_definitions(vesk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vesk_asio INTERFACE Threads::Threads)
# asio 1.22 only looks for the coroutine TS under clang; clang 14 has C++20 coroutines.
target_compile_definitions(vesk_asio INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1>)

# One search for every part of Python, so that the module, the embedded-interpreter tests and the
# benchmark are all built for the interpreter found (Python3_EXECUTABLE).
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
