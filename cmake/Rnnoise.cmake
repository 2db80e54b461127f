# rnnoise as C: the pinned npm package's WebAssembly build, fetched at configure time and
# translated by wasm2c at build time. Gives the static library `vesk_rnnoise` and the
# generated header "rnnoise_wasm_names.h", which maps the package's minified import and
# export names to what the glue calls.
#
# The package is fetched once per checkout, into VESK_RNNOISE_CACHE (by default .deps/ in
# the source tree, which git ignores), and every build tree of the checkout reads it from
# there; a lock keeps configures running at once from fetching it twice. Delete the folder
# to fetch it again.
set(VESK_RNNOISE_PACKAGE "@jitsi/rnnoise-wasm")
set(VESK_RNNOISE_VERSION "0.2.1")
set(VESK_RNNOISE_CACHE "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH
    "Folder that keeps the fetched rnnoise package for every build tree of the checkout")

set(_rn_root ${VESK_RNNOISE_CACHE}/rnnoise-wasm-${VESK_RNNOISE_VERSION})
set(_rn_pkg ${_rn_root}/package)
set(_rn_wasm ${_rn_pkg}/dist/rnnoise.wasm)
set(_rn_js ${_rn_pkg}/dist/rnnoise.js)

file(MAKE_DIRECTORY ${VESK_RNNOISE_CACHE})
file(LOCK ${_rn_root}.lock GUARD FILE TIMEOUT 600 RESULT_VARIABLE _rn_lock)
if(NOT _rn_lock EQUAL 0)
  message(FATAL_ERROR "cannot lock ${_rn_root}.lock: ${_rn_lock}")
endif()
if(NOT EXISTS ${_rn_wasm} OR NOT EXISTS ${_rn_js})
  find_program(VESK_NPM npm REQUIRED)
  # Unpacked beside the cache entry and moved into place whole, so that a fetch cut short
  # leaves no entry that looks complete.
  set(_rn_partial ${_rn_root}.partial)
  file(REMOVE_RECURSE ${_rn_root} ${_rn_partial})
  file(MAKE_DIRECTORY ${_rn_partial})
  message(STATUS "Fetching ${VESK_RNNOISE_PACKAGE}@${VESK_RNNOISE_VERSION} into ${_rn_root}")
  execute_process(
    COMMAND ${VESK_NPM} pack ${VESK_RNNOISE_PACKAGE}@${VESK_RNNOISE_VERSION} --silent
    WORKING_DIRECTORY ${_rn_partial}
    RESULT_VARIABLE _rn_result
    OUTPUT_VARIABLE _rn_tarball
    ERROR_VARIABLE _rn_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rn_result EQUAL 0)
    message(FATAL_ERROR "npm pack ${VESK_RNNOISE_PACKAGE}@${VESK_RNNOISE_VERSION} failed: ${_rn_error}")
  endif()
  string(REGEX REPLACE ".*\n" "" _rn_tarball "${_rn_tarball}")
  file(ARCHIVE_EXTRACT INPUT ${_rn_partial}/${_rn_tarball} DESTINATION ${_rn_partial})
  if(NOT EXISTS ${_rn_partial}/package/dist/rnnoise.wasm OR NOT EXISTS ${_rn_partial}/package/dist/rnnoise.js)
    message(FATAL_ERROR "${VESK_RNNOISE_PACKAGE} ${VESK_RNNOISE_VERSION} has no dist/rnnoise.wasm and dist/rnnoise.js")
  endif()
  file(RENAME ${_rn_partial} ${_rn_root})
endif()
file(LOCK ${_rn_root}.lock RELEASE)

# The names, read from the package's JavaScript glue.
file(READ ${_rn_js} _rn_glue)
function(_rn_match out regex what)
  string(REGEX MATCH "${regex}" _m "${_rn_glue}")
  set(_name "${CMAKE_MATCH_1}")
  if(NOT _m OR NOT _name MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "rnnoise glue: no name for ${what}")
  endif()
  set(${out} ${_name} PARENT_SCOPE)
endfunction()
foreach(_fn __wasm_call_ctors rnnoise_create rnnoise_destroy rnnoise_process_frame malloc free)
  _rn_match(_rn_export_${_fn} "Module\\[\"_${_fn}\"\\] = Module\\[\"asm\"\\]\\[\"([^\"]+)\"\\]" ${_fn})
endforeach()
_rn_match(_rn_export_memory "wasmMemory = Module\\[\"asm\"\\]\\[\"([^\"]+)\"\\]" memory)
_rn_match(_rn_import_module "\"([^\"]+)\": asmLibraryArg" "the import module")
foreach(_fn emscripten_resize_heap emscripten_memcpy_big)
  _rn_match(_rn_import_${_fn} "\"([^\"]+)\": _${_fn}[,\n]" ${_fn})
