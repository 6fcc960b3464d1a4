# The JUCE 7 modules the GUI peers use, compiled once into the static
# library kolva_juce (Debian's juce-modules-source, see scripts/install-deps).
# Only the core, events, data structures, graphics and basic GUI modules are
# built: the OpenGL canvas owns its own GLX context, so juce_opengl and
# juce_gui_extra are not needed. Every target that links kolva_juce sees the
# same JUCE configuration macros (they change class layouts), and JUCE's
# headers as system headers, so our warnings stay ours.
if(TARGET kolva_juce)
  return()
endif()

set(JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "Folder of the JUCE modules")
set(KOLVA_JUCE_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)
if(NOT EXISTS ${JUCE_MODULES_DIR}/juce_gui_basics/juce_gui_basics.cpp)
  message(FATAL_ERROR "JUCE modules not found in ${JUCE_MODULES_DIR} (install juce-modules-source)")
endif()

pkg_check_modules(JUCE_SYS REQUIRED IMPORTED_TARGET freetype2 libpng libjpeg zlib)
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
find_package(X11 REQUIRED)

set(juce_sources)
set(juce_available)
foreach(m IN LISTS KOLVA_JUCE_MODULES)
  list(APPEND juce_sources ${JUCE_MODULES_DIR}/${m}/${m}.cpp)
  list(APPEND juce_available JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()

add_library(kolva_juce STATIC ${juce_sources})
target_include_directories(kolva_juce SYSTEM PUBLIC ${JUCE_MODULES_DIR})
target_compile_definitions(kolva_juce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  ${juce_available}
  $<IF:$<CONFIG:Debug>,DEBUG=1;_DEBUG=1,NDEBUG=1>)
# Third-party code: built without our warnings.
target_compile_options(kolva_juce PRIVATE -w)
target_link_libraries(kolva_juce PUBLIC PkgConfig::JUCE_SYS OpenGL::GL OpenGL::GLX X11::X11
  Threads::Threads ${CMAKE_DL_LIBS} rt)
