# The Claude Code sidecar (sidecar/main.mjs, a Node program): the build writes a launcher `korvanth-sidecar` beside
# the programs that runs it with the Node found here, and tells the client where that launcher is, so that a
# program of the build tree (a test, a benchmark) finds it too. Only the one generated source holds the path.
find_program(KORVANTH_NODE node)
if(NOT KORVANTH_NODE)
  message(WARNING "node was not found: korvanth-sidecar will look for it on the PATH when it starts")
  set(KORVANTH_NODE node)
endif()
string(REPLACE "'" "'\\''" korvanth_sidecar_node "${KORVANTH_NODE}")
string(REPLACE "'" "'\\''" korvanth_sidecar_script "${CMAKE_SOURCE_DIR}/sidecar/main.mjs")
configure_file(cmake/korvanth-sidecar.in ${CMAKE_BINARY_DIR}/korvanth-sidecar @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(cmake/sidecar_location.cpp.in ${CMAKE_BINARY_DIR}/generated/sidecar_location.cpp @ONLY)
target_sources(korvanth_agents PRIVATE ${CMAKE_BINARY_DIR}/generated/sidecar_location.cpp)
