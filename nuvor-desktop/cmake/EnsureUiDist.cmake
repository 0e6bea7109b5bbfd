# Run at build time: makes sure the built interface exists before it is embedded. A missing
# ui/dist is built with `npm run build`; without installed npm packages the build stops and
# says how to get them. With UI_MODE=e2e it builds the interface with the end-to-end test's page
# hook (`npm run build:e2e`) into OUT_DIR, a folder of the build tree, every time it is called.
if(UI_MODE STREQUAL "e2e")
  set(out "${OUT_DIR}")
  set(script "build:e2e" -- --outDir "${OUT_DIR}")
  file(REMOVE "${out}/index.html")
else()
  set(out "${UI_DIR}/dist")
  set(script "build")
endif()
if(NOT EXISTS "${out}/index.html")
  if(NOT EXISTS "${UI_DIR}/node_modules")
    message(FATAL_ERROR "The interface is not built (${out} is missing) and its npm packages are "
                        "not installed. Run scripts/install-deps.sh (or `npm ci` in ui/), then build again.")
  endif()
  string(JOIN " " shown ${script})
  message(STATUS "Building the interface (npm run ${shown} in ui/)")
  execute_process(COMMAND npm run ${script} WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${out}/index.html")
    message(FATAL_ERROR "npm run ${shown} in ${UI_DIR} failed; the interface cannot be embedded.")
  endif()
endif()
