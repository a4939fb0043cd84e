# The Windows player alone: engine, player, the embedded song, DirectSound and the Win32
# console. The toolbox and the tests stay on the build host.
if(NOT Q7_SONG_MODULE)
  message(FATAL_ERROR "A Windows build embeds a song module built on the host: configure with "
                      "-DQ7_SONG_MODULE=HOST_BUILD/data/song_module.bin (scripts/build-windows.sh "
                      "does this)")
endif()

# -O2 rather than -O3: some 50 KB smaller, about a tenth slower, still many times real time;
# the samples do not depend on it.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")

# Small and self-contained: no exceptions, no run-time type information, unused functions
# dropped, every runtime library linked in. No -fdata-sections: on Windows it moves the
# zeroed player and sound output state (3 MB) from .bss into the file.
add_compile_options(-fno-exceptions -fno-rtti -ffunction-sections)
# Windows keeps the stack 16-byte aligned only, and GCC may spill 32-byte AVX2 values there
# with moves that assume 32: the assembler turns every aligned vector move into an unaligned one.
add_compile_options(-Wa,-muse-unaligned-vector-move)
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--gc-sections -s
                 -Wl,-Map=${CMAKE_BINARY_DIR}/q7play.map)

file(GLOB Q7_ENGINE_SOURCES CONFIGURE_DEPENDS
  player/*.cpp synth/*.cpp synth/dsp/*.cpp synth/fx/*.cpp speech/*.cpp)
# What only the toolbox uses: module writer and validator, speech descriptions, the
# parameter table.
list(FILTER Q7_ENGINE_SOURCES EXCLUDE REGEX
  "/(player/module_writer|player/module_validator|speech/describe|synth/param_table)\\.cpp$")
add_library(q7engine STATIC ${Q7_ENGINE_SOURCES}
  audio/sound_output.cpp audio/pcm16.cpp audio/stream_thread_win.cpp audio/dsound_device.cpp)
target_include_directories(q7engine PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(q7engine PUBLIC dsound)

add_subdirectory(data)

add_executable(q7play app/main.cpp app/console_win.cpp)
target_link_libraries(q7play PRIVATE q7engine q7song)
target_compile_definitions(q7play PRIVATE Q7_VERSION="${PROJECT_VERSION}")

# The embedded song rendered to raw samples, to compare with the host's own render.
add_executable(song_render_raw tests/app/render/song_render_raw.cpp)
target_link_libraries(song_render_raw PRIVATE q7engine q7song)
