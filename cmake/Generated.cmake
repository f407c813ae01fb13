# Generated sources.
#
# The web page: every file of ui/dist becomes a byte array (with its URL path, MIME type, encoding and entity tag;
# text brotli-compressed) in one generated
# source, compiled into the program, so that nothing is read from disk at run time. Until the page has been built,
# the one-page placeholder of assets/placeholder is embedded instead. Adding or removing a file re-runs the
# configure step (CONFIGURE_DEPENDS); changing one regenerates the source.
set(korvanth_asset_dir ${CMAKE_SOURCE_DIR}/ui/dist)
file(GLOB_RECURSE korvanth_asset_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/dist/*)
if(NOT korvanth_asset_files)
  set(korvanth_asset_dir ${CMAKE_SOURCE_DIR}/assets/placeholder)
  file(GLOB_RECURSE korvanth_asset_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/placeholder/*)
endif()

add_executable(korvanth_embed_assets cmake/embed_assets.cpp)
target_link_libraries(korvanth_embed_assets PRIVATE PkgConfig::BROTLIENC)
set(korvanth_assets_source ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${korvanth_assets_source}
  COMMAND korvanth_embed_assets ${korvanth_assets_source} ${korvanth_asset_dir}
  DEPENDS korvanth_embed_assets ${korvanth_asset_files}
  COMMENT "Embedding the web page from ${korvanth_asset_dir}"
  VERBATIM)
add_library(korvanth_assets STATIC ${korvanth_assets_source})
target_link_libraries(korvanth_assets PUBLIC korvanth_platform)
target_link_libraries(korvanth_shell PUBLIC korvanth_assets)
