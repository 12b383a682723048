# KISS FFT, both builds the library needs, compiled from Debian's kissfft
# source package (unpacked by ./run setup) with the compiler of the build, so
# that every target architecture gets them the same way. They are static and
# their symbols hidden: libsonmira.so carries them inside and exports none.
# The 16-bit build's public names get the sonmira_kiss16_ prefix (the wrapper
# support/fft_int16.cc uses the same names) so that it links beside the
# float build.

set(SONMIRA_KISSFFT_SOURCE_DIR "$ENV{HOME}/.cache/sonmira/kissfft" CACHE PATH
    "Debian's kissfft source package, unpacked by ./run setup")
if(NOT EXISTS "${SONMIRA_KISSFFT_SOURCE_DIR}/kiss_fftr.c")
  message(FATAL_ERROR "KISS FFT sources not found in ${SONMIRA_KISSFFT_SOURCE_DIR}; run ./run setup")
endif()

set(SONMIRA_KISSFFT_SOURCES
  ${SONMIRA_KISSFFT_SOURCE_DIR}/kiss_fft.c
  ${SONMIRA_KISSFFT_SOURCE_DIR}/kiss_fftr.c)

set(SONMIRA_KISSFFT16_RENAMES)
foreach(name kiss_fft_alloc kiss_fft kiss_fft_stride kiss_fft_cleanup kiss_fft_next_fast_size
             kiss_fftr_alloc kiss_fftr kiss_fftri)
  list(APPEND SONMIRA_KISSFFT16_RENAMES ${name}=sonmira_kiss16_${name})
endforeach()

function(sonmira_add_kissfft target)
  add_library(${target} STATIC ${SONMIRA_KISSFFT_SOURCES})
  target_include_directories(${target} SYSTEM INTERFACE ${SONMIRA_KISSFFT_SOURCE_DIR})
  target_include_directories(${target} PRIVATE ${SONMIRA_KISSFFT_SOURCE_DIR})
  # Upstream code: compiled as Debian compiles it, without our warnings.
  target_compile_options(${target} PRIVATE -O3 -w)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PRIVATE m)
endfunction()

sonmira_add_kissfft(sonmira_kissfft_float)
target_compile_definitions(sonmira_kissfft_float PRIVATE kiss_fft_scalar=float)

sonmira_add_kissfft(sonmira_kissfft_int16)
target_compile_definitions(sonmira_kissfft_int16 PRIVATE FIXED_POINT=16 ${SONMIRA_KISSFFT16_RENAMES})
