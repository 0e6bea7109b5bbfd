# Run at build time: makes sure the built interface exists before it is embedded. A missing
# ui/dist is built with `npm run build`; without installed npm packages the build stops and
# says how to get them. With UI_MODE=e2e it builds ui/dist-e2e (`npm run build:e2e`, the
# interface with the end-to-end test's page hook) every time it is called.
if(UI_MODE STREQUAL "e2e")
  set(out "${UI_DIR}/dist-e2e")
  set(script "build:e2e")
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
  message(STATUS "Building the interface (npm run ${script} in ui/)")
  execute_process(COMMAND npm run ${script} WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${out}/index.html")
    message(FATAL_ERROR "npm run ${script} in ${UI_DIR} failed; the interface cannot be embedded.")
  endif()
endif()
