# The pinned whisper.cpp tree (fetched by scripts/fetch-whisper.sh, never committed), added as static
# libraries, plus extra builds of the ggml CPU backend for lower instruction sets.

if(DEFINED ENV{DZ_DEPS_DIR})
  set(_dz_deps $ENV{DZ_DEPS_DIR})
else()
  set(_dz_deps ${CMAKE_SOURCE_DIR}/.deps)
endif()
set(DZ_WHISPER_SOURCE_DIR ${_dz_deps}/whisper.cpp-1.9.1 CACHE PATH "whisper.cpp 1.9.1 source tree")

if(NOT EXISTS ${DZ_WHISPER_SOURCE_DIR}/.dz-complete)
  message(STATUS "fetching whisper.cpp into ${_dz_deps}")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-whisper.sh RESULT_VARIABLE _dz_fetch_rc)
  if(NOT _dz_fetch_rc EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-whisper.sh failed; whisper.cpp is needed for the transcription server")
  endif()
endif()

# whisper.cpp's top level asks for CMake 3.5; let its option() calls see the values set here.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_SHARED_LIBS OFF)
# Native builds crash with quantized models on AMX processors; the instruction sets are chosen below.
set(GGML_NATIVE OFF)
set(GGML_AVX ON)
set(GGML_AVX2 ON)
set(GGML_FMA ON)
set(GGML_F16C ON)
set(GGML_BMI2 ON)
set(GGML_SSE42 ON)
set(GGML_BACKEND_DL OFF)
set(GGML_CPU_ALL_VARIANTS OFF)
set(WHISPER_BUILD_TESTS OFF)
set(WHISPER_BUILD_EXAMPLES OFF)
set(WHISPER_BUILD_SERVER OFF)
set(WHISPER_CURL OFF)
set(WHISPER_SDL2 OFF)
set(WHISPER_ALL_WARNINGS OFF)
set(GGML_ALL_WARNINGS OFF)
# The pinned source can sit inside our own checkout, where ggml would stamp our commit into its
# defines and recompile on every commit; it has no commit of its own to report.
set(GIT_EXE true)
add_subdirectory(${DZ_WHISPER_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)

# whisper.cpp's own flags whatever the build type of the rest: at -O2 GCC does not unroll ggml's f16
# dot product and transcription takes up to twice as long. Target options come after the build
# type's flags, so -O3 wins over -O2 or -O0; debug information stays. The language dialect is
# whisper.cpp's too (GNU C++17, not this tree's ISO C++23).
function(dz_whisper_flags)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O3)
    target_compile_definitions(${target} PRIVATE NDEBUG)
    set_target_properties(${target} PROPERTIES C_EXTENSIONS ON CXX_EXTENSIONS ON)
  endforeach()
endfunction()
dz_whisper_flags(whisper ggml ggml-base ggml-cpu)
set_target_properties(whisper PROPERTIES CXX_STANDARD 17)
# GCC 12 at -O3 sees a false buffer overflow in repack.cpp's SIMD stores.
target_compile_options(ggml-cpu PRIVATE -Wno-stringop-overflow)

# ggml-cpu above is the AVX2 build. dz_cpu_backend() compiles the same sources again with another
# instruction set, so each server executable carries exactly one CPU backend and a lower build never
# contains an instruction its level does not allow.
set(_dz_x86_flags -msse4.2 -mf16c -mfma -mbmi2 -mavx -mavx2 -mavxvnni -mavx512f -mavx512cd -mavx512vl
    -mavx512dq -mavx512bw -mavx512vbmi -mavx512vnni -mavx512bf16 -mamx-tile -mamx-int8 -mamx-bf16 -march=native)
set(_dz_x86_defs GGML_SSE42 GGML_F16C GGML_FMA GGML_BMI2 GGML_AVX GGML_AVX2 GGML_AVX_VNNI GGML_AVX512
    GGML_AVX512_VBMI GGML_AVX512_VNNI GGML_AVX512_BF16 GGML_AMX_TILE GGML_AMX_INT8 GGML_AMX_BF16)

function(dz_cpu_backend name)
  cmake_parse_arguments(ARG "" "" "FLAGS;DEFINITIONS" ${ARGN})
  set(target dz-ggml-cpu-${name})
  get_target_property(src_dir ggml-cpu SOURCE_DIR)
  get_target_property(sources ggml-cpu SOURCES)
  set(abs_sources)
  foreach(s IN LISTS sources)
    if(IS_ABSOLUTE ${s})
      list(APPEND abs_sources ${s})
    else()
      list(APPEND abs_sources ${src_dir}/${s})
    endif()
  endforeach()
  add_library(${target} STATIC EXCLUDE_FROM_ALL ${abs_sources})
  foreach(prop INCLUDE_DIRECTORIES COMPILE_FEATURES LINK_LIBRARIES C_STANDARD CXX_STANDARD C_EXTENSIONS
               CXX_EXTENSIONS)
    get_target_property(v ggml-cpu ${prop})
    if(v)
      set_property(TARGET ${target} PROPERTY ${prop} "${v}")
    endif()
  endforeach()
  get_target_property(opts ggml-cpu COMPILE_OPTIONS)
  if(opts)
    list(REMOVE_ITEM opts ${_dz_x86_flags})
  else()
    set(opts)
  endif()
  get_target_property(defs ggml-cpu COMPILE_DEFINITIONS)
  if(NOT defs)
    set(defs)
  endif()
  # ggml sets _GNU_SOURCE and its warning flags per directory: carry those over too.
  get_directory_property(dir_defs DIRECTORY ${src_dir} COMPILE_DEFINITIONS)
  get_directory_property(dir_opts DIRECTORY ${src_dir} COMPILE_OPTIONS)
  list(APPEND defs ${dir_defs})
  list(APPEND opts ${dir_opts})
  if(defs)
    list(REMOVE_ITEM defs ${_dz_x86_defs})
  else()
    set(defs)
  endif()
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${opts} ${ARG_FLAGS})
  set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS ${defs} ${ARG_DEFINITIONS})
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
endfunction()

# "baseline": AVX without AVX2/FMA; "sse": SSE4.2.
dz_cpu_backend(baseline FLAGS -msse4.2 -mavx DEFINITIONS GGML_SSE42 GGML_AVX)
dz_cpu_backend(sse FLAGS -msse4.2 DEFINITIONS GGML_SSE42)
