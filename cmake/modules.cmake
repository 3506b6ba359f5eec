# The modules and what each one uses. Keep this in dependency order.
pelmor_module(common LIBS nlohmann_json::nlohmann_json)
pelmor_module(i18n DEPS common)
pelmor_module(config DEPS common LIBS yaml-cpp PkgConfig::SODIUM)
pelmor_module(net DEPS common LIBS Boost::boost PkgConfig::DEFLATE)
pelmor_module(http DEPS common net)
pelmor_module(fileops DEPS common)
pelmor_module(archive DEPS common net fileops LIBS PkgConfig::DEFLATE)
pelmor_module(thumbs DEPS common LIBS ${CMAKE_DL_LIBS})
pelmor_module(capabilities DEPS common config)
pelmor_module(dav DEPS common http LIBS PkgConfig::LIBXML)
pelmor_module(mdns DEPS common LIBS Boost::boost)
pelmor_module(server DEPS common i18n config net http fileops archive thumbs capabilities mdns dav webui LIBS PkgConfig::SODIUM)
pelmor_module(app DEPS common config)

# Everything linked to libvips and libav* lives in pelmor-media.so beside the
# executable, which loads it on its first thumbnail (thumbs/media_module.h):
# those libraries and the ~190 they pull in are mapped only by a server that
# makes thumbnails. Its sources are an object library so that unit_media
# links the same objects directly. Only the C entry points of
# media/media_abi.h are exported; common/error.h is used for its inline
# parts only, and -z defs turns anything more into a link error here rather
# than a load failure at run time.
file(GLOB media_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/media/*.cpp)
add_library(pelmor_media OBJECT ${media_sources})
target_include_directories(pelmor_media PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(pelmor_media PUBLIC PkgConfig::VIPS PkgConfig::LIBAV Threads::Threads)
set_target_properties(pelmor_media PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_library(pelmor-media MODULE)
target_link_libraries(pelmor-media PRIVATE pelmor_media)
set_target_properties(pelmor-media PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The fuzz build instruments every object for a runtime only its fuzz
# targets link, so there the module keeps those references open.
if(NOT PELMOR_FUZZ)
  target_link_options(pelmor-media PRIVATE LINKER:-z,defs)
endif()