endforeach()

# wasm2c of this build names things Z_<module>Z_<name>.
set(_rn_gen ${CMAKE_BINARY_DIR}/_deps/rnnoise-c)
file(MAKE_DIRECTORY ${_rn_gen})
set(_rn_names "/* Generated from the JavaScript glue of ${VESK_RNNOISE_PACKAGE} ${VESK_RNNOISE_VERSION}. */\n")
string(APPEND _rn_names "#pragma once\n#include \"rnnoise_wasm.h\"\n")
string(APPEND _rn_names "#define RNNOISE_WASM_INSTANCE Z_rnnoise_instance_t\n")
string(APPEND _rn_names "#define RNNOISE_WASM_IMPORTS Z_${_rn_import_module}_instance_t\n")
string(APPEND _rn_names "#define RNNOISE_WASM_INIT_MODULE Z_rnnoise_init_module\n")
string(APPEND _rn_names "#define RNNOISE_WASM_INSTANTIATE Z_rnnoise_instantiate\n")
string(APPEND _rn_names "#define RNNOISE_WASM_FREE_INSTANCE Z_rnnoise_free\n")
string(APPEND _rn_names "#define RNNOISE_WASM_MEMORY Z_rnnoiseZ_${_rn_export_memory}\n")
string(APPEND _rn_names "#define RNNOISE_WASM_CALL_CTORS Z_rnnoiseZ_${_rn_export___wasm_call_ctors}\n")
string(APPEND _rn_names "#define RNNOISE_WASM_CREATE Z_rnnoiseZ_${_rn_export_rnnoise_create}\n")
string(APPEND _rn_names "#define RNNOISE_WASM_DESTROY Z_rnnoiseZ_${_rn_export_rnnoise_destroy}\n")
string(APPEND _rn_names "#define RNNOISE_WASM_PROCESS_FRAME Z_rnnoiseZ_${_rn_export_rnnoise_process_frame}\n")
string(APPEND _rn_names "#define RNNOISE_WASM_MALLOC Z_rnnoiseZ_${_rn_export_malloc}\n")
string(APPEND _rn_names "#define RNNOISE_WASM_FREE Z_rnnoiseZ_${_rn_export_free}\n")
string(APPEND _rn_names
  "#define RNNOISE_WASM_RESIZE_HEAP Z_${_rn_import_module}Z_${_rn_import_emscripten_resize_heap}\n")
string(APPEND _rn_names
  "#define RNNOISE_WASM_MEMCPY_BIG Z_${_rn_import_module}Z_${_rn_import_emscripten_memcpy_big}\n")
file(CONFIGURE OUTPUT ${_rn_gen}/rnnoise_wasm_names.h CONTENT "${_rn_names}")

find_program(VESK_WASM2C wasm2c REQUIRED)
find_path(VESK_WASM_RT_DIR wasm-rt-impl.c PATHS /usr/share/wabt/wasm2c /usr/src/wasm2c REQUIRED NO_DEFAULT_PATH)
find_path(VESK_WASM_RT_INCLUDE wasm-rt.h PATHS ${VESK_WASM_RT_DIR} /usr/include /usr/src/wasm2c REQUIRED)

add_custom_command(
  OUTPUT ${_rn_gen}/rnnoise_wasm.c ${_rn_gen}/rnnoise_wasm.h
  COMMAND ${VESK_WASM2C} ${_rn_wasm} -n rnnoise -o ${_rn_gen}/rnnoise_wasm.c
  DEPENDS ${_rn_wasm}
  COMMENT "wasm2c rnnoise.wasm"
  VERBATIM)

# The runtime checks memory bounds itself instead of installing a SIGSEGV handler, so
# the host process keeps its own handlers.
add_library(vesk_rnnoise STATIC ${_rn_gen}/rnnoise_wasm.c ${VESK_WASM_RT_DIR}/wasm-rt-impl.c)
target_compile_definitions(vesk_rnnoise PUBLIC WASM_RT_MEMCHECK_SIGNAL_HANDLER=0)
target_include_directories(vesk_rnnoise SYSTEM PUBLIC ${_rn_gen} ${VESK_WASM_RT_DIR} ${VESK_WASM_RT_INCLUDE})
target_compile_options(vesk_rnnoise PRIVATE -w -O3)
set_target_properties(vesk_rnnoise PROPERTIES C_VISIBILITY_PRESET hidden C_STANDARD 11)
